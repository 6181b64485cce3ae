/*
 * Connects a database change stream to the statistics monitor. The constructor sets up a common
 * ChangeListener with two callbacks: one opens the stream through TMongoAuth, the other posts the
 * request of a change to the monitor's loop. The remaining methods pass start, stop and join on to
 * that listener, whose callbacks use this object until its thread has been joined.
 */
#include "kesta/db/mongo_change_listener.h"

#include <asio/post.hpp>

#include "common/mongo_change_listener.h"
#include "kesta/db/tmongo_auth.h"

namespace kesta {

using json = nlohmann::ordered_json;

MongoChangeListener::MongoChangeListener(const TMongoAuth& db, asio::any_io_executor monitor_loop,
                                         StatsRequestHandler write_current_stats, MongoChangeListenerOptions opts)
    : db_(db), monitor_loop_(std::move(monitor_loop)), write_current_stats_(std::move(write_current_stats)) {
  common::mongo::ChangeListenerOptions o;
  o.thread_name = "MongoChangeListener";
  // Deletes are left out, as they carry no request.
  o.operation_types = {"insert", "replace", "update"};
  o.collections = {kStatsRequestCollection};
  o.logger = opts.logger;
  o.prefix = opts.module.empty() ? std::string("Database Listener") : opts.module + ": Database Listener";
  o.clock = opts.clock;
  // The posted task owns copies of the handler and the request, so it can still run after this
  // object is gone.
  o.on_change = [this](const common::mongo::ChangeEvent& ev) {
    json request = ev.full_document.is_object() ? ev.full_document : json::object();
    // Posted, never awaited: a slow monitor must not hold up the stream.
    asio::post(monitor_loop_, [handler = write_current_stats_, request = std::move(request)]() mutable {
      handler(std::move(request));
    });
  };
  listener_ = std::make_unique<common::mongo::ChangeListener>(
      [this](const json& pipeline, const json& token) {
        return db_.watch(common::mongo::WatchScope::database(), pipeline, "updateLookup", token);
      },
      std::move(o));
}

// Joins the thread before the members used by its callbacks are destroyed. After an explicit
// shutdown() this stops the listener a second time.
MongoChangeListener::~MongoChangeListener() { shutdown(); }

bool MongoChangeListener::startup() {
  listener_->start();
  return true;
}

void MongoChangeListener::shutdown() { listener_->stop(); }

void MongoChangeListener::stop() { listener_->request_stop(); }

bool MongoChangeListener::join_for(common::Clock::duration d) { return listener_->join_for(d); }

bool MongoChangeListener::running() const { return listener_->running(); }

}  // namespace kesta
