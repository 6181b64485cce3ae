// The emulator's PON port leaves, written by hand, against the library's
// dictionary, written by hand too: a slip on either side shows here. The
// library is only consulted, never used to build what the emulator sends.

#include <gtest/gtest.h>

#include <string>

#include "testing/emulator/olt_pon_port_model.h"
#include "wuro/lib/paxu/paxu_lookup.h"

namespace testkit::emu {
namespace {

TEST(PonPortLeafTable, AgreesWithTheLibraryDictionary) {
  const wuro::paxu::PaxuLookup lookup;
  for (const auto& row : pon_port_leaf_table()) {
    const std::string what = std::string(row.branch_name) + " / " + row.name;
    EXPECT_EQ(lookup.get_branch_id(row.branch_name), row.branch) << what;
    EXPECT_EQ(lookup.get_attribute_id(row.branch_name, row.name), row.leaf) << what;
    // Counters are the dictionary's statistics, apart from PON FEC Seconds.
    if (row.leaf != pon_leaf::kPonFecSeconds) {
      EXPECT_EQ(lookup.is_attribute_stat(row.branch_name, row.name), row.counter) << what;
    }
  }
}

}  // namespace
}  // namespace testkit::emu
