// The control socket's requests, its refusals, and the simulator's record
// encoder that the reads go through.

#include "testing/router_sim/sim_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/router_sim/router_sim.h"

namespace router_sim {
namespace {

using dravel::platform::RecValue;
using nlohmann::ordered_json;

// Members are destroyed in reverse order, so control_ must stay last: its thread stops while the
// simulator it calls still exists. The clock comes first because sim_ is built on it.
class SimControlTest : public ::testing::Test {
 protected:
  // Goes through the real socket, so the client, the framing and the server thread are tested
  // together with handle.
  ordered_json ask(const ordered_json& req) { return control_request(control_.socket_path(), req); }

  common::ManualClock clock_;
  RouterSim sim_{clock_};
  SimControl control_{sim_, control_socket_path(sim_.dir())};
};

TEST_F(SimControlTest, RefusesMalformedRequests) {
  const ordered_json cases[] = {
      {{"op", "nothing"}},
      {{"op", "cfg"}, {"event", "replace"}},
      {{"op", "cfg"}, {"event", "set"}, {"fields", {"a", nullptr, nullptr}}},
      {{"op", "cfg"}, {"event", "set"}, {"fields", {"a", 3, nullptr, nullptr}}},
      {{"op", "standby"}},
      {{"op", "traces"}, {"buffer", "no/such"}},
  };
  for (const auto& c : cases) {
    // The default of true makes an answer that lacks "ok" fail the test as well.
    const auto a = ask(c);
    EXPECT_FALSE(a.value("ok", true)) << c.dump();
    EXPECT_TRUE(a.contains("error")) << c.dump();
  }
}

TEST_F(SimControlTest, WithoutDravelNothingIsDelivered) {
  // No registration yet: the commit reaches nobody, the read has no function.
  const auto set = ask({{"op", "cfg"}, {"event", "set"}, {"fields", {"x", nullptr, nullptr, nullptr}}});
  EXPECT_FALSE(set.value("ok", true));
  EXPECT_FALSE(set.value("delivered", true));
  EXPECT_FALSE(ask({{"op", "show"}}).value("ok", true));
  EXPECT_FALSE(ask({{"op", "standby"}, {"state", 2}}).value("ok", true));
  // "ok" is false here because no event manager has the main loop's name yet.
  EXPECT_FALSE(ask({{"op", "stop"}}).value("ok", true));
}

// Raw socket: text that is not JSON, and a line past the limit, each get an
// answer and leave the server serving.
TEST_F(SimControlTest, BadLinesAreAnsweredAndServingGoesOn) {
  // Sends bytes as they are, without the newline and JSON that control_request would add, and
  // returns what the server wrote until it closed.
  auto raw = [&](const std::string& text) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, control_.socket_path().c_str(), control_.socket_path().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      // Not a test failure: once a line passes the limit the server answers and closes, so the
      // rest cannot be sent, yet the answer can still be read.
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  };
  EXPECT_NE(raw("not json\n").find("\"ok\":false"), std::string::npos);
  // 200 * 1024 is 204800 bytes without a newline, well past the server's 65536, so read_line gives
  // up and the answer is the one for a missing request.
  EXPECT_NE(raw(std::string(200 * 1024, 'x')).find("no request"), std::string::npos);
  EXPECT_TRUE(ask({{"op", "traces"}, {"buffer", "nothing"}}).contains("error")) << "still serving";
}

// Each ask opens its own connection, and the server takes them in turn from the listen queue. Four
// threads with ten requests each must give 40 answers; a lost one lowers the count.
TEST_F(SimControlTest, ClientsAtOnceAreEachAnswered) {
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      for (int k = 0; k < 10; ++k)
        if (ask({{"op", "nothing"}}).contains("error")) ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 40);
}

// Two different failures: the first path is short enough but connect fails, while the second, 200
// characters long, is refused before a socket is opened.
TEST(SimControlClient, UnreachableSocket) {
  const auto a = control_request("/nonexistent-dir-for-control/control.sock", {{"op", "show"}});
  EXPECT_FALSE(a.value("ok", true));
  EXPECT_FALSE(control_request(std::string(200, 'a'), {{"op", "show"}}).value("ok", true)) << "path too long";
}

// Registers two record formats with the simulator directly, without dravel, so that rec_encode can
// be tested alone. The first has six text fields, the second fourteen fields of mixed types.
class SimRecEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& o = sim_.opdata_sim();
    ASSERT_EQ(o.record_register("dravel_stats_internal_info", "$2=ssssss", "l"), 0);
    ASSERT_EQ(o.record_register("dravel_sfp_info", "$3=DDDDDsDssDHHHH", "l"), 0);
  }
  // Six equal texts, one for each "s" of the first format, make a value of the right shape.
  static RecValue stats(const char* t = "x") { return RecValue::rec(std::vector<RecValue>(6, RecValue::s(t))); }

  common::ManualClock clock_;
  RouterSim sim_{clock_};
};

// The registered format gives only the field types, so the names expected in the JSON must come
// from the encoder. The fourteen numbers in the last case match the second format's length, which
// leaves the types as the only reason to refuse.
TEST_F(SimRecEncode, NamesFieldsInOrderAndChecksShapes) {
  std::vector<unsigned char> out;
  ASSERT_EQ(sim_.opdata_sim().rec_encode("dravel_stats_internal_info", stats("NA"), out), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()),
            R"({"dravel_stats_internal_info":{"CPUPercentage":"NA","MemoryUsage":"NA","NetIo":"NA","BlockIo":"NA",)"
            R"("MemPercentage":"NA","PIDs":"NA"}})");
  struct Case {
    const char* record;
    RecValue value;
    int status;
  } cases[] = {
      {"no_such_record", stats(), dravel::platform::kNotFound},
      {"dravel_stats_internal_info", RecValue::rec(std::vector<RecValue>(5, RecValue::s(""))),
       dravel::platform::kInvalidArgument},  // a field short
      {"dravel_stats_internal_info", RecValue::rec(std::vector<RecValue>(6, RecValue::d(1))),
       dravel::platform::kInvalidArgument},  // numbers for texts
      {"dravel_stats_internal_info", RecValue::arr({}), dravel::platform::kInvalidArgument},
      {"dravel_sfp_info", RecValue::rec(std::vector<RecValue>(14, RecValue::d(0))),
       dravel::platform::kInvalidArgument},  // 32-bit numbers where texts and 64-bit numbers belong
  };
  for (const auto& c : cases) {
    // Cleared each time so that the check below proves that a refused value leaves no partial
    // output.
    out.clear();
    EXPECT_EQ(sim_.opdata_sim().rec_encode(c.record, c.value, out), c.status) << c.record;
    EXPECT_TRUE(out.empty());
  }
}

// Registering the broken format succeeds; the error appears only on encoding, and even for a
// different record whose own format is good.
TEST_F(SimRecEncode, RefusesABrokenFormat) {
  ASSERT_EQ(sim_.opdata_sim().record_register("dravel_details", "$4=$1.a($9", "l"), 0);
  std::vector<unsigned char> out;
  EXPECT_EQ(sim_.opdata_sim().rec_encode("dravel_stats_internal_info", stats(), out),
            dravel::platform::kInvalidArgument);
}

}  // namespace
}  // namespace router_sim
