#include "common/mongo_log_source.h"

namespace common::mongo {

using json = nlohmann::ordered_json;

std::optional<json> MongoLogConfigSource::logging_section() {
  json doc;
  if (tmongo_) {
    // A query, not find: a missing document is no warning every 10 seconds.
    doc = tmongo_->query("CNTL-CFG", json{{"_id", controller_id_}}, json{{"Logging", 1}}, 1);
  } else if (dbmongo_) {
    if (auto d = dbmongo_->find("CNTL-CFG", controller_id_)) doc = std::move(*d);
  }
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("Logging");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  return *it;
}

}  // namespace common::mongo
