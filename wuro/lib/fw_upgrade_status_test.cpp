/*
 * Checks the duration, code and exception texts, the exception record and MailboxQueue over real
 * pipes. The queue tests put records at one end, take the newest at the other and compare fields.
 * They go from one thread to a forked process and then to two racing threads, since the queue has
 * to keep whole records and the newest one in each setting.
 */
#include "wuro/lib/fw_upgrade_status.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace wuro {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using json = nlohmann::ordered_json;

TEST(UpgradeDurationText, FormatsHoursMinutesSecondsAndMicroseconds) {
  // 65'250'000 microseconds are 65 s and 250'000 us, hence 0:01:05.250000. 25 h 59 min 59 s stays
  // 25:59:59 because hours do not roll over into days.
  struct Case {
    microseconds in;
    const char* want;
  } cases[] = {
      {microseconds(0), "0:00:00"},
      {seconds(3), "0:00:03"},
      {microseconds(65'250'000), "0:01:05.250000"},
      {microseconds(1), "0:00:00.000001"},
      {seconds(3600 * 25 + 59 * 60 + 59), "25:59:59"},
      {microseconds(-5), "0:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade_duration_text(c.in), c.want) << c.in.count();
}

TEST(FxCodeText, NamesUnknownCodes) {
  EXPECT_EQ(fx_code_text("Success", 0), "Success (0)");
  EXPECT_EQ(fx_code_text("", 7), "Unknown (7)");
  EXPECT_EQ(fx_code_text("", -1), "Unknown (-1)");
}

TEST(ExceptionRecord, HasTheFixedShapeAndNoPid) {
  const std::string text = upgrade_exception_text(UNEXPECTED_TERMINATION);
  EXPECT_EQ(text, "FwUpgradeError (Unexpected Process Termination)");
  json r = make_exception_record(1, "/tmp/img.bin", text, "");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // ordered_json iterates in insertion order, so this comparison pins the order of the keys as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"Bank", "Current Window", "File", "FX Code", "Negotiated Window",
                                            "Progress", "Retries", "Sent Blocks", "Status", "Total Blocks",
                                            "Upgrade Duration"}));
  EXPECT_EQ(r["Bank"], 1);
  EXPECT_EQ(r["Progress"], 100);
  EXPECT_EQ(r["Status"], text);
  EXPECT_EQ(r["FX Code"], text);
  EXPECT_EQ(r["Upgrade Duration"], "");
  EXPECT_FALSE(r.contains("PID"));
}

TEST(MailboxQueue, KeepsOnlyTheNewestRecord) {
  auto q = MailboxQueue::create();
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->take_newest().has_value());
  // Nobody reads during these 50 puts, so each put has to clear its predecessor for only 50 to
  // remain.
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(q->put(json{{"Progress", i}}));
  auto got = q->take_newest();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["Progress"], 50);
  EXPECT_FALSE(q->take_newest().has_value()) << "a record is read once";
}

TEST(MailboxQueue, KeepsIntegersDoublesAndBoolsApart) {
  auto q = MailboxQueue::create();
  ASSERT_TRUE(q);
  // The records travel as JSON text, so 3.0 must keep its decimal point on the way or it would
  // come back as an integer.
  ASSERT_TRUE(q->put(json::array({"olt", "onu", true, 3, 3.0, nullptr})));
  auto got = q->take_newest();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE((*got)[2].is_boolean());
  EXPECT_TRUE((*got)[3].is_number_integer());
  EXPECT_TRUE((*got)[4].is_number_float());
  EXPECT_TRUE((*got)[5].is_null());
}

TEST(MailboxQueue, ShortensRecordsThatWouldNotFitOnePacket) {
  auto q = MailboxQueue::create();
  ASSERT_TRUE(q);
  // Both long strings exceed a packet by themselves (PIPE_BUF is 4096 on Linux), so both have to
  // be shortened while the short fields survive unchanged.
  json r = make_exception_record(0, std::string(20000, 'f'), std::string(9000, 'x'), "0:00:01");
  EXPECT_LE(MailboxQueue::encode_line(r).size(), static_cast<size_t>(PIPE_BUF));
  ASSERT_TRUE(q->put(r));
  auto got = q->take_newest();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["Bank"], 0);
  EXPECT_EQ((*got)["Upgrade Duration"], "0:00:01");
  EXPECT_LT((*got)["File"].get<std::string>().size(), 20000u);
  // Invalid UTF-8 is replaced, never thrown on.
  EXPECT_TRUE(q->put(json{{"File", std::string("\xff\xfe", 2)}}));
  EXPECT_TRUE(q->take_newest().has_value());
}

TEST(MailboxQueue, IgnoresGarbageLines) {
  auto q = MailboxQueue::create();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->put(json{{"Status", "Downloading"}}));
  const char junk[] = "{not json\n";
  // Writing to the descriptor directly skips the drain in put, so the good record still waits in
  // front of the junk. The size minus 1 leaves out the terminating NUL.
  ASSERT_EQ(::write(q->write_fd(), junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
  auto got = q->take_newest();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["Status"], "Downloading");
}

TEST(MailboxQueue, CarriesTheNewestRecordAcrossProcesses) {
  auto q = MailboxQueue::create();
  ASSERT_TRUE(q);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child end as a helper holds it: write end and read end for draining.
    auto child = MailboxQueue::adopt(dup(q->write_fd()), dup(q->read_fd()));
    bool ok = true;
    // put stands before && ok so that it still runs after an earlier failure.
    for (int i = 1; i <= 200; ++i) ok = child->put(json{{"Sent Blocks", i}}) && ok;
    // _exit ends the child without running the exit handlers and stdio flushes it inherited from
    // the test process.
    _exit(ok ? 0 : 1);
  }
  // This closes only the parent's copy. The child writes through its own descriptors, and its last
  // record stays in the pipe after it exits because the parent holds the read end.
  q->close_write();
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  auto got = q->take_newest();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["Sent Blocks"], 200);
  EXPECT_FALSE(q->put(json{{"x", 1}})) << "no write end left";
}

TEST(MailboxQueue, WriterAndReaderThreadsNeverSplitARecord) {
  auto q = MailboxQueue::create();
  ASSERT_TRUE(q);
  // 3000 bytes plus the other fields stay below PIPE_BUF, so the pad arrives unshortened and can
  // be compared whole.
  std::string pad(3000, 'p');
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i) q->put(json{{"i", i}, {"pad", pad}});
  });
  int last = 0;
  bool in_order = true;
  // The deadline ends the loop if record 2000 never arrives; the check on last then fails instead
  // of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (last < 2000 && std::chrono::steady_clock::now() < deadline) {
    auto got = q->take_newest();
    if (!got) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ((*got)["pad"], pad);
    int i = (*got)["i"].get<int>();
    // Gaps are expected, as the writer discards unread records; a repeated or older number is not.
    in_order = in_order && i > last;
    last = i;
  }
  writer.join();
  EXPECT_EQ(last, 2000);
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace wuro
