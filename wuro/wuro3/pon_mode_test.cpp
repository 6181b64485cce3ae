#include "wuro/wuro3/pon_mode.h"

#include <gtest/gtest.h>

#include "wuro/lib/paxu/paxu_enums.h"

namespace wuro {
namespace {

TEST(PonMode, TextsAndCodesAtTheEdges) {
  struct Case {
    PonMode mode;
    const char* text;
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {PonMode::EPON, "EPON", 1},
      {PonMode::GPON, "GPON", 2},
      {PonMode::Unknown, "Unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pon_mode_text(c.mode), c.text);
    EXPECT_EQ(pon_mode_code(c.mode), c.code) << c.text;
    if (c.code) {
      EXPECT_EQ(pon_mode_from_code(*c.code), c.mode) << c.text;
      EXPECT_EQ(pon_mode_from_text(c.text), c.mode);
      // The dictionary names the code with the same text.
      EXPECT_EQ(paxu::PaxuPonModeEnum.find(*c.code).value_or(""), c.text);
    }
  }
  // Only the exact texts name a mode; a code without a mode is Unknown.
  for (const char* text : {"Unknown", "epon", "GPON ", "", "XPON"}) EXPECT_FALSE(pon_mode_from_text(text)) << text;
  for (std::uint32_t code : {0u, 3u, 0xFFu}) EXPECT_EQ(pon_mode_from_code(code), PonMode::Unknown) << code;
}

}  // namespace
}  // namespace wuro
