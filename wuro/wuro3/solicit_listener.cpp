#include "wuro/wuro3/solicit_listener.h"

#include "wuro/lib/frames.h"
#include "wuro/lib/oam_discovery.h"
#include "wuro/lib/oam_send.h"
#include "wuro/lib/umt_discovery.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {

using json = nlohmann::ordered_json;

json solicit_hello_attributes(const std::string& network_id, const std::vector<std::string>& olts) {
  json tunnels = json::array();
  for (const auto& m : olts) tunnels.push_back(m);
  return json{{"Vendor ID", std::string(ORVIK_OUI_STR)},
              {"Controller Priority", 128},
              {"Network ID", network_id},
              {"Device Type", umt_device::ORVIK_ME},
              {"Supported Client Protocols", 3},
              {"Max Tunnel Count", 255},
              {"Tunnel List", std::move(tunnels)}};
}

SolicitListener::SolicitListener(Options o) : o_(std::move(o)) {}

void SolicitListener::start() {
  if (thread_.running()) return;
  {
    std::lock_guard g(m_);
    stopping_ = false;
  }
  thread_ = common::OwnedThread("Solicit Listener", [this](std::stop_token st) { run(st); });
}

void SolicitListener::finish() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.request_stop();
}

void SolicitListener::stop() {
  finish();
  thread_.join();
}

int SolicitListener::hellos_sent() const {
  std::lock_guard g(m_);
  return hellos_;
}

std::optional<Bytes> SolicitListener::hello_for(ByteView frame) const {
  const Bytes payload = frame_get_1904_2_payload(frame);
  if (payload.empty() || payload[0] != umt_msg::SOLICIT) return std::nullopt;
  const std::string own = o_.mgmt_interface ? o_.mgmt_interface->getMacAddress() : "";
  const auto own_key = mac_key(own);
  if (!own_key) return std::nullopt;  // without our MAC we cannot tell our own Solicits
  if (mac_key(frame_get_src_addr(frame)) == own_key) return std::nullopt;
  const std::string ours = o_.network_id ? o_.network_id() : std::string();
  // Only Solicits of our own network are answered: a Hello to another
  // network's station would claim its OLTs for us.
  const json d = build_discovery_dict(ByteView(payload).subspan(1));
  const auto it = d.find("Network ID");
  if (it == d.end() || !it->is_string() || it->get<std::string>() != ours) return std::nullopt;
  try {
    const std::vector<std::string> olts = o_.olt_macs ? o_.olt_macs() : std::vector<std::string>{};
    Bytes hello = build_discovery_message(umt_msg::HELLO, solicit_hello_attributes(ours, olts), mac_from_key(*own_key));
    if (hello.empty()) return std::nullopt;
    return hello;
  } catch (const std::exception& e) {
    ERROR("Solicit Listener - Hello not built: {}", e.what());
    return std::nullopt;
  }
}

void SolicitListener::run(std::stop_token st) {
  while (!st.stop_requested()) {
    try {
      std::optional<Bytes> frame = o_.sniffer ? o_.sniffer->get_solicit_frame() : std::nullopt;
      if (frame) {
        if (auto hello = hello_for(*frame)) {
          OAM_Send sender({.da = frame_get_src_addr(*frame),
                           .interface = o_.mgmt_interface->getName(),
                           .subtype = "Discovery",
                           .socket = o_.socket,
                           .name = "Solicit Listener"});
          if (!sender.send_frame(*hello, "UMT Hello", umt_subtype::DISCOVERY).empty()) {
            std::lock_guard g(m_);
            ++hellos_;
          }
        }
      }
    } catch (const std::exception& e) {
      ERROR("Solicit Listener - {}", e.what());
    }
    std::unique_lock lk(m_);
    clock().wait_for(cv_, lk, o_.period, [&] { return stopping_; });
    if (stopping_) break;
  }
}

}  // namespace wuro
