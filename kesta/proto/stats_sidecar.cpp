/*
 * Turns one statistics entry, or a stored server list, into one unsolicited protobuf message and
 * hands it to the owned sender, whose result becomes the caller's result. The key passed in goes
 * into the message body, while the device given to the sender is the sender's own controller id.
 * Nothing is stored or retried here, so on false it is up to the caller to keep its counters.
 */
#include "kesta/proto/stats_sidecar.h"

#include "common/daemon_logging.h"
#include "kesta/proto/unsolicited.h"

namespace kesta {

using namespace common::daemon_log;

ZoveroStatsSidecar::ZoveroStatsSidecar(std::unique_ptr<ZoveroProtoBuf> sender) : sender_(std::move(sender)) {}

// Every caller names the controller as the device.
bool ZoveroStatsSidecar::send_cntl_stats(const std::string& controller_id, const AuthPacketStatsEntry& e) {
  return sender_->send_unsolicited(sender_->controller_id(), build_unsolicited_cntl_stats(controller_id, e));
}

bool ZoveroStatsSidecar::send_olt_stats(const std::string& olt_mac, const AuthPacketStatsEntry& e) {
  return sender_->send_unsolicited(sender_->controller_id(), build_unsolicited_olt_stats(olt_mac, e));
}

bool ZoveroStatsSidecar::send_onu_stats(const std::string& onu_id, const AuthOnuPacketStatsEntry& e) {
  return sender_->send_unsolicited(sender_->controller_id(), build_unsolicited_onu_stats(onu_id, e));
}

bool ZoveroStatsSidecar::send_cpe_stats(const std::string& cpe_mac, const AuthCpePacketStatsEntry& e) {
  // The ONU id is taken from the entry, since the map key of a CPE write is the CPE's MAC alone.
  return sender_->send_unsolicited(sender_->controller_id(), build_unsolicited_cpe_stats(cpe_mac, e.onu_id, e));
}

bool ZoveroStatsSidecar::send_server_stats(const std::string& controller_id, const nlohmann::ordered_json& servers) {
  SideCarMessage m;
  // Only the build is guarded. A stored port held as the text "1812" makes it throw, and the
  // return comes before anything is sent.
  try {
    m = build_unsolicited_server_stats(controller_id, servers);
  } catch (const std::exception& e) {
    // A value of the wrong type in the stored list.
    LOG_ERROR("Unsolicited protobuf message failed to send for Device: {}: {}", sender_->controller_id(), e.what());
    return false;
  }
  return sender_->send_unsolicited(sender_->controller_id(), m);
}

std::unique_ptr<StatsSidecar> make_stats_sidecar(const std::string& controller_id, const nlohmann::ordered_json& init) {
  return std::make_unique<ZoveroStatsSidecar>(std::make_unique<ZoveroProtoBuf>(controller_id, init));
}

}  // namespace kesta
