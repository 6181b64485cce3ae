#pragma once
// The statistics side of the sidecar: the statistics writes of the
// database layer send their messages through a sender of its own.
//
// Any thread (the sender serialises its sends); the writes call it on the
// database pool.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "kesta/db/auth_packet_stats.h"
#include "kesta/proto/zovero_proto_buf.h"

namespace kesta {

class ZoveroStatsSidecar final : public StatsSidecar {
 public:
  explicit ZoveroStatsSidecar(std::unique_ptr<ZoveroProtoBuf> sender);
  bool send_cntl_stats(const std::string& controller_id, const AuthPacketStatsEntry& e) override;
  bool send_olt_stats(const std::string& olt_mac, const AuthPacketStatsEntry& e) override;
  bool send_onu_stats(const std::string& onu_id, const AuthOnuPacketStatsEntry& e) override;
  bool send_cpe_stats(const std::string& cpe_mac, const AuthCpePacketStatsEntry& e) override;
  bool send_server_stats(const std::string& controller_id, const nlohmann::ordered_json& servers) override;

  const ZoveroProtoBuf& sender() const { return *sender_; }

 private:
  std::unique_ptr<ZoveroProtoBuf> sender_;
};

// The statistics monitor's sidecar, made from the controller id and the
// init file whenever the monitor turns the sidecar on; the sender closes
// when it is dropped. Throws std::invalid_argument when the init file
// lacks the peer.
// Fits the statistics monitor's StatsSidecarFactory.
std::unique_ptr<StatsSidecar> make_stats_sidecar(const std::string& controller_id, const nlohmann::ordered_json& init);

}  // namespace kesta
