#include "zendrik/db/umt_mongo.h"

namespace zendrik {

using json = nlohmann::ordered_json;

namespace {

common::mongo::ChangeListenerOptions listener_options(common::Clock* clock) {
  common::mongo::ChangeListenerOptions o;
  o.thread_name = "MongoDBLsnr";
  o.operation_types = {"replace", "update", "insert"};
  o.collections = {"CNTL-CFG", "ONU-CFG", "UMT-STATS-REQ"};
  o.prefix = "UmtMongo";
  o.clock = clock;
  return o;
}

}  // namespace

MongoChangeListener::MongoChangeListener(const UmtMongo& db, common::Clock* clock) {
  auto opts = listener_options(clock ? clock : &db.clock());
  opts.on_change = [this](const common::mongo::ChangeEvent& ev) { on_change(ev); };
  listener_ = std::make_unique<common::mongo::ChangeListener>(
      [&db](const json& pipeline, const json& resume_token) {
        return db.watch(common::mongo::WatchScope::database(), pipeline, "updateLookup", resume_token);
      },
      std::move(opts));
}

MongoChangeListener::~MongoChangeListener() { stop(); }

void MongoChangeListener::add_callback(CallbackNames name, Callback cb) {
  std::lock_guard lk(m_);
  callbacks_.emplace(name, std::move(cb));  // keeps the first registration
}

void MongoChangeListener::start() { listener_->start(); }
void MongoChangeListener::stop() { listener_->stop(); }
bool MongoChangeListener::running() const { return listener_->running(); }
bool MongoChangeListener::wait_first_open(common::Clock::duration timeout) {
  return listener_->wait_first_open(timeout);
}

MongoChangeListener::Callback MongoChangeListener::callback(CallbackNames name) const {
  std::lock_guard lk(m_);
  auto it = callbacks_.find(name);
  return it == callbacks_.end() ? Callback{} : it->second;
}

void MongoChangeListener::on_change(const common::mongo::ChangeEvent& ev) {
  if (!ev.full_document.is_object()) return;
  auto call = [&](CallbackNames n) {
    // Copied out so a callback may register others without deadlock.
    if (Callback cb = callback(n)) cb(ev.collection, ev.full_document);
  };
  if (ev.collection == "CNTL-CFG") {
    call(CallbackNames::FDB_CNTL_CFG);
    call(CallbackNames::UMT_RX_CNTL_CFG);
  } else if (ev.collection == "ONU-CFG") {
    call(CallbackNames::FDB_ONU_CFG);
  } else if (ev.collection == "UMT-STATS-REQ") {
    call(CallbackNames::STATS);
  }
}

}  // namespace zendrik
