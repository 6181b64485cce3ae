#pragma once
// An Olt wired straight to an emulated OLT in the test's thread: requests go
// to the emulator, its answers to the transport's frame source. Discovery is
// a fake the test sets answers on; ports and lists come from fakes that
// record what the OLT asked of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/wuro3/cross_connect.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/priority_map.h"
#include "wuro/wuro3/protocol_filter.h"
#include "wuro/wuro3/traffic_profile.h"
#include "testing/support/wuro/wuro3/olt_testing.h"

namespace wuro::olt_testing {

namespace emu = testkit::emu;
namespace ec = testkit::emu::paxu::ec;
using json = nlohmann::ordered_json;

inline constexpr const char* kOlt = "02:00:00:00:0a:01";
inline constexpr const char* kHost = "02:00:00:00:0b:01";
inline constexpr const char* kOtherHost = "02:00:00:00:0c:01";

// Any thread.
class FakeDiscovery final : public OltDiscovery {
 public:
  json umtOlts(const std::string&, common::Clock::duration) override {
    std::lock_guard g(m_);
    ++umt_calls;
    return umt_answer;
  }
  std::vector<DiscoveredOlt> oamOlts(const std::string&, common::Clock::duration) override {
    std::lock_guard g(m_);
    ++oam_calls;
    return oam_answer;
  }
  std::mutex m_;
  json umt_answer = json::object();
  std::vector<DiscoveredOlt> oam_answer;
  int umt_calls = 0;
  int oam_calls = 0;
};

// Owner thread only.
class FakeNni final : public NniPort {
 public:
  FakeNni(Olt& olt, bool ok) : NniPort(olt, 1), ok_(ok) {}
  bool initAttributes() override { return ok_; }

 private:
  bool ok_;
};

// The real port with its reads stood in for: refresh tests need only its
// outcome. Owner thread only.
class FakePon final : public OltPonPort {
 public:
  FakePon(Olt& olt, bool ok) : OltPonPort(olt, 1), ok_(ok) {}
  bool initAttributes() override {
    setHbtxTemplateSent(true);
    return ok_;
  }

 private:
  bool ok_;
};

// Owner thread only.
class FakeParts final : public OltParts {
 public:
  std::unique_ptr<NniPort> makeNniPort(Olt& olt, int) override { return std::make_unique<FakeNni>(olt, nni_ok); }
  std::unique_ptr<OltPonPort> makePonPort(Olt& olt, int) override {
    auto p = std::make_unique<FakePon>(olt, pon_ok);
    last_pon = p.get();
    return p;
  }
  bool loadObjectLists(Olt&) override {
    ++loads;
    return true;
  }
  bool deactivateOnuId(Olt&, int onu_id) override {
    deactivated.push_back(onu_id);
    return true;
  }
  bool nni_ok = true;
  bool pon_ok = true;
  FakePon* last_pon = nullptr;
  int loads = 0;
  std::vector<int> deactivated;
};

// An entry of one of the OLT's lists that records what reset and clean-up
// asked of it. Owner thread only.
template <class Base>
class FakeListEntry final : public Base {
 public:
  explicit FakeListEntry(bool ok = true) : ok_(ok) {}
  bool removeFromOlt(bool update_olt) override {
    removals.push_back(update_olt);
    return ok_;
  }
  void clearPonInlets() override { ++inlet_clears; }
  std::vector<bool> removals;
  int inlet_clears = 0;

 private:
  bool ok_;
};
using FakeObject = FakeListEntry<OltObject>;
using FakeNetwork = FakeListEntry<Network>;
using FakeCrossConnect = FakeListEntry<CrossConnect>;
using FakeFloodingLink = FakeListEntry<FloodingLink>;
using FakeProtocolFilter = FakeListEntry<ProtocolFilter>;
using FakePriorityMap = FakeListEntry<PriorityMap>;

// Owner thread only.
class FakeOnu final : public OltOnu {
 public:
  explicit FakeOnu(std::optional<int> id) : id_(id) {}
  std::optional<int> getOnuId() const override { return id_; }
  void removeFromOlt(bool update_olt) override { removals.push_back(update_olt); }
  std::vector<bool> removals;

