#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/dpoe/dpoe_frames.h"
#include "wuro/lib/dpoe/dpoe_mcast.h"

namespace wuro::dpoe {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

TEST(DpoeMcast, RegisterRequestFrame) {
  Bytes rec = build_mcast_req(&MulticastRegister::instance(),
                              {{"action_flags", mcast::REGISTER}, {"mcast_llid", 0x177E}, {"ucast_llid", 2}});
  EXPECT_EQ(rec, (Bytes{0x03, 0x17, 0x7E, 0x00, 0x02}));
  Bytes body = build_dpoe_frame_bytes(opcode::MULTICAST_REGISTER, rec);
  EXPECT_EQ(Bytes(body.begin() + 6, body.end()), (Bytes{0x06, 0x03, 0x17, 0x7E, 0x00, 0x02, 0x00, 0x00}));
  EXPECT_EQ(DpoeMcastActionFlags.find("Deregister"), 2u);
}

TEST(DpoeMcast, ResponseRecordRoundTrips) {
  const Bytes answer = {0x01, 0x17, 0x7E, 0x00, 0x02};  // after opcode 7
  json rsp = build_mcast_rsp(&MulticastResponse::instance(), answer);
  EXPECT_EQ(rsp, (json{{"status_flags", 1}, {"mcast_llid", 0x177E}, {"ucast_llid", 2}}));
  EXPECT_EQ(build_mcast_req(&MulticastResponse::instance(), rsp), answer);
  EXPECT_EQ(build_mcast_rsp(&MulticastResponse::instance(), Bytes{0x00, 0x17, 0x7E, 0x00, 0x02})["status_flags"], 0);
  EXPECT_EQ(DpoeMcastStatusFlagsEnum.find(1), "Success");
}

TEST(DpoeMcast, RefusedInputs) {
  LogCapture cap("WURO");
  EXPECT_TRUE(build_mcast_req(nullptr, json::object()).empty());
  EXPECT_EQ(build_mcast_rsp(nullptr, Bytes{1, 2, 3, 4, 5}), json::object());
  EXPECT_EQ(cap.count_exact(Level::Error, "Multicast object class is not a helper class"), 2u);
  EXPECT_TRUE(build_mcast_req(&MulticastRegister::instance(), {{"mcast_llid", 0x10000}}).empty());
  EXPECT_TRUE(cap.has(Level::Error, "mcast_llid"));
}

}  // namespace
}  // namespace wuro::dpoe
