#pragma once
// Where the 10-second level poll of a program's logging reads its levels:
// the "Logging" section of the controller's "CNTL-CFG" document.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "common/daemon_logging.h"
#include "common/mongo_db.h"
#include "common/mongo_tmongo.h"

namespace common::mongo {

// Called on the poll thread only; the database outlives the source.
class MongoLogConfigSource final : public LogConfigSource {
 public:
  MongoLogConfigSource(const TMongo& db, std::string controller_id)
      : tmongo_(&db), controller_id_(std::move(controller_id)) {}
  MongoLogConfigSource(DbMongo& db, std::string controller_id)
      : dbmongo_(&db), controller_id_(std::move(controller_id)) {}

  // nullopt when the document cannot be read, does not exist or has no
  // "Logging" object: the levels then stay as they are.
  std::optional<nlohmann::ordered_json> logging_section() override;

 private:
  const TMongo* tmongo_ = nullptr;
  DbMongo* dbmongo_ = nullptr;
  const std::string controller_id_;
};

}  // namespace common::mongo
