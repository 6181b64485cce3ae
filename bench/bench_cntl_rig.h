#pragma once
// What the controller benchmarks share: emulated OLTs that answer as free
// until a controller holds them, and the controller's collections on the
// in-process test database.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/emulator.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/orvik_api.h"

namespace benchcntl {

// Answers Solicits as a free OLT until told who holds it; the OAM
// handshake stays with one instance. Frames arrive on the emulator's
// receive thread; set_holder: any thread.
class HeldDiscovery final : public testkit::emu::Personality {
 public:
  void set_holder(const testkit::emu::Mac& host) {
    testkit::emu::DiscoveryConfig c;
    c.managers = std::vector<testkit::emu::Mac>{host};
    std::lock_guard g(m_);
    solicit_ = std::make_unique<testkit::emu::DiscoveryPersonality>(c);
  }
  bool on_frame(testkit::emu::Device& dev, const testkit::emu::Frame& f) override {
    const bool solicit = f.ethertype() == 0xA8C8 && f.bytes.size() >= 16 && f.bytes[14] == 253 && f.bytes[15] == 1;
    std::lock_guard g(m_);
    return solicit ? solicit_->on_frame(dev, f) : oam_->on_frame(dev, f);
  }

 private:
  std::mutex m_;
  std::unique_ptr<testkit::emu::DiscoveryPersonality> oam_ =
      std::make_unique<testkit::emu::DiscoveryPersonality>(testkit::emu::DiscoveryConfig{});
  std::unique_ptr<testkit::emu::DiscoveryPersonality> solicit_ =
      std::make_unique<testkit::emu::DiscoveryPersonality>(testkit::emu::DiscoveryConfig{});
};

// The controller's collections on the test server at uri, no local copies.
inline bool start_bench_db(veltrin::Collections& db, const std::string& uri, const std::string& dir) {
  const nlohmann::ordered_json init = {
      {"databaseType", "mongodb"},
      {"MongoDB", {{"db_uri", uri}, {"name", "halvo"}}},
      {"JSON", {{"databaseDir", "database/"}}},
      {"Local Copy", {{"CNTL-STATE", false}, {"OLT-STATE", false}, {"ONU-STATE", false}}}};
  return db.db_start(dir, init, "R5.0.0", nullptr);
}

// The device library's API on the near end of the benchmark's veth pair,
// logging only what is critical; the controller discovers the OLTs itself.
inline std::shared_ptr<wuro::OrvikApi> make_bench_api(const std::string& interface, const std::string& ns) {
  auto o = std::make_shared<wuro::Options>();
  o->interface = interface;
  o->interfaceNamespace = ns;
  o->discoverOnus = false;
  auto api = std::make_shared<wuro::OrvikApi>(o);
  api->setLogLevel("CRITICAL");
  return api;
}

}  // namespace benchcntl
