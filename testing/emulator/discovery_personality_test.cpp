#include "testing/emulator/discovery_personality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace testkit::emu {
namespace {

const Mac kDiscoveryOlt = parse_mac("02:00:00:00:01:01");
const Mac kDiscoveryHost = parse_mac("02:00:00:00:00:aa");

// Laid out from the discovery message and TLV tables: message type Hello,
// one Vendor-specific TLV holding Vendor ID, Device Type 2, Network ID
// (16 bytes, NUL-padded), Local MAC Address, Supported Client Protocols 3
// and the Tunnel List, then the Pad TLV. The library's tests decode the same
// bytes.
const char* kManagedHello =
    "fd 02 fe 00 3d"
    " fd 00 03 2a ea 15"
    " 07 00 01 02"
    " 06 00 10 77 75 72 6f 2d 70 6f 6e 00 00 00 00 00 00 00 00"
    " 0f 00 06 02 00 00 00 01 01"
    " 08 00 01 03"
    " 0c 00 10 0d 00 0d 02 00 00 00 00 aa 02 00 00 00 01 01 03"
    " ff 00 01 00";

TEST(DiscoveryPersonalityGolden, Hellos) {
  DiscoveryConfig managed;
  managed.managers = std::vector<Mac>{kDiscoveryHost};
  EXPECT_EQ(to_hex(discovery_hello_payload(kDiscoveryOlt, managed)), to_hex(from_hex(kManagedHello)));

  DiscoveryConfig unmanaged;  // no Tunnel List TLV at all
  EXPECT_EQ(to_hex(discovery_hello_payload(kDiscoveryOlt, unmanaged)),
            to_hex(from_hex("fd 02 fe 00 2a fd 00 03 2a ea 15 07 00 01 02"
                            " 06 00 10 77 75 72 6f 2d 70 6f 6e 00 00 00 00 00 00 00 00"
                            " 0f 00 06 02 00 00 00 01 01 08 00 01 03 ff 00 01 00")));

  DiscoveryConfig empty_list;
  empty_list.managers = std::vector<Mac>{};
  empty_list.network_id = "n";
  EXPECT_EQ(to_hex(discovery_hello_payload(kDiscoveryOlt, empty_list)),
            to_hex(from_hex("fd 02 fe 00 2d fd 00 03 2a ea 15 07 00 01 02"
                            " 06 00 10 6e 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                            " 0f 00 06 02 00 00 00 01 01 08 00 01 03 0c 00 00 ff 00 01 00")));
}

TEST(DiscoveryPersonalityGolden, MalformedTunnelList) {
  DiscoveryConfig c;
  c.managers = std::vector<Mac>{kDiscoveryHost};
  c.fault = DiscoveryFault::MalformedTunnel;
  const Bytes p = discovery_hello_payload(kDiscoveryOlt, c);
  // Unknown entry type 0x63, a descriptor with two extra bytes, one cut to 4.
  const Bytes list = from_hex(
      "0c 00 20"
      " 63 00 04 de ad be ef"
      " 0d 00 0f 02 00 00 00 00 aa 02 00 00 00 01 01 03 a0 a1"
      " 0d 00 04 01 02 03 04");
  ASSERT_GE(p.size(), list.size() + 4);
  EXPECT_EQ(to_hex(Bytes(p.end() - 4 - static_cast<long>(list.size()), p.end() - 4)), to_hex(list));
}

TEST(DiscoveryPersonalityGolden, InformationPdus) {
  DiscoveryConfig c;
  const Bytes own = discovery_local_info(c);
  EXPECT_EQ(to_hex(own), to_hex(from_hex("01 00 00 00 1b 04 b0 2a ea 15 00 00 ca fe")));
  const Bytes controller = from_hex("01 00 00 00 1b 04 b0 2a ea 15 00 00 00 00");
  // Flags local and remote evaluating, Local, Remote (the echo), maker TLV.
  EXPECT_EQ(to_hex(discovery_info_payload(0x0028, own, controller, std::array<uint8_t, 3>{1, 1, 0})),
            to_hex(from_hex("03 00 28 00"
                            " 01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 ca fe"
                            " 02 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 00"
                            " fe 08 2a ea 15 01 01 00 00")));
  EXPECT_EQ(to_hex(discovery_info_payload(0x0050, own, std::nullopt, std::nullopt)),
            to_hex(from_hex("03 00 50 00 01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 ca fe 00")));
}

// A Solicit of a management entity for network "wuro-pon": Vendor ID,
// Controller Priority 128, Network ID, Device Type 1, Supported Client
// Protocols 3 inside the vendor-specific TLV, then Pad.
const char* kSolicit =
    "fd 01 fe 00 25"
    " fd 00 03 2a ea 15"
    " 05 00 01 80"
    " 06 00 10 77 75 72 6f 2d 70 6f 6e 00 00 00 00 00 00 00 00"
    " 07 00 01 01"
    " 08 00 01 03"
    " ff 00 01 00";

// A management entity's Hello listing two OLTs: the attributes of the
// Solicit with Max Tunnel Count 255 (16 bits) and a Tunnel List of one
// Tunnel Descriptor per OLT (remote: the OLT, local: the entity, protocol
// 3). The library's Solicit listener tests build the same bytes.
const char* kManagerHello =
    "fd 02 fe 00 4d"
    " fd 00 03 2a ea 15"
    " 05 00 01 80"
    " 06 00 10 77 75 72 6f 2d 70 6f 6e 00 00 00 00 00 00 00 00"
    " 07 00 01 01"
    " 08 00 01 03"
    " 0a 00 02 00 ff"
    " 0c 00 20 0d 00 0d 02 00 00 00 01 01 02 00 00 00 00 aa 03"
    " 0d 00 0d 02 00 00 00 01 02 02 00 00 00 00 aa 03"
    " ff 00 01 00";

Bytes frame_to(const Mac& dst, const Mac& src, const std::string& payload_hex) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(0xA8);
  f.push_back(0xC8);
  const Bytes p = from_hex(payload_hex);
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

TEST(DiscoveryPersonalityGolden, SolicitOfAManagementEntity) {
  EXPECT_EQ(to_hex(discovery_solicit_payload("wuro-pon")), to_hex(from_hex(kSolicit)));
}

TEST(DiscoveryPersonalityGolden, HelloOfAManagementEntityParses) {
  const Mac olt2 = parse_mac("02:00:00:00:01:02");
  auto h = parse_received_hello(frame_to(kDiscoveryOlt, kDiscoveryHost, kManagerHello));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->src, kDiscoveryHost);
  EXPECT_EQ(h->dst, kDiscoveryOlt);
  EXPECT_EQ(h->network_id, "wuro-pon");
  EXPECT_EQ(h->device_type, 1);
  EXPECT_EQ(h->max_tunnels, 255);
  EXPECT_TRUE(h->has_tunnel_list);
  EXPECT_EQ(h->tunnel_remotes, (std::vector<Mac>{kDiscoveryOlt, olt2}));
  EXPECT_EQ(h->tunnel_locals, (std::vector<Mac>{kDiscoveryHost, kDiscoveryHost}));

  // An OLT's Hello without a Tunnel List, and frames that are no Hello.
  auto olt_hello = parse_received_hello(frame_to(kDiscoveryHost, kDiscoveryOlt, to_hex(discovery_hello_payload(kDiscoveryOlt, {}))));
  ASSERT_TRUE(olt_hello);
  EXPECT_FALSE(olt_hello->has_tunnel_list);
  EXPECT_EQ(olt_hello->device_type, 2);
  EXPECT_FALSE(parse_received_hello(frame_to(kDiscoveryOlt, kDiscoveryHost, kSolicit)));
  EXPECT_FALSE(parse_received_hello(from_hex("02 00 00 00 01 01 02 00 00 00 00 aa 88 09 fd 02")));

  // Every cut of the Hello parses within its bytes; the cut Tunnel List
  // keeps only whole descriptors.
  const Bytes full = frame_to(kDiscoveryOlt, kDiscoveryHost, kManagerHello);
  for (size_t n = 0; n <= full.size(); ++n) {
    auto cut = parse_received_hello(Bytes(full.begin(), full.begin() + static_cast<long>(n)));
    if (cut) {
      EXPECT_LE(cut->tunnel_remotes.size(), 2u);
    }
  }
}

TEST(DiscoveryPersonalityGolden, OltHelloWithPriorityAndTunnelCount) {
  // Controller Priority right after Vendor ID, Max Tunnel Count (16 bits)
  // right before the Tunnel List; the holder is the first descriptor.
  DiscoveryConfig c;
  c.controller_priority = 7;
  c.max_tunnels = 2;
  c.managers = std::vector<Mac>{kDiscoveryHost, parse_mac("02:00:00:00:00:bb")};
  EXPECT_EQ(to_hex(discovery_hello_payload(kDiscoveryOlt, c)),
            to_hex(from_hex("fd 02 fe 00 56"
                            " fd 00 03 2a ea 15"
                            " 05 00 01 07"
                            " 07 00 01 02"
                            " 06 00 10 77 75 72 6f 2d 70 6f 6e 00 00 00 00 00 00 00 00"
                            " 0f 00 06 02 00 00 00 01 01"
                            " 08 00 01 03"
                            " 0a 00 02 00 02"
                            " 0c 00 20 0d 00 0d 02 00 00 00 00 aa 02 00 00 00 01 01 03"
                            " 0d 00 0d 02 00 00 00 00 bb 02 00 00 00 01 01 03"
                            " ff 00 01 00")));
}

TEST(DiscoveryPersonalityGolden, HellosOfAManagementEntity) {
  const Mac olt2 = parse_mac("02:00:00:00:01:02");
  UmtControllerConfig two;
  two.olts = std::vector<Mac>{kDiscoveryOlt, olt2};
  EXPECT_EQ(to_hex(discovery_controller_hello_payload(kDiscoveryHost, two)), to_hex(from_hex(kManagerHello)));

  // Without OLTs the Tunnel List is empty; unset, it is left out.
  const char* head =
      " fd 00 03 2a ea 15 05 00 01 80"
      " 06 00 10 77 75 72 6f 2d 70 6f 6e 00 00 00 00 00 00 00 00"
      " 07 00 01 01 08 00 01 03 0a 00 02 00 ff";
  UmtControllerConfig none;
  EXPECT_EQ(to_hex(discovery_controller_hello_payload(kDiscoveryHost, none)),
            to_hex(from_hex(std::string("fd 02 fe 00 2d") + head + " 0c 00 00 ff 00 01 00")));
  none.olts.reset();
  EXPECT_EQ(to_hex(discovery_controller_hello_payload(kDiscoveryHost, none)),
            to_hex(from_hex(std::string("fd 02 fe 00 2a") + head + " ff 00 01 00")));
}

// Frames the emulator sends, collected through its tap. Any thread.
class SentFrames {
 public:
  explicit SentFrames(Emulator& emu) {
    emu.set_send_tap([this](const Bytes& f) {
      std::lock_guard g(m_);
      frames_.push_back(f);
      return true;
    });
  }
  std::vector<Bytes> take() {
    std::lock_guard g(m_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex m_;
  std::vector<Bytes> frames_;
};

Bytes solicit_from(const Mac& src) {
  return frame_to(Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, src, to_hex(discovery_solicit_payload("wuro-pon")));
}

TEST(DiscoveryPersonalityTest, ManagersChangeAndSilenceAtRunTime) {
  Emulator emu(Options{"", "unused0"});
  SentFrames sent(emu);
  DiscoveryPersonality& olt = DiscoveryPersonality::attach(emu.add_device("02:00:00:00:01:01"));

  emu.receive(solicit_from(kDiscoveryHost));
  auto frames = sent.take();
  ASSERT_EQ(frames.size(), 1u);
  auto h = parse_received_hello(frames[0]);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->dst, kDiscoveryHost);
  EXPECT_FALSE(h->has_tunnel_list);

  olt.set_managers(std::vector<Mac>{kDiscoveryHost});
  emu.receive(solicit_from(kDiscoveryHost));
  frames = sent.take();
  ASSERT_EQ(frames.size(), 1u);
  h = parse_received_hello(frames[0]);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->tunnel_remotes, std::vector<Mac>{kDiscoveryHost});
  EXPECT_EQ(h->tunnel_locals, std::vector<Mac>{kDiscoveryOlt});

  // Silent: neither discovery protocol gets an answer, the frames are counted.
  olt.set_silent(true);
  emu.receive(solicit_from(kDiscoveryHost));
  Bytes info = frame_to(kDiscoveryOlt, kDiscoveryHost, "03 00 08 00 00");
  info.resize(60, 0);
  emu.receive(info);
  EXPECT_TRUE(sent.take().empty());
  EXPECT_EQ(olt.solicits_received(), 3);
  EXPECT_EQ(olt.info_received(), 1);
  EXPECT_EQ(olt.hellos_sent(), 2);

  olt.set_silent(false);
  emu.receive(solicit_from(kDiscoveryHost));
  EXPECT_EQ(sent.take().size(), 1u);
  EXPECT_EQ(olt.hellos_sent(), 3);
  emu.stop();
}

TEST(DiscoveryPersonalityTest, HelloNamesTheHolderOfTheLockWhileOneHoldsIt) {
  Emulator emu(Options{"", "unused0"});
  SentFrames sent(emu);
  DiscoveryConfig c;
  c.managers = std::vector<Mac>{parse_mac("02:00:00:00:00:bb")};
  DiscoveryPersonality& olt = DiscoveryPersonality::attach(emu.add_device("02:00:00:00:01:01"), c);
  std::mutex m;
  std::optional<Mac> holder;
  olt.set_holder_source([&] {
    std::lock_guard g(m);
    return holder;
  });
  const auto hello = [&] {
    emu.receive(solicit_from(kDiscoveryHost));
    auto frames = sent.take();
    EXPECT_EQ(frames.size(), 1u);
    auto h = frames.empty() ? std::nullopt : parse_received_hello(frames[0]);
    EXPECT_TRUE(h);
    return h.value_or(ReceivedHello{});
  };
  // Nobody holds the lock: the configured manager.
  EXPECT_EQ(hello().tunnel_remotes, std::vector<Mac>{parse_mac("02:00:00:00:00:bb")});
  {
    std::lock_guard g(m);
    holder = kDiscoveryHost;
  }
  ReceivedHello h = hello();
  EXPECT_EQ(h.tunnel_remotes, std::vector<Mac>{kDiscoveryHost});
  EXPECT_EQ(h.tunnel_locals, std::vector<Mac>{kDiscoveryOlt});
  // Given up or expired: free again, as configured.
  olt.set_managers(std::nullopt);
  {
    std::lock_guard g(m);
    holder.reset();
  }
  EXPECT_FALSE(hello().has_tunnel_list);
  emu.stop();
}

// The host's Local Information (vendor-specific information 0) and the
// emulated OLT's own, as in the golden Information PDUs above.
constexpr const char* kHostInfo = "01 00 00 00 1b 04 b0 2a ea 15 00 00 00 00";
constexpr const char* kOltInfo = "01 00 00 00 1b 04 b0 2a ea 15 00 00 ca fe";

TEST(DiscoveryPersonalityTest, EachInformationAnswerFollowsThePduItAnswers) {
  Emulator emu(Options{"", "unused0"});
  SentFrames sent(emu);
  DiscoveryPersonality& olt = DiscoveryPersonality::attach(emu.add_device("02:00:00:00:01:01"));
  const Mac other = parse_mac("02:00:00:00:00:bb");
  const std::string start = std::string("03 00 08 00 01 10 ") + kHostInfo + " fe 08 2a ea 15 01 01 00 00";
  const std::string echo = std::string("03 00 28 00 01 10 ") + kHostInfo + " 02 10 " + kOltInfo +
                           " fe 08 2a ea 15 01 01 00 00";
  const std::string stable = std::string("03 00 50 00 01 10 ") + kHostInfo + " 02 10 " + kOltInfo + " 00";
  struct Step {
    const char* what;
    Mac host;
    std::string pdu;
    const char* flags;  // of the answer
    bool stable;
  };
  // Local pair: evaluating until the host echoes our Local Information,
  // then stable; the remote pair copies the host's local pair.
  const Step steps[] = {
      {"first handshake: start", kDiscoveryHost, start, "00 28", false},
      {"first handshake: echo", kDiscoveryHost, echo, "00 30", true},
      {"first handshake: both stable", kDiscoveryHost, stable, "00 50", true},
      {"a host that starts over", kDiscoveryHost, start, "00 28", false},
      {"second handshake: echo", kDiscoveryHost, echo, "00 30", true},
      {"another host starting meanwhile", other, start, "00 28", false},
      {"the first host stays stable", kDiscoveryHost, stable, "00 50", true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    Bytes f = frame_to(kDiscoveryOlt, st.host, st.pdu);
    f.resize(std::max<size_t>(f.size(), 60), 0);
    emu.receive(f);
    auto frames = sent.take();
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& a = frames[0];
    ASSERT_GE(a.size(), 36u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 6), Bytes(st.host.begin(), st.host.end()));
    EXPECT_EQ(to_hex(Bytes(a.begin() + 14, a.begin() + 18)), "03 " + std::string(st.flags) + " 00");
    // Its Local Information, then the host's echoed back.
    EXPECT_EQ(to_hex(Bytes(a.begin() + 18, a.begin() + 36)),
              to_hex(from_hex(std::string("01 10 ") + kOltInfo + " 02 10")));
    EXPECT_EQ(olt.stable(), st.stable);
  }
  EXPECT_EQ(olt.info_answers(), 7);
  emu.stop();
}

TEST(UmtControllerTest, AnswersOtherStationsOnly) {
  Emulator emu(Options{"", "unused0"});
  SentFrames sent(emu);
  const Mac me = parse_mac("02:00:00:00:0c:0c");
  UmtControllerConfig c;
  c.olts = std::vector<Mac>{kDiscoveryOlt};
  UmtController& ctl = UmtController::attach(emu.add_device("02:00:00:00:0c:0c"), c);

  emu.receive(solicit_from(me));  // its own, looped back
  EXPECT_TRUE(sent.take().empty());

  emu.receive(solicit_from(kDiscoveryHost));
  auto frames = sent.take();
  ASSERT_EQ(frames.size(), 1u);
  auto h = parse_received_hello(frames[0]);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->src, me);
  EXPECT_EQ(h->dst, kDiscoveryHost);
  EXPECT_EQ(h->device_type, 1);
  EXPECT_EQ(h->tunnel_remotes, std::vector<Mac>{kDiscoveryOlt});
  EXPECT_EQ(h->tunnel_locals, std::vector<Mac>{me});

  ctl.set_olts(std::nullopt);
  emu.receive(solicit_from(kDiscoveryHost));
  frames = sent.take();
  ASSERT_EQ(frames.size(), 1u);
  h = parse_received_hello(frames[0]);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->has_tunnel_list);
  EXPECT_EQ(ctl.hellos_sent(), 2);

  // Hellos and Information PDUs are not its business.
  EXPECT_FALSE(ctl.on_frame(*emu.find_device(me), Frame{frame_to(me, kDiscoveryOlt, kManagerHello), {}}));
  EXPECT_TRUE(sent.take().empty());
  emu.stop();
}

TEST(UmtSolicitorTest, SendsSolicitsAndRecordsHellosToItsDevice) {
  Emulator emu(Options{"", "unused0"});
  std::mutex m;
  std::vector<Bytes> sent;
  emu.set_send_tap([&](const Bytes& f) {
    std::lock_guard g(m);
    sent.push_back(f);
    return true;
  });
  const Mac me = parse_mac("02:00:00:00:05:05");
  UmtSolicitor& s = UmtSolicitor::attach(emu.add_device("02:00:00:00:05:05"));
  ASSERT_TRUE(s.send_solicit("wuro-pon"));
  ASSERT_TRUE(s.send_solicit("other", kDiscoveryHost, kDiscoveryOlt));
  {
    std::lock_guard g(m);
    ASSERT_EQ(sent.size(), 2u);
    Bytes want = frame_to(Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, me, kSolicit);
    want.resize(60, 0);
    EXPECT_EQ(to_hex(sent[0]), to_hex(want));
    // Any source and destination, the payload for the named network.
    const Bytes head = frame_to(kDiscoveryOlt, kDiscoveryHost, "");
    ASSERT_GE(sent[1].size(), 14u);
    EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 14), head);
    const Bytes p = discovery_solicit_payload("other");
    EXPECT_EQ(Bytes(sent[1].begin() + 14, sent[1].begin() + 14 + static_cast<long>(p.size())), p);
  }
  emu.receive(frame_to(me, kDiscoveryHost, kManagerHello));
  emu.receive(frame_to(kDiscoveryOlt, kDiscoveryHost, kManagerHello));  // to another station
  ASSERT_TRUE(s.wait_hellos(1));
  const auto hs = s.hellos();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].src, kDiscoveryHost);
  EXPECT_EQ(hs[0].tunnel_remotes.size(), 2u);
  emu.stop();
}

}  // namespace
}  // namespace testkit::emu
