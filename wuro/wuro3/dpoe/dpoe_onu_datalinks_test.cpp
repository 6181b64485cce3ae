#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/options.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

// An ONU with only its base link and no OLT: what is refused here is
// refused before anything could be sent.
std::shared_ptr<DpoeOnu> onu_with_base(const std::string& mac) {
  auto onu = DpoeOnu::create(mac, std::make_shared<Options>());
  std::string digits;
  for (char c : mac)
    if (c != ':') digits += c;
  EXPECT_TRUE(onu->addLink(std::make_shared<DpoeLink>(1, nullptr, onu, nullptr, digits, 1, link_type::Both)));
  return onu;
}

// Link MACs keep the ONU's first 36 bits: an offset that would carry out of
// the last 12 is refused, one that just fits is not.
TEST(DpoeDataLinks, OffsetsBeyondTwelveBitsAreRefused) {
  struct Case {
    const char* mac;
    int links;
    bool refused;
  };
  for (const Case c : {Case{"00:11:22:33:4f:ff", 1, true}, Case{"00:11:22:33:4f:fe", 2, true},
                       Case{"00:11:22:33:4f:fe", 1, false}, Case{"00:11:22:33:40:50", 8, false}}) {
    SCOPED_TRACE(std::string(c.mac) + " + " + std::to_string(c.links));
    auto onu = onu_with_base(c.mac);
    LogCapture cap("WURO");
    EXPECT_FALSE(onu->addDataLinks(c.links));
    EXPECT_EQ(cap.has(Level::Error, "carry beyond the last 12 bits of the ONU MAC - not supported"), c.refused);
    // Without an OLT the attempts that pass the check stop at the transport.
    EXPECT_EQ(cap.has(Level::Info, "Adding data links"), !c.refused);
    onu->cleanup();
  }
}

TEST(DpoeDataLinks, RemovalRefusals) {
  auto onu = onu_with_base("00:11:22:33:44:50");
  LogCapture cap("WURO");
  EXPECT_FALSE(onu->removeDataLink());
  EXPECT_TRUE(cap.has(Level::Error, "Primary link cannot be deleted"));
  EXPECT_FALSE(onu->removeDataLinkById(1));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to remove Mgmt Link ID: 0x1 from the OLT"));
  EXPECT_FALSE(onu->removeDataLinkById(7));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to remove unknown Link ID: 0x7 from the OLT"));
  EXPECT_EQ(onu->getDpoeLinks().size(), 1u);
  onu->cleanup();
}

}  // namespace
}  // namespace wuro
