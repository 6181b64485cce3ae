/*
 * Pins down which table forms yield instance numbers and which void the whole result, first on
 * parsed JSON text and then on read results. The tables run through the JSON overload directly;
 * the second test covers the states of a read.
 */
#include "wuro/wuro3/table_instances.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace wuro {
namespace {

using json = nlohmann::ordered_json;
using Ids = std::vector<std::uint32_t>;

TEST(TableInstances, NumbersAndReferencesGiveInstancesAnythingElseNone) {
  struct Case {
    const char* table;
    std::optional<Ids> ids;
  };
  // 4294967295 is the largest 32-bit number and passes, one more is refused. In [1, "two"] the
  // valid 1 is dropped along with the bad entry.
  const Case cases[] = {
      {R"([1, 2, 7])", Ids{1, 2, 7}},
      {R"([{"leaf": "Traffic Profile", "value": 3}, 4])", Ids{3, 4}},
      {R"(5)", Ids{5}},
      {R"({"leaf": "Traffic Control", "value": 9})", Ids{9}},
      {R"(null)", Ids{}},
      {R"([null])", Ids{}},
      {R"([4294967295])", Ids{0xFFFFFFFFu}},
      {R"([4294967296])", std::nullopt},
      {R"([-1])", std::nullopt},
      {R"([1, "two"])", std::nullopt},
      {R"([{"leaf": "Traffic Profile"}])", std::nullopt},
      {R"([1.5])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(table_instances(json::parse(c.table)), c.ids) << c.table;
}

// An empty list and nullopt must stay distinct, since only the first says the table holds nothing.
TEST(TableInstances, AReadTellsAnEmptyTableFromNoAnswer) {
  EXPECT_EQ(table_instances(common::ReadResult::empty()), Ids{});
  EXPECT_EQ(table_instances(common::ReadResult::no_answer()), std::nullopt);
  EXPECT_EQ(table_instances(common::ReadResult::of(json::parse("[2, 3]"))), (Ids{2, 3}));
}

}  // namespace
}  // namespace wuro
