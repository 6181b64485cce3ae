/*
 * Polls the controller's CNTL-CFG document for its logging settings and hands the relays their
 * part of it. On each pass the poll asks Source for the section; Source mirrors it into the engine
 * state, builds a new RelayLogSection and swaps it in under the mutex. Relays take a shared
 * pointer to the current section and filter on it without holding the lock. RelayLog then writes
 * either by the usual levels or to all handlers.
 */
#include "zendrik/util/log_poll_thread.h"

#include <algorithm>
#include <cctype>

#include "zendrik/db/umt_mongo.h"
#include "zendrik/util/zendrik_logging.h"

namespace zendrik {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

namespace {

// Applied both to the configured list and to the MAC asked about. Only letter case is evened out,
// so separators must agree.
std::string lower_mac(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

RelayLogSection RelayLogSection::from_entry(const json& entry) {
  RelayLogSection s;
  // Anything but an object gives the default section, which shows every CPE and overrides no
  // levels.
  if (!entry.is_object()) return s;
  s.entry = entry;
  if (auto it = entry.find("CPEs"); it != entry.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) s.cpes.insert(lower_mac(v.get<std::string>()));
  if (auto it = entry.find("Features"); it != entry.end() && it->is_array()) s.has_features = !it->empty();
  return s;
}

bool RelayLogSection::shows_cpe(std::string_view mac) const { return cpes.empty() || cpes.count(lower_mac(mac)) > 0; }

// The poll's reads: CNTL-CFG of the controller, mirrored into the engine
// state; called on the poll thread only.
class LogPollThread::Source final : public common::LogConfigSource {
 public:
  explicit Source(LogPollThread& owner) : owner_(owner) {}

  std::optional<json> logging_section() override {
    auto doc = owner_.db_.find("CNTL-CFG", owner_.controller_id_);
    if (!doc || !doc->is_object()) return std::nullopt;  // the current section stays
    // A document without "Logging" yields an empty object and so clears the earlier selection,
    // unlike a missing document, which returns above and changes nothing.
    json logging = doc->contains("Logging") ? (*doc)["Logging"] : json::object();
    owner_.db_.update_cntl_engine_state_logging(logging);
    const std::string module(kZendrikModule);
    json entry = logging.is_object() && logging.contains(module) ? logging[module] : json::object();
    // Built before the lock is taken. A relay still holding the previous section keeps it alive
    // through its own pointer.
    auto section = std::make_shared<const RelayLogSection>(RelayLogSection::from_entry(entry));
    // The handler steps and features run after this returns; the relays may
    // see the new selection one pass step early, which is harmless.
    {
      std::lock_guard g(owner_.m_);
      owner_.section_ = std::move(section);
    }
    return logging;
  }

 private:
  LogPollThread& owner_;
};

LogPollThread::LogPollThread(std::string controller_id, UmtMongo& db, ZendrikLogging& logging, common::Clock& clock)
    : controller_id_(std::move(controller_id)),
      db_(db),
      logging_(logging),
      clock_(clock),
      section_(std::make_shared<const RelayLogSection>()),
      source_(std::make_unique<Source>(*this)) {}

// The poll is declared after the source it refers to, so it is also destroyed first.
LogPollThread::~LogPollThread() { stop(); }

void LogPollThread::start() {
  if (poll_) return;
  poll_ = std::make_unique<common::LogLevelPoll>(logging_, *source_, clock_, "LogCfgPoll", kLoopTime);
}

void LogPollThread::stop() {
  // The poll object is kept, so passes() still answers after a stop.
  if (poll_) poll_->stop();
}

std::shared_ptr<const RelayLogSection> LogPollThread::relay_section() const {
  std::lock_guard g(m_);
  return section_;
}

uint64_t LogPollThread::passes() const { return poll_ ? poll_->passes() : 0; }

bool LogPollThread::wait_passes(uint64_t n, std::chrono::milliseconds real_limit) const {
  return poll_ && poll_->wait_passes(n, real_limit);
}

// ---- RelayLog ----

RelayLog::RelayLog(const LogPollThread& poll, std::string_view feature)
    : poll_(poll), feature_(feature), logger_(feature_logger(feature)) {}

// Checked by cpe() and plain() before they write, so an override does not bring back a disabled
// logger.
bool RelayLog::enabled() const { return !logger_.disabled(); }

void RelayLog::write(lg::Level level, std::string_view message, bool override_levels) const noexcept {
  if (override_levels)
    logger_.log_all_handlers(lg::to_int(level), message);
  else
    logger_.log(level, message);
}

}  // namespace zendrik
