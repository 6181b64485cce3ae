#include "wuro/lib/paxu/paxu_dump_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/wuro/lib/paxu/paxu_testing.h"
#include "testing/support/wuro/lib/test_values.h"
#include "wuro/lib/frame_dump.h"
#include "wuro/lib/paxu/paxu_messages.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;
using test_values::cat;
using test_values::dumped_bytes;

// Security branch: Transmit Key is secret, TX Secure Channel ID is not.
constexpr std::uint8_t kMaskSecurity = 0x5E;
const Bytes kMaskKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

Bytes paxu_frame(std::uint8_t op, const Bytes& body, bool tagged = false) {
  Bytes f = {0x02, 0, 0, 0, 0x01, 0x01, 0x02, 0, 0, 0, 0, 0x99};
  if (tagged) f.insert(f.end(), {0x81, 0x00, 0x00, 0x64});
  f.insert(f.end(), {0xA8, 0xC8, 0x03, 0x00, 0x50, 0xFE, 0x2A, 0xEA, 0x15, op});
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Bytes vc(std::uint8_t branch, std::uint16_t leaf, const Bytes& value) {
  Bytes v = {branch, static_cast<std::uint8_t>(leaf >> 8), static_cast<std::uint8_t>(leaf),
             static_cast<std::uint8_t>(value.size() == 128 ? 0 : value.size())};
  v.insert(v.end(), value.begin(), value.end());
  return v;
}

Bytes key_record() {
  Bytes r = {0x01};
  r.insert(r.end(), kMaskKey.begin(), kMaskKey.end());
  r.insert(r.end(), {0, 0, 0, 5});
  return r;
}

bool has_run(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(PaxuDumpMask, SecretValuesAreBlankedAndEverythingElseKept) {
  const Bytes oc = {0x0C, 0x0E, 0xCA, 0x04, 0, 0, 0, 1};
  const Bytes sci = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes long_piece(128, 0x5A);
  struct Case {
    const char* what;
    Bytes frame;
    bool key_shown;
  };
  const std::vector<Case> cases = {
      {"set", paxu_frame(0x03, cat({oc, vc(kMaskSecurity, 0x0002, key_record()), vc(kMaskSecurity, 0x0005, sci)})),
       false},
      {"set to the saved store, VLAN-tagged",
       paxu_frame(0x43, cat({oc, vc(kMaskSecurity, 0x0002, key_record()), vc(kMaskSecurity, 0x0005, sci)}), true),
       false},
      {"get answer after a response code",
       paxu_frame(0x02, cat({oc, Bytes{kMaskSecurity, 0x00, 0x04, 0x86}, vc(kMaskSecurity, 0x0002, key_record()),
                             vc(kMaskSecurity, 0x0005, sci)})),
       false},
      {"another OUI", [&] {
         Bytes f = paxu_frame(0x03, cat({oc, vc(kMaskSecurity, 0x0002, key_record()), vc(kMaskSecurity, 0x0005, sci)}));
         f[18] = 0x00;
         return f;
       }(),
       true},
  };
  for (const auto& c : cases) {
    Bytes f = c.frame;
    mask_paxu_secrets(f);
    ASSERT_EQ(f.size(), c.frame.size()) << c.what;
    EXPECT_EQ(has_run(f, kMaskKey), c.key_shown) << c.what;
    EXPECT_TRUE(has_run(f, sci)) << c.what << ": a value that is not secret stays";
    EXPECT_TRUE(has_run(f, oc)) << c.what;
    if (!c.key_shown) {
      EXPECT_TRUE(has_run(f, Bytes(key_record().size(), '*'))) << c.what;
    }
  }

  // A continuation piece is blanked whole, and so is a value the frame cuts
  // short, without reading past the end.
  Bytes cont = paxu_frame(0x03, cat({oc, vc(kMaskSecurity, 0x8002, long_piece), vc(kMaskSecurity, 0x0002, key_record())}));
  mask_paxu_secrets(cont);
  EXPECT_FALSE(has_run(cont, Bytes(8, 0x5A)));
  EXPECT_FALSE(has_run(cont, kMaskKey));
  Bytes cut = paxu_frame(0x03, cat({oc, vc(kMaskSecurity, 0x0002, key_record())}));
  cut.resize(cut.size() - 10);
  mask_paxu_secrets(cut);
  EXPECT_FALSE(has_run(cut, Bytes(kMaskKey.begin(), kMaskKey.begin() + 6)));

  // A Get request names attributes and carries no values.
  const Bytes get = paxu_frame(0x01, cat({oc, Bytes{kMaskSecurity, 0x00, 0x02, kMaskSecurity, 0x00, 0x05}}));
  Bytes same = get;
  mask_paxu_secrets(same);
  EXPECT_EQ(same, get);
}

// The verbose dump of a key write, through the request path a caller uses.
TEST(PaxuDumpMask, VerboseDumpOfAKeyWriteShowsNoKey) {
  common::ManualClock clock;
  clock.set_auto_advance(true);
  auto src = std::make_shared<QueueSource>(clock);
  PaxuMessagesOptions o;
  o.interface = "lo";
  o.olt_mac = "02:00:00:00:01:01";
  o.global_sniffer = src;
  o.clock = &clock;
  o.verbose = 1;
  std::vector<Bytes> sent;
  o.transmit = [&](ByteView f) {
    sent.emplace_back(f.begin(), f.end());
    return true;
  };
  Paxu_Messages msgs(std::move(o));
  testing::internal::CaptureStdout();
  const json value = {{"Key Select", 1}, {"Key Value", json::binary(std::vector<std::uint8_t>(kMaskKey.begin(), kMaskKey.end()))}, {"First Packet Num", 5}};
  msgs.set_attribute("Security", "Transmit Key", value, "ETH Channel", 1, PaxuStore::ram, std::chrono::milliseconds(10));
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has_run(sent[0], kMaskKey)) << "the wire carries the key";
  EXPECT_NE(console.find("TX ----->"), std::string::npos);
  const Bytes shown = dumped_bytes(console);
  EXPECT_GE(shown.size(), sent[0].size()) << console;
  EXPECT_FALSE(has_run(shown, Bytes(kMaskKey.begin(), kMaskKey.begin() + 4))) << console;
  EXPECT_FALSE(has_run(shown, Bytes(kMaskKey.end() - 4, kMaskKey.end()))) << console;
  EXPECT_TRUE(has_run(shown, Bytes(sent[0].begin(), sent[0].begin() + 22))) << "the header is shown as sent";
  EXPECT_FALSE(has_run(masked_for_dump(sent[0]), kMaskKey));
}

}  // namespace
}  // namespace wuro::paxu
