#pragma once
// The authenticator's unsolicited sidecar messages: the authentication
// state, built from the controller's "CNTL-AUTH-STATE" document, and the
// statistics messages, built from the counters.
//
// The builders are plain functions (any thread); the authentication-state
// read is blocking and runs on the database pool through build_unsolicited.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kesta/db/auth_packet_stats.h"
#include "sidecar.pb.h"

namespace kesta {

class TMongoAuth;

// What a build takes of the application. Plain value type (pointers not
// owned; each outlives the build).
struct SidecarSource {
  asio::thread_pool* pool = nullptr;
  TMongoAuth* database = nullptr;  // null: nothing is built
  std::function<bool()> closing;   // null: never closing
};

// Fills a response from a "CNTL-AUTH-STATE" document; throws on a value it
// cannot take (a "Status" other than "UP" or "DOWN", a value of another type).
class ZoveroProtoBufGet {
 public:
  static void fill_cntl_auth_state(const nlohmann::ordered_json& doc, CntlAuthStateGetResponse& rsp);
};

class UnsolicitedCntlAuthState {
 public:
  // Blocking (reads the database). Null, after its log record, when the
  // response code is not SUCCESS.
  static std::unique_ptr<SideCarMessage> build(const TMongoAuth& db, const std::string& controller_id);
};

class UnsolicitedStats {
 public:
  static SideCarMessage cntl(const std::string& controller_id, const AuthPacketStatsEntry& counters);
  // `servers` as db_cntl_auth_state_write_stats collects them.
  static SideCarMessage servers(const std::string& controller_id, const nlohmann::ordered_json& servers);
  static SideCarMessage olt(const std::string& olt_mac, const AuthPacketStatsEntry& counters);
  static SideCarMessage onu(const std::string& onu_id, const AuthPacketStatsEntry& counters);
  static SideCarMessage cpe(const std::string& cpe_mac, const std::string& onu_id, const AuthPacketStatsEntry& counters);
};

// The authentication-state message, built on the pool; null when the
// application is closing, has no database, or the build fails.
asio::awaitable<std::unique_ptr<SideCarMessage>> build_unsolicited(SidecarSource app, std::string controller_id);

inline SideCarMessage build_unsolicited_cntl_stats(const std::string& controller_id, const AuthPacketStatsEntry& c) {
  return UnsolicitedStats::cntl(controller_id, c);
}
inline SideCarMessage build_unsolicited_server_stats(const std::string& controller_id,
                                                     const nlohmann::ordered_json& servers) {
  return UnsolicitedStats::servers(controller_id, servers);
}
inline SideCarMessage build_unsolicited_olt_stats(const std::string& olt_mac, const AuthPacketStatsEntry& c) {
  return UnsolicitedStats::olt(olt_mac, c);
}
inline SideCarMessage build_unsolicited_onu_stats(const std::string& onu_id, const AuthPacketStatsEntry& c) {
  return UnsolicitedStats::onu(onu_id, c);
}
inline SideCarMessage build_unsolicited_cpe_stats(const std::string& cpe_mac, const std::string& onu_id,
                                                  const AuthPacketStatsEntry& c) {
  return UnsolicitedStats::cpe(cpe_mac, onu_id, c);
}

}  // namespace kesta
