// RelayData frames as the relay writes them, read by the authenticator's
// codec: the block of the relay's parser, and the frames its EAPOL relay
// hands to the authenticator socket (a subscriber's frame and the
// re-authentication replay).

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kesta/codec/client_message.h"
#include "testing/support/zendrik/relay_frames.h"
#include "testing/support/zendrik/sidecar_fixture.h"
#include "zendrik/parser/packet.h"
#include "zendrik/parser/relay_data.h"
#include "zendrik/umtio/eapol_sidecar.h"

namespace relay_data_cross {
namespace {

namespace rf = testkit::relay;
using json = nlohmann::ordered_json;

const rf::Mac6 kCrossHost{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const rf::Mac6 kCrossOlt{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const rf::Mac6 kCrossCpe{0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
// The 802.1X PAE group address, to which a supplicant sends its EAPOL frames.
const rf::Mac6 kCrossPae{0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};

rf::Bytes cat(rf::Bytes a, const rf::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An EAP identity response "alice" in an EAPOL header of version 2.
const rf::Bytes kIdentityEapol = {2, 0, 0, 10, 2, 7, 0, 10, 1, 'a', 'l', 'i', 'c', 'e'};
// Version 2, type 1 (EAPOL-Start) and a 16-bit body length of 0: the header is the whole packet.
const rf::Bytes kStartEapol = {2, 1, 0, 0};

// The first members are the arguments for the relay's block, in constructor order; want is what
// the authenticator's parser must make of them. The two differ where the relay changes a value on
// the way out.
struct BlockCase {
  const char* name;
  std::string uname;
  std::optional<bool> def_nas_id;
  std::string nas_id, nas_port_id, service, onu, olt;
  kesta::RelayDataFields want;
};

// The relay's frame: its packet from the tunnelled frame, UMT framing and
// tags dropped, EtherType 0x1738, the block behind the Ethernet header.
rf::Bytes relay_frame_of(const zendrik::RelayData& block, const rf::Bytes& eapol) {
  auto p = zendrik::Packet::parse(
      rf::umt(kCrossHost, kCrossOlt, 1025, cat(rf::ethernet(kCrossPae, kCrossCpe, {{0x8100, 100}}, 0x888E), eapol)));
  EXPECT_TRUE(p.ok());
  // Both pops take index 0, because the layers behind move forward. Afterwards the CPE's own
  // Ethernet header is in front, so inserting at index 1 puts the block between it and the EAPOL
  // packet.
  p->pop_layer(0);
  p->pop_layer(0);
  auto* eth = p->get_layer<zendrik::Ethernet>();
  eth->ether_type = zendrik::kEtherTypeRelayData;
  // The inner frame was built with VLAN tag 100. The authenticator's frame has none, so the block
  // follows directly behind the EtherType.
  eth->tags.clear();
  p->insert_layer(1, block);
  zendrik::Built b = p->build();
  EXPECT_TRUE(b.ok()) << b.error;
  return b.bytes;
}

TEST(RelayDataCross, BlocksOfTheRelayParseWithEveryField) {
  const std::string long_text(255, 'n');
  // User names are expected in upper case while the other texts keep theirs: "default" becomes
  // "DEFAULT", but "nas-1" stays. Only ASCII letters change, so the two UTF-8 bytes in the last
  // case come through as they were.
  const std::vector<BlockCase> cases = {
      {"every item", "default", true, "nas-1", "port-7", "OLT-Service 0", "ONU00000001", "02:00:00:00:00:01",
       {"DEFAULT", true, "nas-1", "port-7", "OLT-Service 0", "ONU00000001", "02:00:00:00:00:01"}},
      {"flag unset is sent as 1", "Calling-Station-Id", std::nullopt, "", "", "OLT-Service 7", "ONU7", "",
       {"CALLING-STATION-ID", true, "", "", "OLT-Service 7", "ONU7", ""}},
      {"flag false, texts empty", "", false, "", "", "", "", "", {"", false, "", "", "", "", ""}},
      {"255-byte items", "u", true, long_text, long_text, long_text, long_text, long_text,
       {"U", true, long_text, long_text, long_text, long_text, long_text}},
      {"UTF-8 texts", "bj\xc3\xb6rn", true, "n\xc3\xa4s", "p", "s", "o", "m",
       {"BJ\xc3\xb6RN", true, "n\xc3\xa4s", "p", "s", "o", "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const zendrik::RelayData block(c.uname, c.def_nas_id, c.nas_id, c.nas_port_id, c.service, c.onu, c.olt);
    const rf::Bytes frame = relay_frame_of(block, kIdentityEapol);
    auto m = kesta::ClientMessage::parse(frame, 1);
    // The result may hold a message, an error or neither, so the error text is asked for only when
    // there is one.
    ASSERT_TRUE(m.has_value()) << (m.is_error() ? m.error().message : "none");
    EXPECT_EQ(m->relay_data()->fields(), c.want);
    // Both sides must agree on the block's size, since the parser needs it to find the EAPOL
    // packet behind.
    EXPECT_EQ(m->relay_data()->length(), block.length());
    EXPECT_EQ(m->ethernet()->src(), "00:aa:bb:cc:dd:ee");
    auto id = m->get_layer<kesta::EapIdentity>();
    ASSERT_NE(id, nullptr);
    // Reading the name correctly shows that parsing resumed at the right byte after the block. The
    // EAP length of 10 is code, identifier, two length bytes and type, plus the five letters.
    EXPECT_EQ(id->identity(), "alice");
    EXPECT_EQ(id->identifier(), 7);
  }
}

// The relay's EAPOL relay in its test world, its authenticator socket
// recording what it is given.
class RelayDataCrossSidecar : public zendrik::testing_sidecar::SidecarFixture {
 protected:
  RelayDataCrossSidecar() : SidecarFixture(zendrik::FdbFlags{true, false, false, false}) { idle_waiters_ = 2; }
  void SetUp() override {
    SidecarFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it must be checked
    // here before the fixture's objects are dereferenced.
    if (HasFatalFailure()) return;
    // These RADIUS values are the ones the test expects in the block, with the user name override
    // in upper case.
    set_service(json{{"PON Network", {"s0.c100.c0"}},
                     {"NNI Network", {"s0.c300.c0"}},
                     {"RADIUS",
                      {{"User Name Override", "calling-station-id"},
                       {"NAS Identifier", "nas-9"},
                       {"NAS Port ID", "port-3"},
                       {"Default NAS Identifier", false}}}});
    zendrik::EapolAuthPort port;
    port.interface = "crossumt";
    port.send = [this](std::span<const uint8_t> f) {
      std::lock_guard lk(sent_mu_);
      // The span only views the sender's buffer, so the bytes are copied, under the lock that the
      // test also takes to read them.
      sent_.emplace_back(f.begin(), f.end());
      return 0;
    };
    sidecar_ = std::make_unique<zendrik::EapolSidecar>(*poll_, *db_, *fdb_, *stats_, "crosseap",
                                                       zendrik::testing_sidecar::kFixHost, std::move(port), clock_);
  }
  void TearDown() override {
    // SetUp may have returned early, hence the null checks. The sidecar is closed and the database
    // stopped before the base class takes down what they were built on.
    if (sidecar_) sidecar_->close();
    if (fdb_) fdb_->stop();
    SidecarFixture::TearDown();
  }

  std::mutex sent_mu_;
  std::vector<rf::Bytes> sent_;
  // Declared after sent_mu_ and sent_, so it is destroyed before them; its send callback uses
  // both.
  std::unique_ptr<zendrik::EapolSidecar> sidecar_;
};

TEST_F(RelayDataCrossSidecar, SubscriberFrameAndReauthenticationReplayParse) {
  const kesta::RelayDataFields want{"CALLING-STATION-ID", false, "nas-9", "port-3", "OLT-Service 0",
                                    zendrik::testing_sidecar::kFixOnu, zendrik::testing_sidecar::kFixOlt};
  auto in = zendrik::Packet::parse(rf::umt(kCrossHost, kCrossOlt, zendrik::testing_sidecar::kFixChannel,
                                           cat(rf::ethernet(kCrossPae, kCrossCpe, {{0x8100, 100}}, 0x888E), kStartEapol)));
  ASSERT_TRUE(in.ok());
  // This frame comes back as the return value and does not pass through port.send, which is why
  // sent_ holds just one frame after the replay.
  auto out = sidecar_->process_client_message(in.value());
  ASSERT_TRUE(out) << "the relay forwards the EAPOL-Start";
  const zendrik::Built built = out->build();
  ASSERT_TRUE(built.ok());

  auto m = kesta::ClientMessage::parse(built.bytes, 1);
  ASSERT_TRUE(m.has_value()) << (m.is_error() ? m.error().message : "none");
  EXPECT_EQ(m->relay_data()->fields(), want);
  EXPECT_EQ(m->ethernet()->src(), zendrik::testing_sidecar::kFixCpe);
  EXPECT_EQ(m->eapol()->packet_type(), static_cast<uint8_t>(kesta::EapolType::EAPOL_START));
  // An EAPOL-Start carries no EAP packet, so the parser must report none rather than an empty one.
  EXPECT_EQ(m->eap(), nullptr);

  // The replay: the stored 20-byte start around a fresh block, two zero
  // bytes behind an EAPOL header of length 0.
  auto entry = fdb_->find_entry(zendrik::testing_sidecar::kFixCpe);
  ASSERT_TRUE(entry);
  // Needs the entry that the forwarded frame above left in the database. The replay has to be in
  // sent_ by the time this returns, as the test does not wait for it.
  ASSERT_TRUE(fdb_->re_auth(*entry));
  rf::Bytes replay;
  {
    std::lock_guard lk(sent_mu_);
    ASSERT_EQ(sent_.size(), 1u);
    replay = sent_.front();
  }
  auto r = kesta::ClientMessage::parse(replay, 2);
  ASSERT_TRUE(r.has_value()) << (r.is_error() ? r.error().message : "none");
  EXPECT_EQ(r->relay_data()->fields(), want);
  // Ethernet, the block and EAPOL. The stored frame's 20 bytes are 14 of Ethernet and 4 of EAPOL
  // plus the two zero bytes, which must not become a layer.
  EXPECT_EQ(r->layers().size(), 3u);
  EXPECT_EQ(r->eapol()->packet_type(), static_cast<uint8_t>(kesta::EapolType::EAPOL_START));
  EXPECT_EQ(r->pack().size() + 2, replay.size()) << "only the padding is not a layer";
}

}  // namespace
}  // namespace relay_data_cross
