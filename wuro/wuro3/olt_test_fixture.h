/*
 * Runs a real Olt against an emulator with no network in between. make() builds the Olt from
 * services_, whose make_paxu callback calls transport(). The transport pads each outgoing frame
 * and hands it to emu_, and the emulator's send tap puts answers into src_, which every transport
 * shares. One manual clock drives the emulator, the transport and the Olt. Tests steer the fakes
 * through their public fields before the call that reads them, then check what the fakes recorded
 * or read the emulator's request log with lock_writes() and device_sets().
 */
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
#include "common/logging_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "wuro/lib/paxu/paxu_testing.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/wuro3/olt.h"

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
  // Both arguments are ignored: the fake returns a copy of the current answer at once, without
  // waiting.
  json umtOlts(const std::string&, double) override {
    std::lock_guard g(m_);
    ++umt_calls;
    return umt_answer;
  }
  std::vector<DiscoveredOlt> oamOlts(const std::string&, double) override {
    std::lock_guard g(m_);
    ++oam_calls;
    return oam_answer;
  }
  // Guards the four fields below. It is public so that a test can hold it while changing an answer
  // or reading a count that another thread may be using.
  std::mutex m_;
  json umt_answer = json::object();
  std::vector<DiscoveredOlt> oam_answer;
  int umt_calls = 0;
  int oam_calls = 0;
};

// Owner thread only.
class FakeNni final : public NniPort {
 public:
  // The outcome of initAttributes() is fixed here, so a failing port has to be chosen before it is
  // made.
  explicit FakeNni(bool ok) : ok_(ok) {}
  int number() const override { return 1; }
  bool initAttributes() override { return ok_; }

 private:
  bool ok_;
};

// Owner thread only.
class FakePon final : public OltPonPort {
 public:
  explicit FakePon(bool ok) : ok_(ok) {}
  int number() const override { return 1; }
  bool initAttributes() override { return ok_; }
  void setHbtxTemplateSent(bool sent) override { hbtx_sent = sent; }
  // The two FEC answers differ, so a caller that swaps them shows up in a test.
  json getDsFec() const override { return "Enabled"; }
  json getUsFec() const override { return "Disabled"; }
  // Starts true, so that a setHbtxTemplateSent(false) call leaves a visible trace.
  bool hbtx_sent = true;

 private:
  bool ok_;
};

// Owner thread only.
class FakeParts final : public OltParts {
 public:
  // nni_ok is read when the port is made; changing it later does not affect an existing port.
  // pon_ok works the same way.
  std::unique_ptr<NniPort> makeNniPort(Olt&, int) override { return std::make_unique<FakeNni>(nni_ok); }
  std::unique_ptr<OltPonPort> makePonPort(Olt&, int) override {
    auto p = std::make_unique<FakePon>(pon_ok);
    // Borrowed pointer: ownership goes to the caller with the return, so last_pon dangles once
    // that port is destroyed. Only the latest port is remembered.
    last_pon = p.get();
    return p;
  }
  // Counts the call and reports success, leaving the Olt's lists untouched.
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

// Owner thread only.
class FakeObject final : public OltObject {
 public:
  explicit FakeObject(bool ok = true) : ok_(ok) {}
  bool removeFromOlt(bool update_olt) override {
    // Recorded before the result is returned, so refused removals appear too, in call order.
    removals.push_back(update_olt);
    return ok_;
  }
  void clearPonInlets() override { ++inlet_clears; }
  std::vector<bool> removals;
  int inlet_clears = 0;

