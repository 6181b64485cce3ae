// The choice of the active server from the new list and the stored state,
// with its log lines, and the carry-over of each server's state.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kesta/radius/radius_server_selection.h"
#include "kesta/radius/radius_server_session.h"
#include "testing/support/kesta/client_fakes.h"

namespace kesta {
namespace {

using common::logging::Level;
using json = nlohmann::ordered_json;
namespace tk = testkit::kesta;

// The code under test puts the prefix directly before each message, so the closing colon and space
// belong to it.
const std::string kSelPrefix = "Authenticator 02:aa:bb:cc:dd:ee: RadiusConfigMonitor: ";

// The status is passed through unchanged, which lets a case use lower case.
json srv(const std::string& ip, int priority, const std::string& status, int port = 1812) {
  return json{{"IP Address", ip}, {"Port", port}, {"Priority", priority}, {"Status", status}};
}

// Without an active index the field is a JSON null, which the selection does not read as an
// integer and so treats as no previous choice.
json state(json servers, std::optional<int> active) {
  return json{{"Servers", std::move(servers)}, {"Active Server", active ? json(*active) : json(nullptr)}};
}

// want is dereferenced in the loop below, so each case must expect an index; the empty list has
// its own test.
struct SelectionCase {
  const char* name;
  json list;
  json stored;
  std::optional<size_t> want;
  Level level;  // of the "Next" line
  std::string line;  // one line that must appear (prefix added), empty: none
};

// Each case gives a new list and a stored state, and expects an index, the level of the "Next"
// line and, where set, one more line. The level is Notice when the index or the key differs from
// the stored choice, otherwise Debug.
TEST(ServerSelectionTest, ChoosesByStatusPriorityAndPosition) {
  // Index 1 wins on priority. The list serves as the new list in the first two cases and as the
  // stored one where the active server stays or the order changes.
  const json two_up = json::array({srv("10.0.0.1", 2, "UP"), srv("10.0.0.2", 1, "UP")});
  const std::vector<SelectionCase> cases = {
      {"both up, priorities 2 and 1", two_up, state(json::array(), std::nullopt), 1, Level::Notice,
       "Setting new active server to [1] -> 10.0.0.2:1812"},
      {"active stays when nothing better", two_up, state(two_up, 1), 1, Level::Debug, ""},
      {"equal priority: the earlier", json::array({srv("10.0.0.1", 1, "UP"), srv("10.0.0.2", 1, "UP")}),
       state(json::array(), std::nullopt), 0, Level::Notice, ""},
      {"an earlier server of equal priority back up takes over",
       json::array({srv("10.0.0.1", 1, "up"), srv("10.0.0.2", 1, "UP")}),
       state(json::array({srv("10.0.0.1", 1, "DOWN"), srv("10.0.0.2", 1, "UP")}), 1), 0, Level::Notice,
       "Up Check: Server at index 0 is higher priority (1) or listed earlier than previous selection at 1/(1)"},
      {"active down: the up one", json::array({srv("10.0.0.1", 2, "UP"), srv("10.0.0.2", 1, "DOWN")}),
       state(json::array({srv("10.0.0.1", 2, "UP"), srv("10.0.0.2", 1, "DOWN")}), 1), 0, Level::Notice, ""},
      {"all down: lowest priority number", json::array({srv("10.0.0.1", 3, "DOWN"), srv("10.0.0.2", 2, "DOWN"),
                                                        srv("10.0.0.3", 2, "DOWN")}),
       state(json::array(), std::nullopt), 1, Level::Notice,
       "Down Check: Server at index 1 is higher priority (2) or listed earlier than previous selection at 0/(3)"},
      {"active removed", json::array({srv("10.0.0.1", 2, "UP")}),
       state(json::array({srv("10.0.0.1", 2, "UP"), srv("10.0.0.9", 1, "UP")}), 1), 0, Level::Notice,
       "Previous active server 10.0.0.9/1812 is no longer configured, clearing previous index 1"},
      {"reordered: same key, new index", json::array({srv("10.0.0.2", 1, "UP"), srv("10.0.0.1", 2, "UP")}),
       state(two_up, 1), 0, Level::Notice, "Selecting active server: Prev -> Index: 1, Key: 10.0.0.2:1812"},
      {"upper-case IPv6 matches the stored entry", json::array({srv("FD00::A", 1, "UP"), srv("fd00::b", 1, "UP")}),
       state(json::array({srv("fd00::b", 1, "UP"), srv("fd00::a", 1, "UP")}), 1), 0, Level::Notice,
       "Selecting active server: Prev -> Index: 1, Key: fd00::a:1812"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the lines of earlier cases out of the counts.
    tk::CapturedAuthLog log;
    EXPECT_EQ(select_active_server(c.list, c.stored, kSelPrefix), c.want);
    // The expected key text is built from the expected index, so the upper-case address case also
    // checks that the key is canonical.
    const ServerKey next = server_key_at(c.list, c.want);
    EXPECT_EQ(log.capture.count_exact(c.level, kSelPrefix + "Selecting active server: Next -> Index: " +
                                                   std::to_string(*c.want) + ", Key: " + next.text()),
              1u);
    if (!c.line.empty()) {
      // The check lines are logged at Info and the others at Notice. The sum must be 1, so the
      // line appears at one of the two levels and only once.
      EXPECT_EQ(log.capture.count(Level::Notice, kSelPrefix + c.line) + log.capture.count(Level::Info, kSelPrefix + c.line),
                1u)
          << c.line;
    }
  }
}

TEST(ServerSelectionTest, EmptyListHasNoActiveServer) {
  tk::CapturedAuthLog log;
  // The stored state names a valid active server, which shows that an empty list is settled before
  // the state is read.
  EXPECT_EQ(select_active_server(json::array(), state(json::array({srv("10.0.0.1", 1, "UP")}), 0), kSelPrefix),
            std::nullopt);
  EXPECT_EQ(log.capture.count_exact(Level::Debug, kSelPrefix + "Select Active Server: No Servers configured"), 1u);
  EXPECT_EQ(server_key_at(json::array(), std::nullopt), kNoServerKey);
}

TEST(ServerSelectionTest, CarryOverKeepsStatusAndCountersOfTheSameServer) {
  // The second server uses port 1645, and its stored entry stands first in the old list, so the
  // match must come from the key and not from the position.
  json now = json::array({srv("10.0.0.1", 1, "UP"), srv("10.0.0.2", 2, "UP", 1645)});
  for (auto& e : now) {
    // An empty time is what lets the carry-over fill in the current one.
    e["Last State Change"] = "";
    e["Total Auth Complete"] = 0;
  }
  json stored = json::array({json{{"IP Address", "10.0.0.2"}, {"Port", 1645}, {"Status", "DOWN"},
                                  {"Last State Change", "2026-01-01 00:00:00"}, {"Total Auth Complete", 41},
                                  {"Current Auth Timeout", 3}},
                             json{{"IP Address", "10.0.0.1"}, {"Port", 1813}, {"Status", "DOWN"}}});
  carry_over_server_state(now, stored, std::string("2026-12-17 07:00:00"));
  EXPECT_EQ(now[1]["Status"], "DOWN");
  // The carried time is not empty, so the time passed in does not replace it.
  EXPECT_EQ(now[1]["Last State Change"], "2026-01-01 00:00:00");
  EXPECT_EQ(now[1]["Total Auth Complete"], 41);
  EXPECT_EQ(now[1]["Current Auth Timeout"], 3);
  EXPECT_EQ(now[1]["Revive Num"], 0);
  // Another port is another server.
  EXPECT_EQ(now[0]["Status"], "UP");
  EXPECT_EQ(now[0]["Last State Change"], "2026-12-17 07:00:00");
  EXPECT_EQ(now[0]["Total Auth Complete"], 0);
}

}  // namespace
}  // namespace kesta