 private:
  std::optional<int> id_;
};

// Management-lock writes the emulator received, as (expires_in, force).
inline std::vector<std::pair<uint64_t, uint64_t>> lock_writes(const emu::PaxuPersonality& p) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& w : p.lock_writes()) out.emplace_back(w.expires_in.value_or(~0ull), w.force.value_or(~0ull));
  return out;
}

// Sets of one Device leaf the emulator received, their values.
inline std::vector<emu::Bytes> device_sets(const emu::PaxuPersonality& p, uint16_t leaf) {
  std::vector<emu::Bytes> out;
  for (const auto& r : p.requests())
    if (r.kind == emu::PaxuRequestKind::Set)
      for (const auto& v : r.values)
        if (v.key.branch == emu::paxu::kBranchDevice && v.key.leaf == leaf) out.push_back(v.value);
  return out;
}

class OltFixture : public ::testing::Test {
 protected:
  OltFixture() : emu_(emu::Options{"", "unused0"}) {
    clock_.set_auto_advance(true);
    emu_.set_send_tap([this](const emu::Bytes& f) {
      src_->deliver(Bytes(f.begin(), f.end()));
      return true;
    });
    emu::PaxuOptions po;
    po.clock = &clock_;
    olt_emu_ = &emu::PaxuPersonality::attach(emu_.add_device(kOlt), po);
    preload();
    services_.clock = &clock_;
    services_.discovery = discovery_;
    services_.parts = parts_;
    services_.make_paxu = [this](const std::string& mac) { return transport(mac); };
    discovery_->umt_answer = json{{kOlt, nullptr}};
    discovery_->oam_answer = {DiscoveredOlt{kOlt, "lo0", PaxuVersion{1, 1, 0}}};
  }
  ~OltFixture() override {
    olt_.reset();
    emu_.stop();
  }

  std::shared_ptr<paxu::Wuro_Paxu_Messages> transport(const std::string& mac) {
    if (no_transport_) return nullptr;
    paxu::WuroPaxuMessagesOptions o;
    o.interface = "lo";
    o.olt_mac = mac;
    o.global_sniffer = src_;
    o.mgmt_interface = mgmt_;
    o.clock = &clock_;
    o.transmit = [this](ByteView f) {
      emu::Bytes frame(f.begin(), f.end());
      frame.resize(std::max<std::size_t>(frame.size(), 60), 0);
      emu_.receive(frame);
      return true;
    };
    return std::make_shared<paxu::Wuro_Paxu_Messages>(std::move(o));
  }

  void preload() { preload_inventory(*olt_emu_); }

  Olt& make(std::optional<std::vector<unsigned>> version = std::nullopt, bool skip_umt = false,
            bool takeover = false) {
    olt_ = std::make_shared<Olt>(kOlt, options_, std::move(version), skip_umt, takeover, nullptr, nullptr, mgmt_,
                                 services_);
    return *olt_;
  }

  common::ManualClock clock_;
  emu::Emulator emu_;
  emu::PaxuPersonality* olt_emu_ = nullptr;
  std::shared_ptr<paxu::QueueSource> src_ = std::make_shared<paxu::QueueSource>(clock_);
  std::shared_ptr<const MgmtInterface> mgmt_ = std::make_shared<const MgmtInterface>("lo0", kHost);
  std::shared_ptr<const Options> options_ = std::make_shared<const Options>();
  std::shared_ptr<FakeDiscovery> discovery_ = std::make_shared<FakeDiscovery>();
  std::shared_ptr<FakeParts> parts_ = std::make_shared<FakeParts>();
  bool no_transport_ = false;
  OltServices services_;
  // Shared: device objects reach their OLT through weak references.
  std::shared_ptr<Olt> olt_;
};

}  // namespace wuro::olt_testing