 private:
  bool ok_;
};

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

// Store keys of the emulated OLT, laid out by hand.
inline emu::PaxuAttrKey dev(uint16_t leaf) { return {emu::paxu::obj::kDevice, 0, emu::paxu::kBranchDevice, leaf}; }
inline emu::PaxuAttrKey key(uint16_t object, uint8_t branch, uint16_t leaf) { return {object, 0, branch, leaf}; }
inline const emu::PaxuAttrKey kMaxLinks = key(emu::paxu::obj::kPonPort, 0x07, 0x0006);
inline const emu::PaxuAttrKey kAgingLimit = key(emu::paxu::obj::kDevice, 0x5D, 0x0004);
inline const emu::PaxuAttrKey kProductionCode = key(emu::paxu::obj::kDevice, 0xCD, 0x0028);
// From here on these are bare leaves, to be passed to dev() or device_sets(), unlike the three
// whole keys above.
inline constexpr uint16_t kPonMode = 0x0002, kManufacturerInfo = 0x0006, kVendorName = 0x0009;
inline constexpr uint16_t kModelNumber = 0x000A, kHardwareRevision = 0x000B, kVendorSerial = 0x0012;
inline constexpr uint16_t kMgmtVid = 0x0023, kMgmtTpid = 0x0026;
inline constexpr uint16_t kMgmtLock = 0x002E, kCookies = 0x0031, kActionReset = 0x7001;

inline Bytes to_bytes(const emu::Bytes& b) { return Bytes(b.begin(), b.end()); }

// A Cookies table value: one record of two octet fields per row.
inline emu::Bytes cookies(const std::vector<std::pair<std::string, std::string>>& rows) {
  emu::Bytes out;
  for (const auto& [k, v] : rows) {
    // Records are laid end to end in row order with no outer wrapper, so no rows gives an empty
    // value.
    emu::Bytes row = ec::sequence({ec::text(k), ec::text(v)});
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Management-lock writes the emulator received, as (expires_in, force).
inline std::vector<std::pair<uint64_t, uint64_t>> lock_writes(const emu::PaxuPersonality& p) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // An absent field becomes all ones, which keeps it apart from a written 0: a write with
  // expires_in 30 and no force gives (30, ~0ull).
  for (const auto& w : p.lock_writes()) out.emplace_back(w.expires_in.value_or(~0ull), w.force.value_or(~0ull));
  return out;
}

// Sets of one Device leaf the emulator received, their values.
inline std::vector<emu::Bytes> device_sets(const emu::PaxuPersonality& p, uint16_t leaf) {
  std::vector<emu::Bytes> out;
  // One Set request can carry several values, so a single request may add more than one entry.
  // Order follows the request log.
  for (const auto& r : p.requests())
    if (r.kind == emu::PaxuRequestKind::Set)
      for (const auto& v : r.values)
        if (v.key.branch == emu::paxu::kBranchDevice && v.key.leaf == leaf) out.push_back(v.value);
  return out;
}

// An R4.1.0 EPON OLT's inventory.
inline void preload_inventory(emu::PaxuPersonality& p) {
  using S = emu::PaxuStore;
  p.set_firmware_release("R4.1.0", "a1b2c3d");
  emu::OltFirmwareVersion boot;
  boot.release = "R1.2.0";
  boot.build_sha = "b00b5ee";
  p.set_bootloader(boot);
  p.set(kMaxLinks, ec::ui(512));
  p.set(dev(kPonMode), ec::ui(1));
  p.set(dev(kVendorSerial), ec::text("VSN0001"));
  // The same leaf holds different values in two stores, so the serial the Olt reports shows which
  // one it read. This one ends in two zero bytes: a reader that keeps them gets six characters,
  // not the four of MSN9.
  p.set(S::Syst, dev(kVendorSerial), ec::octets({'M', 'S', 'N', '9', 0, 0}));
  // Several facts share one text and have to be parsed out. The one-digit day is padded with a
  // second space, as in __DATE__, so splitting on single spaces yields an empty piece.
  p.set(dev(kManufacturerInfo),
      ec::text("Serial #: SER123 Firmware: 4.1.0.7 Build: Jan  2 2026 (rel) Bitstream: f1b17 x"));
  p.set(dev(kVendorName), ec::text("OrViK"));
  // The model number also differs by store, which makes the order of preference between Pers and
  // Syst testable.
  p.set(S::Pers, dev(kModelNumber), ec::text("MODEL-P"));
  p.set(S::Syst, dev(kModelNumber), ec::text("MODEL-S"));
  p.set(S::Syst, kProductionCode, ec::text("PC-42"));
  p.set(S::Pers, dev(kHardwareRevision), ec::text("HW-3"));
  p.set(kAgingLimit, ec::ui(300));
  p.set(dev(kMgmtTpid), ec::ui(0x8100));
  p.set(dev(kMgmtVid), ec::ui(100));
  p.set(dev(kCookies), cookies({{"", ""}}));
}

class OltFixture : public ::testing::Test {
 protected:
  OltFixture() : emu_(emu::Options{"", "unused0"}) {
    clock_.set_auto_advance(true);
    // src_ is declared after emu_, but the tap is installed in the constructor body, when all
    // members already exist.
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
    // Captures the fixture, so no_transport_ is looked at on each call and a test can switch it
    // between calls.
    services_.make_paxu = [this](const std::string& mac) { return transport(mac); };
    discovery_->umt_answer = json{{kOlt, nullptr}};
    discovery_->oam_answer = {DiscoveredOlt{kOlt, "lo0", PaxuVersion{1, 1, 0}}};
  }
  ~OltFixture() override {
    // The Olt must go before emu_.stop(): anything it sends while being destroyed still passes
    // through transmit into emu_. Member destruction alone would come too late, after this body.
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
      // Pads to 60 bytes, the Ethernet minimum without the checksum: a 46-byte frame gains 14
      // zeros, a 200-byte one is unchanged.
      frame.resize(std::max<std::size_t>(frame.size(), 60), 0);
      emu_.receive(frame);
      return true;
    };
    return std::make_shared<paxu::Wuro_Paxu_Messages>(std::move(o));
  }

  void preload() { preload_inventory(*olt_emu_); }

  Olt& make(std::optional<std::vector<unsigned>> version = std::nullopt, bool skip_umt = false,
            bool takeover = false) {
    // The new Olt is built before the old one is destroyed, so on a second make() both exist for a
    // moment. References from an earlier make() are then invalid.
    olt_ = std::make_unique<Olt>(kOlt, options_, std::move(version), skip_umt, takeover, nullptr, nullptr, mgmt_,
                                 services_);
    return *olt_;
  }

  // Declared first so that it is destroyed last: src_, the emulated device and the transports are
  // all given this clock.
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
  std::unique_ptr<Olt> olt_;
};

}  // namespace wuro::olt_testing
