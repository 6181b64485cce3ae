/*
 * Drives the admission list with real frames: helpers build the bytes, Packet::parse turns them
 * into packets, and the fixture hands them over under fixed limits of three CPEs and 60 seconds.
 * Time is a plain value that each test moves forward by hand, so no clock, socket or thread takes
 * part. The tests run housekeeping themselves where expired CPEs have to leave the list, as the
 * receive thread does before it asks for admission. The last test checks the text written for
 * frames that do not parse.
 */
#include "zendrik/net/admission.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/support/zendrik/relay_frames.h"
#include "zendrik/parser/packet.h"

namespace zendrik {
namespace {

namespace rf = testkit::relay;
using std::chrono::seconds;
using common::logging::Level;

const rf::Mac6 kAdmHost = rf::mac6(0x01, 0xc0);
const rf::Mac6 kAdmOlt{0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x01};

// A failed parse is recorded as a test failure and yields a default Packet. value() is called only
// after ok().
Packet parsed(const rf::Bytes& frame) {
  auto p = Packet::parse(ByteView(frame.data(), frame.size()));
  EXPECT_TRUE(p.ok());
  return p.ok() ? p.value() : Packet();
}

// Type is the DHCP message type: 1 DISCOVER, 2 OFFER, 3 REQUEST. With cookie false the frame goes
// without the DHCP magic cookie.
Packet v4(const rf::Mac6& cpe, uint8_t type, bool cookie = true) {
  return parsed(rf::umt(kAdmHost, kAdmOlt, 1025, rf::dhcpv4_inner(cpe, type, 100, cookie)));
}
Packet v6(const rf::Mac6& cpe, uint8_t type) { return parsed(rf::umt(kAdmHost, kAdmOlt, 1025, rf::dhcpv6_inner(cpe, type))); }
Packet eapol(const rf::Mac6& cpe) { return parsed(rf::umt(kAdmHost, kAdmOlt, 1025, rf::eapol_inner(cpe))); }
Packet pppoe(const rf::Mac6& cpe, uint8_t code) { return parsed(rf::umt(kAdmHost, kAdmOlt, 1025, rf::pppoe_inner(cpe, code))); }

class Admission : public ::testing::Test {
 protected:
  // Runs admit() alone; expired entries stay listed unless the test calls housekeeping first.
  bool admit(const Packet& p, const rf::Mac6& cpe) { return list_.admit(p, rf::mac_str(cpe), 3, seconds(60), now_); }
  AdmissionList list_;
  common::Clock::time_point now_{seconds(1000)};
};

TEST_F(Admission, ThreeNewCpesAreListedAndAFourthIsRefusedUntilOneExpires) {
  common::logging::LogCapture log("Zendrik");
  // The cast to int makes a failure show the index as a number, because a uint8_t would print as a
  // character.
  for (uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(admit(v4(rf::mac6(i), 1), rf::mac6(i))) << int(i);
  EXPECT_FALSE(admit(v4(rf::mac6(4), 1), rf::mac6(4)));
  EXPECT_EQ(log.count_exact(Level::Debug, "UmtRxThread: Not allowing DHCPv4 for cpe: 02:00:00:00:00:04"), 1u);
  EXPECT_EQ(list_.size(), 3u);
  ASSERT_TRUE(list_.entry("02:00:00:00:00:01"));
  EXPECT_EQ(list_.entry("02:00:00:00:00:01")->expire, now_ + seconds(60));
  EXPECT_EQ(list_.entry("02:00:00:00:00:01")->last_protocol, "DHCPv4");

  // Housekeeping at the expiry moment keeps them; just past it they go.
  now_ += seconds(60);
  // The CPEs were listed at 1000 s for 60 s, so they expire at 1060 s. At exactly 1060 s they
  // stay, and at 1060.001 s they go.
  list_.housekeeping(std::nullopt, now_);
  EXPECT_EQ(list_.size(), 3u);
  now_ += std::chrono::milliseconds(1);
  list_.housekeeping(std::nullopt, now_);
  EXPECT_EQ(list_.size(), 0u);
  // The CPE refused above was not remembered in any way that blocks it: with the list empty it
  // enters as a new one.
  EXPECT_TRUE(admit(v4(rf::mac6(4), 1), rf::mac6(4)));
}

TEST_F(Admission, AnAdmittedCpeMayNotDiscoverAgainButItsRequestPasses) {
  const rf::Mac6 cpe = rf::mac6(7);
  ASSERT_TRUE(admit(v4(cpe, 1), cpe));
  EXPECT_FALSE(admit(v4(cpe, 1), cpe)) << "a repeated DISCOVER";
  EXPECT_TRUE(admit(v4(cpe, 3), cpe)) << "REQUEST";
  // The same message type with its cookie passed one line earlier, so the missing cookie alone
  // causes the refusal.
  EXPECT_FALSE(admit(v4(cpe, 3, false), cpe)) << "no magic cookie";
  ASSERT_TRUE(admit(v6(rf::mac6(8), 1), rf::mac6(8)));
  EXPECT_FALSE(admit(v6(rf::mac6(8), 1), rf::mac6(8))) << "a repeated SOLICIT";
  // In DHCPv6 type 1 is SOLICIT and type 3 is REQUEST, so the rule mirrors DHCPv4: the opening
  // message is refused as a repeat, the follow-up passes.
  EXPECT_TRUE(admit(v6(rf::mac6(8), 3), rf::mac6(8))) << "REQUEST";
  // Other protocols of a listed CPE always pass.
  EXPECT_TRUE(admit(pppoe(cpe, 0x09), cpe));
  EXPECT_TRUE(admit(eapol(cpe), cpe));
}

TEST_F(Admission, EapolFirstRenewsTheTimeAndBothDhcpVersionsMerge) {
  common::logging::LogCapture log("Zendrik");
  const rf::Mac6 a = rf::mac6(1), b = rf::mac6(2);
  ASSERT_TRUE(admit(eapol(a), a));
  now_ += seconds(40);
  ASSERT_TRUE(admit(v4(a, 1), a)) << "DISCOVER after EAPOL";
  // EAPOL at 1000 s gave an expiry of 1060 s. The DISCOVER at 1040 s counts the full 60 s again
  // from its own time, which gives 1100 s.
  EXPECT_EQ(list_.entry(rf::mac_str(a))->expire, now_ + seconds(60));
  EXPECT_EQ(list_.entry(rf::mac_str(a))->last_protocol, "DHCPv4");
  EXPECT_TRUE(log.has(Level::Debug, "UmtRxThread: Extending time for cpe: 02:00:00:00:00:01"));
  // Only DHCPv4 is recorded so far, so this SOLICIT is the CPE's first. Recording both versions is
  // what makes the next one a repeat.
  ASSERT_TRUE(admit(v6(a, 1), a)) << "SOLICIT of a DHCPv4 CPE";
  EXPECT_EQ(list_.entry(rf::mac_str(a))->last_protocol, "DHCPv4_AND_DHCPv6");
  EXPECT_FALSE(admit(v6(a, 1), a)) << "merged: a SOLICIT is a repeat";

  // The second CPE takes the two versions in the opposite order and must end with the same merged
  // text.
  ASSERT_TRUE(admit(eapol(b), b));
  ASSERT_TRUE(admit(v6(b, 1), b));
  EXPECT_EQ(list_.entry(rf::mac_str(b))->last_protocol, "DHCPv6");
  EXPECT_EQ(list_.entry(rf::mac_str(b))->expire, now_ + seconds(60));
  ASSERT_TRUE(admit(v4(b, 1), b));
  EXPECT_EQ(list_.entry(rf::mac_str(b))->last_protocol, "DHCPv4_AND_DHCPv6");
}

TEST_F(Admission, TheNetworkDirectionIsAlwaysAdmittedAndUppercaseMacsMatch) {
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(admit(v4(rf::mac6(i), 1), rf::mac6(i)));
  const Packet offer = parsed(rf::umt(kAdmHost, kAdmOlt, 0x8000, rf::dhcpv4_inner(rf::mac6(9), 2)));
  // The list is full with CPEs 1 to 3, yet the OFFER passes because a frame without a CPE is not
  // held to the limits.
  EXPECT_TRUE(list_.admit(offer, std::nullopt, 3, seconds(60), now_));
  EXPECT_TRUE(list_.admit(v4(rf::mac6(1), 3), std::string("02:00:00:00:00:01"), 3, seconds(60), now_));
  EXPECT_FALSE(list_.admit(v4(rf::mac6(1), 1), std::string("02:00:00:00:00:01"), 3, seconds(60), now_));
}

TEST_F(Admission, HousekeepingGivesTheSendingCpeFiveMoreSecondsNearItsEnd) {
  const rf::Mac6 a = rf::mac6(1), b = rf::mac6(2);
  ASSERT_TRUE(admit(v4(a, 1), a));
  ASSERT_TRUE(admit(v4(b, 1), b));
  now_ += seconds(54);  // 6 s left: nothing changes
  list_.housekeeping(rf::mac_str(a), now_);
  EXPECT_EQ(list_.entry(rf::mac_str(a))->expire, now_ + seconds(6));
  now_ += seconds(2);  // 4 s left: 5 more for the sender only
  list_.housekeeping(rf::mac_str(a), now_);
  // The 5 seconds are added to the old expiry, not to the current time: both CPEs expire at 1060
  // s, it is now 1056 s, and the sender moves to 1065 s, 9 s ahead.
  EXPECT_EQ(list_.entry(rf::mac_str(a))->expire, now_ + seconds(9));
  EXPECT_EQ(list_.entry(rf::mac_str(b))->expire, now_ + seconds(4));
  // Now 1061 s: past the expiry of b at 1060 s, but before that of a at 1065 s.
  now_ += seconds(5);
  list_.housekeeping(std::nullopt, now_);
  EXPECT_TRUE(list_.entry(rf::mac_str(a)));
  EXPECT_FALSE(list_.entry(rf::mac_str(b)));
}

TEST(DroppedFrameText, ShowsTheHeadAndTheTail) {
  // Byte i holds the value i, so any piece of the text shows its place in the frame. A frame of n
  // bytes gives 3n - 1 characters, because no blank follows the last pair.
  auto hex_of = [](size_t bytes) {
    std::vector<uint8_t> b(bytes);
    for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(i);
    return hex_pairs(b.data(), b.size());
  };
  EXPECT_EQ(hex_of(3), "00 01 02");
  // 40 bytes: 119 characters; the head is 84, the tail the last 11.
  const std::string h40 = hex_of(40);
  ASSERT_EQ(h40.size(), 119u);
  EXPECT_EQ(dropped_frame_text(h40), "Dropping frame: " + h40.substr(0, 84) + " ... " + h40.substr(108));
  EXPECT_EQ(h40.substr(108), "24 25 26 27");
  // 30 bytes: 89 characters, the tail from 84 on.
  const std::string h30 = hex_of(30);
  // The last 11 characters would start at 78, inside the head. The tail starts at 84 instead, so
  // nothing is shown twice and only "1c 1d" remains.
  EXPECT_EQ(dropped_frame_text(h30), "Dropping frame: " + h30.substr(0, 84) + " ... " + h30.substr(84));
  // 20 bytes: 59 characters, all in the head; the tail from 84 - 59 = 25.
  const std::string h20 = hex_of(20);
  // Here the tail does repeat part of the head, and it starts in the middle of a pair: offset 25
  // is the second digit of byte 8.
  EXPECT_EQ(dropped_frame_text(h20), "Dropping frame: " + h20 + " ... " + h20.substr(25));
  EXPECT_EQ(dropped_frame_text(""), "Dropping frame:  ... ");
}

}  // namespace
}  // namespace zendrik
