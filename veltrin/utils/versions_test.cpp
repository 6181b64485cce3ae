#include "veltrin/utils/versions.h"

#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <regex>

namespace veltrin {
namespace {

TEST(ComponentVersions, SortedNamesWithNumericVersions) {
  std::vector<std::string> v = get_component_versions();
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
  const std::regex form(R"([a-z_]+==[0-9]+(\.[0-9]+)+)");
  for (const auto& s : v) EXPECT_TRUE(std::regex_match(s, form)) << s;
  for (const char* name : {"fmt==", "libbson==", "libmongoc==", "libpcap==", "nlohmann_json==", "openssl=="})
    EXPECT_EQ(std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(name, 0) == 0; }), 1)
        << name;
  EXPECT_NE(std::find(v.begin(), v.end(), std::string("openssl==") + OPENSSL_VERSION_STR), v.end());
}

}  // namespace
}  // namespace veltrin
