#include "testing/emulator/paxu_cli.h"

#include <gtest/gtest.h>
#include "testing/emulator/wire_bytes.h"

namespace testkit::emu::paxu::cli {
namespace {

using wire::operator+;


Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A data stream towards the OLT: type 0x5D, instance 0x10, u32 0, u16 length, text.
Bytes typed(const std::string& s) {
  return Bytes{0x5D, 0x10, 0, 0, 0, 0, static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())} + text(s) +
         Bytes{0, 0};
}

// The texts of the answers, each checked to be a data stream from the OLT
// whose length matches and which ends with the end marker.
std::vector<std::string> texts(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    EXPECT_GE(f.size(), 10u);
    if (f.size() < 10) continue;
    EXPECT_EQ(to_hex(Bytes(f.begin(), f.begin() + 6)), "5d 01 00 00 00 00");
    const size_t len = (size_t{f[6]} << 8) | f[7];
    EXPECT_EQ(f.size(), 8 + len + 2);
    out.emplace_back(f.begin() + 8, f.begin() + 8 + static_cast<long>(std::min(len, f.size() - 8)));
  }
  return out;
}

class EmuCli : public ::testing::Test {
 protected:
  EmuCli() : emu_(Options{"", "unused0"}) { olt_ = &PaxuPersonality::attach(emu_.add_device("02:00:00:00:0a:01")); }
  Emulator emu_;
  PaxuPersonality* olt_ = nullptr;
};

TEST_F(EmuCli, DocumentedFrameLayout) {
  auto cli = PaxuCli::attach(*olt_);
  cli->set_command("show", {"a\tb"});
  // Golden: "show\n" typed, echo, one coloured line, the prompt with its NUL.
  auto got = cli->handle(from_hex("5d 10 00 00 00 00 00 05 73 68 6f 77 0a 00 00"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(to_hex(got[0]), "5d 01 00 00 00 00 00 06 73 68 6f 77 0d 0a 00 00");
  EXPECT_EQ(to_hex(got[1]), "5d 01 00 00 00 00 00 10 1b 5b 31 3b 33 32 6d 61 09 62 1b 5b 30 6d 0d 0a 00 00");
  EXPECT_EQ(to_hex(got[2]), "5d 01 00 00 00 00 00 0d 4f 72 56 69 4b 20 75 6c 6f 73 3e 20 00 00 00");
  EXPECT_EQ(cli->typed(), std::vector<std::string>{"show"});
}

TEST_F(EmuCli, LinesPromptAndSplitting) {
  PaxuCliOptions o;
  o.colour = false;
  o.nul_after_prompt = false;
  o.max_text = 4;
  o.commands["ver"] = {"R4.1.0", "ok"};
  auto cli = PaxuCli::attach(*olt_, o);
  // A command typed in two pieces is answered once its newline arrives.
  EXPECT_TRUE(cli->handle(typed("v")).empty());
  auto got = texts(cli->handle(typed("er\r\n")));
  std::string all;
  for (const auto& t : got) {
    EXPECT_LE(t.size(), 4u);
    all += t;
  }
  EXPECT_EQ(all, "ver\r\nR4.1.0\r\nok\r\nOrViK ulos> ");
  EXPECT_EQ(texts(cli->handle(typed("\n"))), (std::vector<std::string>{"\r\n", "OrVi", "K ul", "os> "}));
  EXPECT_EQ(texts(cli->handle(typed("nope\n"))).at(2), "Unkn");
  EXPECT_EQ(cli->typed(), (std::vector<std::string>{"ver", "", "nope"}));
}

TEST_F(EmuCli, AnswersOnlyWhileEnabled) {
  PaxuCliOptions o;
  o.enabled = false;
  auto cli = PaxuCli::attach(*olt_, o);
  EXPECT_EQ(cli->state(), kDisabled);
  EXPECT_EQ(to_hex(*olt_->get(PaxuAttrKey{paxu::obj::kDevice, 0, 0xDE, 0x0028})), "01 02");
  EXPECT_TRUE(cli->handle(typed("show\n")).empty());
  EXPECT_EQ(cli->ignored(), 1u);
  // Enabled through the store, as a Set of "Remote CLI State" does.
  olt_->set(PaxuAttrKey{paxu::obj::kDevice, 0, 0xDE, 0x0028}, Bytes{0x01, 0x01});
  EXPECT_EQ(texts(cli->handle(typed("\n"))).size(), 2u);
  // Malformed: wrong instance, length beyond the body, too short.
  for (const char* bad : {"5d 01 00 00 00 00 00 01 0a", "5d 10 00 00 00 00 00 09 0a", "5d 10 00"})
    EXPECT_TRUE(cli->handle(from_hex(bad)).empty()) << bad;
  EXPECT_EQ(cli->ignored(), 4u);
  EXPECT_EQ(cli->typed(), std::vector<std::string>{""});
}

TEST_F(EmuCli, StoreStateSurvivesAttach) {
  olt_->set(PaxuAttrKey{paxu::obj::kDevice, 0, 0xDE, 0x0028}, Bytes{0x01, 0x02});
  auto cli = PaxuCli::attach(*olt_);  // enabled by default, but the store already says Disabled
  EXPECT_EQ(cli->state(), kDisabled);
}

}  // namespace
}  // namespace testkit::emu::paxu::cli
