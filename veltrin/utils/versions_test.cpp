#include "veltrin/utils/versions.h"

#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <algorithm>

namespace veltrin {
namespace {

TEST(ComponentVersions, SortedNamesWithNumericVersions) {
  std::vector<std::string> v = get_component_versions();
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
  for (const auto& s : v) {
    size_t eq = s.find("==");
    ASSERT_NE(eq, std::string::npos) << s;
    std::string version = s.substr(eq + 2);
    EXPECT_FALSE(version.empty()) << s;
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << s;
    EXPECT_NE(version.find('.'), std::string::npos) << s;
  }
  for (const char* name : {"fmt==", "libbson==", "libmongoc==", "libpcap==", "nlohmann_json==", "openssl=="})
    EXPECT_EQ(std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(name, 0) == 0; }), 1)
        << name;
  EXPECT_NE(std::find(v.begin(), v.end(), std::string("openssl==") + OPENSSL_VERSION_STR), v.end());
}

}  // namespace
}  // namespace veltrin
