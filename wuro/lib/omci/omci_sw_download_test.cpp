/*
 * Drives the ONU software download end to end against an emulated ONU in the same process, then
 * checks what the ONU recorded, the status records and the log lines. The SwDownload fixture owns
 * a manual clock, the emulator and a RelayLink, which hands each sent frame to the emulated OLT
 * and queues the answers for the download to fetch. A test first creates an ONU, optionally with
 * faults, then builds a request, since the request holds a plain pointer to the current link.
 * Waits advance the test clock by themselves in most tests, so elapsed time can be asserted
 * exactly. Plain tests without the fixture cover the value helpers, the receive filters and the
 * answer store.
 */
#include "wuro/lib/omci/omci_sw_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stop_token>
#include <thread>
#include <sstream>

#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/omci_personality.h"
#include "wuro/lib/sockets.h"

namespace wuro::omci {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using nlohmann::ordered_json;
namespace emu = testkit::emu;

// Both addresses are used on each side: the emulator and the link take them for the OLT and the
// host, and response_frame() builds frames from them that the receive filter must accept.
constexpr const char* kDownloadOlt = "02:00:00:00:01:01";
constexpr const char* kHost = "02:00:00:00:00:aa";
// Together with the vendor "ABCD" this gives the key ABCD00001a2b, which the log checks and the
// store lookups below spell out literally.
constexpr uint32_t kVssn = 0x00001a2b;

// CRC-32/BZIP2 written out bit by bit, apart from the library's.
uint32_t reference_crc(const Bytes& d) {
  // The register starts as all ones and takes each byte at its top end, most significant bit
  // first. The shift binds tighter than the XOR, and both tighter than the conditional, so the
  // polynomial is applied only when the bit shifted out was set. Empty input returns ~0xFFFFFFFF,
  // which is 0, the value the library is also expected to give.
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : d) {
    c ^= uint32_t{b} << 24;
    for (int i = 0; i < 8; ++i) c = c & 0x80000000 ? c << 1 ^ 0x04C11DB7 : c << 1;
  }
  return ~c;
}

// Reads four bytes in network order, so 00 00 00 64 gives 100. There is no bounds check: the
// caller must know that at + 3 lies inside the buffer.
uint32_t be32_at(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The emulated ONU without a link: frames the download sends go straight to
// the relay, whose answers are filed in a store as the receive thread would.
// Synchronous, so on the auto-advancing test clock only the download's own
// sleeps and unanswered waits move time. Owner thread only.
class RelayLink final : public OmciTransport, public OmciSocket, public OmciSniffer {
 public:
  RelayLink(emu::OmciOlt& relay, common::Clock* clock) : relay_(relay), store_(kDownloadOlt, clock) {
    // The sender captures this, so it must not outlive the link; the destructor replaces it with
    // an empty one.
    relay_.set_sender([this](const emu::Bytes& f) {
      // Bytes 15 to 18 hold the vendor as text and 19 to 22 the VSSN, most significant byte first.
      // Printed as eight lower-case hex digits they form the same key as OnuSerial::key(), for
      // example ABCD00001a2b. Any other spelling would file the answer under a name the download
      // does not ask for.
      std::string serial(f.begin() + 15, f.begin() + 19);
      serial += fmt::format("{:02x}{:02x}{:02x}{:02x}", f[19], f[20], f[21], f[22]);
      store_.hdl_frame(serial, Bytes(f.begin(), f.end()));
      return true;
    });
  }
  ~RelayLink() override { relay_.set_sender({}); }
  std::string dst() const override { return kDownloadOlt; }
  std::string src() const override { return kHost; }
  OmciSocket* socket() override { return this; }
  OmciSniffer* sniffer() override { return this; }
  // The relay is called directly, and its answers come back through the sender set in the
  // constructor. The whole length is reported as sent even when a fault makes the ONU ignore the
  // frame, so a loss shows up only as a missing or negative answer.
  size_t send(ByteView f) override {
    relay_.deliver(emu::Bytes(f.begin(), f.end()));
    return f.size();
  }
  // The lookup goes by ONU key and transaction id alone. The flag and the second address are
  // ignored, because one link serves a single OLT.
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool, const std::string& osn,
                                           const std::string&,
                                           std::optional<uint16_t> tid) override {
    return store_.get_frame(osn, timeout, tid);
  }
  std::vector<Bytes> get_omci_events(const std::string&, const std::string&) override { return {}; }
  void addCallback(const std::string&, FrameRxCb, const std::string&) override {}
  void removeCallback(const std::string&, const std::string&) override {}

 private:
  emu::OmciOlt& relay_;
  OltOmciQueue store_;
};

// Shared state for the download tests. onu() replaces the ONU, the link and the records together,
// so a test can run several downloads in turn without the results of one reaching the next.
class SwDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // With auto-advance a wait moves the clock forward instead of blocking the test, so back-offs
    // of several seconds cost no real time.
    clock_.set_auto_advance(true);
    dir_ = std::make_unique<common::logging::TempDir>();
  }

  // A fresh ONU (a new serial each time) behind a fresh link; request()
  // names it.
  emu::OmciOnu& onu(uint32_t vssn = kVssn, const emu::OmciOnuProfile& p = {}) {
    // The old link has to go before the new one is built. Assigning over it would construct the
    // new link first and destroy the old one afterwards, and the old destructor would then clear
    // the sender the new link had just installed.
    link_.reset();
    records_.clear();
    onu_ = &relay_.add_onu("ABCD", vssn, p);
    // The digits are not padded, so 0x101 becomes ABCD-101, and each download also exercises the
    // short serial form.
    serial_ = fmt::format("ABCD-{:x}", vssn);
    link_ = std::make_unique<RelayLink>(relay_, &clock_);
    return *onu_;
  }

  // The path is the same on each call, so a new image replaces the previous one. The temporary
  // stream closes at the end of its statement, which puts the bytes in the file before the path is
  // returned.
  std::string write_image(const Bytes& data) {
    const std::string path = dir_->path() + "/image.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    return path;
  }

  // The bytes run 5, 18, 31 and so on, modulo 256. As 13 and 31 are both odd, the 31-byte sections
  // of one window all start at a different value, up to the full 256. A section lost, repeated or
  // swapped within a window therefore changes the committed image.
  static Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
  }

  OmciSwDownloadRequest request(const std::string& file) {
    // Creates the default ONU when the test has not asked for one. A later onu() call destroys the
    // link whose address is stored below, so a request must be built after the ONU it is meant
    // for.
    if (!onu_) onu();
    OmciSwDownloadRequest r;
    r.olt_mac = kDownloadOlt;
    r.file = file;
    r.onu_serial = serial_;
    r.entity_id = 1;
    r.clock = &clock_;
    r.transport = link_.get();
    r.console = nullptr;
    r.seed = 7;
    r.status = [this](const FwUpgradeStatus& s) { records_.push_back(s); };
    return r;
  }

  // Sections of each window as sent: the numbers of the acknowledged last sections plus one.
  std::vector<int> windows() const {
    // Section numbers start at 0 and fit a byte, and the addition is done in int, so 255 gives 256
    // rather than wrapping to 0. A last section that is sent again adds another entry, so the list
    // can be longer than the number of windows.
    std::vector<int> w;
    for (const auto& r : onu_->requests_of(emu::omci_mt::DownloadSectionLast)) w.push_back(r.msg.contents[0] + 1);
    return w;
  }

  // The order of these members matters. Each is built from those above it, and they are destroyed
  // in reverse, so link_ goes while relay_ still exists, as its destructor calls into relay_.
  common::ManualClock clock_;
  std::unique_ptr<common::logging::TempDir> dir_;
  emu::Emulator emu_{emu::Options{}};
  emu::Device& olt_ = emu_.add_device(kDownloadOlt);
  emu::OmciOlt relay_{olt_, emu::OmciOltOptions{emu::parse_mac(kHost)}};
  // Borrowed from relay_ and null until the first onu() call; request() tests it for that reason.
  emu::OmciOnu* onu_ = nullptr;
  std::unique_ptr<RelayLink> link_;
  std::string serial_;
  std::vector<FwUpgradeStatus> records_;
};

TEST(OmciSwDownloadValues, Crc32Bzip2CheckValueAndPiecewiseUpdates) {
  const std::string check = "123456789";
  Crc32Bzip2 whole;
  whole.update(ByteView(reinterpret_cast<const uint8_t*>(check.data()), check.size()));
  EXPECT_EQ(whole.value(), 0xFC891918u);
  // The same nine characters in pieces of 4, 4 and 1 must give the same value, which shows that
  // the state carries over between updates and that a short piece is hashed without padding.
  Crc32Bzip2 pieces;
  for (size_t i = 0; i < check.size(); i += 4)
    pieces.update(ByteView(reinterpret_cast<const uint8_t*>(check.data()) + i, std::min<size_t>(4, check.size() - i)));
  EXPECT_EQ(pieces.value(), 0xFC891918u);
  EXPECT_EQ(Crc32Bzip2{}.value(), 0u) << "nothing hashed";
}

TEST(OmciSwDownloadValues, OnuSerialForms) {
  struct Case {
    const char* text;
    std::optional<OnuSerial> want;
  };
  // Accepted are four vendor characters, an optional hyphen and hex digits in either case. The
  // limit is on the value, not the length: 000012345678 has twelve digits but fits 32 bits, while
  // 123456789 needs 33 and is refused. A missing number, a short vendor, a quote in the vendor, a
  // non-hex digit and a second hyphen are refused as well.
  const Case cases[] = {
      {"ABCD-0000abcd", OnuSerial{"ABCD", 0xabcd}},
      {"ABCD0000ABCD", OnuSerial{"ABCD", 0xabcd}},
      {"ABCD-1a2b", OnuSerial{"ABCD", 0x1a2b}},
      {"ABCD-000012345678", OnuSerial{"ABCD", 0x12345678}},
      {"AB12FFFFFFFF", OnuSerial{"AB12", 0xffffffff}},
      {"ABC", std::nullopt},
      {"ABCD", std::nullopt},
      {"ABCD-", std::nullopt},
      {"AB-1234", std::nullopt},
      {"ABCD-12x4", std::nullopt},
      {"ABCD-123456789", std::nullopt},
      {"AB\"D-1234", std::nullopt},
      {"ABCD-12-34", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_onu_serial(c.text), c.want);
  }
  // Two different spellings come from one serial: the key pads to eight digits without a prefix,
  // and the VSSN text adds 0x.
  EXPECT_EQ(parse_onu_serial("ABCD-1a2b")->key(), "ABCD00001a2b");
  EXPECT_EQ(parse_onu_serial("ABCD-1a2b")->vssn_text(), "0x00001a2b");
}

TEST(OmciSwDownloadValues, ResultNames) {
  EXPECT_EQ(upgrade_result_name(0), "Success");
  EXPECT_EQ(upgrade_result_name(6), "Device Busy");
  EXPECT_EQ(upgrade_result_name(9), "Attr Failed/Unknown");
  // Codes without a name, such as the gap at 8 and a value too large for a byte, give "Unknown"
  // instead of failing, while the download's own time-out code has a name of its own.
  EXPECT_EQ(upgrade_result_name(8), "Unknown");
  EXPECT_EQ(upgrade_result_name(300), "Unknown");
  EXPECT_EQ(upgrade_result_name(OMCI_UPGD_TIMEOUT_CODE), "Timeout");
}

TEST(OmciSwDownloadValues, TransactionIdsStayInTheirRangeAndWrap) {
  OmciUpgrade::Params p;
  // The serial does not parse, yet the object can still be built; only its id counter is used
  // here.
  p.onu_serial = "bad";
  OmciUpgrade up(std::move(p));
  EXPECT_EQ(up.next_tx_id(), 32769);
  uint16_t id = 0;
  // The first id was 32769, so 65535 - 32769 = 32766 further calls end exactly on 65535. The next
  // call must then wrap to 32768 and not to 0, which keeps the top bit set in each id.
  for (int i = 0; i < 65535 - 32769; ++i) id = up.next_tx_id();
  EXPECT_EQ(id, 65535);
  EXPECT_EQ(up.next_tx_id(), 32768);
  EXPECT_EQ(up.next_tx_id(), 32769);
}

TEST_F(SwDownload, HundredByteImageGoesAsFourSectionsInOneWindow) {
  // 100 bytes at 31 per section make three full sections (93 bytes) and one of 7.
  const Bytes img = pattern(100);
  LogCapture logs("WURO");
  const DownloadOutcome out = sendOmciSoftwareDownload(request(write_image(img)));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.code, 0);

  const auto starts = onu_->requests_of(emu::omci_mt::StartSoftwareDownload);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].msg.contents[0], 255) << "window 256 asked for as 255";
  // The start request carries the window size minus one in its first byte, since 256 does not fit
  // there, and the image size in the four bytes after it.
  EXPECT_EQ(be32_at(starts[0].msg.contents, 1), 100u);
  EXPECT_EQ(starts[0].msg.tid, 32769) << "the download's own id range";
  EXPECT_EQ(starts[0].msg.instance, 1);

  std::vector<std::pair<uint8_t, uint8_t>> sections;  // type, number
  // Both section types are picked from the full request list because their relative order matters;
  // two separate requests_of() calls would lose it.
  for (const auto& r : onu_->requests())
    if (r.msg.msg_type == emu::omci_mt::DownloadSection || r.msg.msg_type == emu::omci_mt::DownloadSectionLast)
      sections.emplace_back(r.msg.msg_type, r.msg.contents[0]);
  const std::vector<std::pair<uint8_t, uint8_t>> want{{emu::omci_mt::DownloadSection, 0},
                                                      {emu::omci_mt::DownloadSection, 1},
                                                      {emu::omci_mt::DownloadSection, 2},
                                                      {emu::omci_mt::DownloadSectionLast, 3}};
  EXPECT_EQ(sections, want);
  // The comparison covers the length too, so padding after the 7 bytes of the last section would
  // fail it.
  EXPECT_EQ(onu_->download().committed, img);

  const auto ends = onu_->requests_of(emu::omci_mt::EndSoftwareDownload);
  ASSERT_EQ(ends.size(), 1u);
  // The End request holds the CRC first and the size second. The expected CRC comes from
  // reference_crc(), so a mistake in the library's own CRC cannot confirm itself.
  EXPECT_EQ(be32_at(ends[0].msg.contents, 0), reference_crc(img));
  EXPECT_EQ(be32_at(ends[0].msg.contents, 4), 100u);
  EXPECT_EQ(onu_->get_uint("SoftwareImage", 1, "is_valid"), 1u);
  EXPECT_EQ(onu_->download().aborts, 0);

  ASSERT_GE(records_.size(), 2u);
  EXPECT_EQ(records_.front()["Status"], "Downloading");
  EXPECT_EQ(records_.front()["Sent Blocks"], 0);
  EXPECT_EQ(records_.front()["FX Code"], "Success (0)");
  const ordered_json& last = records_.back();
  std::vector<std::string> keys;
  for (const auto& [k, v] : last.items()) keys.push_back(k);
  // ordered_json keeps keys in the order they were inserted, so this checks the sequence of the
  // fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"Bank", "Current Window", "File", "FX Code", "Negotiated Window", "PID",
                                            "Progress", "Retries", "Sent Blocks", "Status", "Total Blocks",
                                            "Upgrade Duration"}));
  EXPECT_EQ(last["Status"], "Success");
  EXPECT_EQ(last["FX Code"], "Success (0)");
  EXPECT_EQ(last["Progress"], 100);
  EXPECT_EQ(last["Total Blocks"], 4);
  EXPECT_EQ(last["Sent Blocks"], 4);
  EXPECT_EQ(last["Negotiated Window"], 256);
  EXPECT_EQ(last["Current Window"], 256);
  EXPECT_EQ(last["Bank"], 1);
  EXPECT_EQ(last["Retries"], 0);
  // Nothing slept or waited for a missing answer, so the test clock stood still and the duration
  // is zero.
  EXPECT_EQ(last["Upgrade Duration"], "0:00:00");

  EXPECT_TRUE(logs.has(Level::Info, "ONU: ABCD00001a2b  Start Upgrade"));
  EXPECT_TRUE(logs.has(Level::Info, "ONU: ABCD00001a2b  Downloading with negotiated window size 256"));
  EXPECT_TRUE(logs.has(Level::Info, fmt::format("Sent 4 blocks, 100 bytes, checksum 0x{:08x}", reference_crc(img))));
  EXPECT_EQ(logs.count_exact(Level::Info, "ONU: ABCD00001a2b  Finished Upgrade "), 1u);
}

TEST_F(SwDownload, GrantedWindowSplitsTheImageAndExtendedSectionsCarry1400Bytes) {
  struct Case {
    const char* name;
    uint8_t max_window_minus_one;
    size_t size;
    bool extended;
    std::vector<int> windows;
    size_t total;
  };
  // The windows follow from rounding up the section count. 3100 / 31 is 100 sections, sent as 32 +
  // 32 + 32 + 4; 3000 bytes in extended sections of 1400 are 1400 + 1400 + 200, so 3; 70 / 31
  // gives 3, and with a window of one each of them is a last section and is acknowledged on its
  // own.
  const Case cases[] = {
      {"window 32 over 100 baseline sections", 31, 3100, false, {32, 32, 32, 4}, 100},
      {"extended sections", 255, 3000, true, {3}, 3},
      {"window of one", 0, 70, false, {1, 1, 1}, 3},
  };
  uint32_t vssn = 0x100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::OmciOnuProfile p;
    p.max_window_minus_one = c.max_window_minus_one;
    onu(++vssn, p);
    const Bytes img = pattern(c.size);
    OmciSwDownloadRequest r = request(write_image(img));
    r.extended = c.extended;
    EXPECT_TRUE(sendOmciSoftwareDownload(r).ok);
    EXPECT_EQ(windows(), c.windows);
    EXPECT_EQ(onu_->download().committed, img);
    // The record shows the size the ONU granted, not the 256 the download asks for.
    EXPECT_EQ(records_.back()["Negotiated Window"], c.max_window_minus_one + 1);
    EXPECT_EQ(records_.back()["Total Blocks"], c.total);
    // One in-progress record at the start of each window.
    EXPECT_EQ(records_.size(), c.windows.size() + 1);
    // One byte more than the block size, because the section number comes before the data. The
    // first section is checked since it is a full block; the final one carries only 200 bytes.
    if (c.extended) {
      const auto s = onu_->requests_of(emu::omci_mt::DownloadSection);
      ASSERT_FALSE(s.empty());
      EXPECT_TRUE(s[0].msg.extended());
      EXPECT_EQ(s[0].msg.contents.size(), 1u + EXTENDED_BLOCK_SIZE);
    }
  }
}

TEST_F(SwDownload, ProcErrorShrinksTheWindowWithinItsBoundsAndBacksOff) {
  struct Case {
    uint8_t granted_minus_one;
    int divisor;
    int next_window;
  };
  // The next window is the old one less its quotient by the divisor, rounded down: 256 - 85 = 171
  // for divisor 3 and 17 - 8 = 9 for divisor 2. A window of 16 stays at 16 although 17 may drop to
  // 9, so the limit applies to the size before the cut. Divisor 1 leaves the window whole.
  const Case cases[] = {{255, 2, 128}, {16, 2, 9}, {15, 2, 16}, {255, 1, 256}, {255, 3, 171}};
  uint32_t vssn = 0x200;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "window " << c.granted_minus_one + 1 << " divisor " << c.divisor);
    emu::OmciOnuProfile p;
    p.max_window_minus_one = c.granted_minus_one;
    onu(++vssn, p).add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .result = emu::omci_result::ProcError});
    // 300 sections are more than the largest window of 256, so the first window is full in each
    // case and its last section number equals the granted value.
    const Bytes img = pattern(31 * 300);
    OmciSwDownloadRequest r = request(write_image(img));
    r.backoff_divisor = c.divisor;
    LogCapture logs("WURO");
    const auto t0 = clock_.now();
    EXPECT_TRUE(sendOmciSoftwareDownload(r).ok);
    // The back-off is the only thing that moves the clock here, so the elapsed time equals the
    // chosen delay to the millisecond. That is why the exact number can be looked up in the log
    // below, although the delay itself may lie anywhere from 5 to 10 seconds.
    const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - t0).count();
    EXPECT_GE(slept, 5000);
    EXPECT_LE(slept, 10000);
    const auto w = windows();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], c.granted_minus_one + 1);
    EXPECT_EQ(w[1], c.next_window);
    EXPECT_EQ(onu_->download().committed, img);
    EXPECT_EQ(records_.back()["Retries"], 1);
    EXPECT_EQ(records_.back()["Current Window"], c.next_window);
    EXPECT_TRUE(logs.has(Level::Info, fmt::format("Returned 'Proc Error' (1) for Download Section {}",
                                                  c.granted_minus_one)));
    EXPECT_TRUE(logs.has(Level::Info, fmt::format("Download Section retry 1 with window size {}", c.next_window)));
    EXPECT_TRUE(logs.has(Level::Info, fmt::format("Sleeping {} ms before retry", slept)));
  }
}

// Sections lost inside a window: the ONU names each one it lacks in its
// answer to the last section, and only those and the last one go again, at
// once, with the window kept whole.
TEST_F(SwDownload, LostSectionsAreSentAgainAtOnceWithoutShrinkingTheWindow) {
  struct Case {
    const char* what;
    std::vector<emu::OmciFault> losses;
    std::vector<uint8_t> resent;  // section numbers sent a second (or third) time, in order
  };
  // Makes the ONU ignore the given section number the given number of times. The fault matches by
  // number within a window, so it hits the first window that sends it.
  auto lose = [](uint8_t section, int times = 1) {
    return emu::OmciFault{.msg_type = emu::omci_mt::DownloadSection, .section = section, .times = times, .drop = true};
  };
  const std::vector<Case> cases = {
      {"one inside the window", {lose(5)}, {5}},
      {"the first of the window", {lose(0)}, {0}},
      {"two in one window", {lose(3), lose(20)}, {3, 20}},
      {"the same one twice", {lose(7, 2)}, {7, 7}},
  };
  uint32_t vssn = 0x300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu::OmciOnuProfile p;
    p.max_window_minus_one = 31;
    emu::OmciOnu& o = onu(++vssn, p);
    for (const auto& f : c.losses) o.add_fault(f);
    const Bytes img = pattern(31 * 100 + 9);  // four windows of 32, the last one short
    LogCapture logs("WURO");
    const auto t0 = clock_.now();
    EXPECT_TRUE(sendOmciSoftwareDownload(request(write_image(img))).ok);
    // The ONU's answer arrives without any waiting, so a clock that has not moved proves that the
    // repair used neither the back-off nor an answer time-out.
    EXPECT_EQ(clock_.now(), t0) << "no back-off and no answer wait";
    EXPECT_EQ(o.download().committed, img);
    // After the first window's last section: each missing one and the last
    // one again, then the next window.
    std::vector<std::pair<uint8_t, uint8_t>> sections;  // type, number
    for (const auto& r : o.requests())
      if (r.msg.msg_type == emu::omci_mt::DownloadSection || r.msg.msg_type == emu::omci_mt::DownloadSectionLast)
        sections.emplace_back(r.msg.msg_type, r.msg.contents[0]);
    // Guards the slice below, which ends at index 33 + 2n for n repeats. Ignored sections are
    // still in the ONU's request list, so the first window fills exactly 32 entries and the
    // repeats start at index 32.
    ASSERT_GT(sections.size(), 32 + 2 * c.resent.size());
    std::vector<std::pair<uint8_t, uint8_t>> want;
    // One missing section is repaired per round, each followed by the last section to get a new
    // answer. For losses 3 and 20 the order is 3, 31, 20, 31, and then section 0 of the next
    // window.
    for (uint8_t k : c.resent) {
      want.emplace_back(emu::omci_mt::DownloadSection, k);
      want.emplace_back(emu::omci_mt::DownloadSectionLast, 31);
    }
    want.emplace_back(emu::omci_mt::DownloadSection, 0);
    EXPECT_EQ(std::vector(sections.begin() + 32, sections.begin() + 33 + 2 * static_cast<long>(c.resent.size())), want);
    // Four windows give four last sections, and each repair adds one more.
    EXPECT_EQ(o.requests_of(emu::omci_mt::DownloadSectionLast).size(), 4 + c.resent.size());
    EXPECT_EQ(windows().front(), 32);
    EXPECT_EQ(records_.back()["Retries"], 0);
    EXPECT_EQ(records_.back()["Current Window"], 32);
    // 3109 bytes are 101 sections; repeated ones are not counted a second time.
    EXPECT_EQ(records_.back()["Sent Blocks"], 101);
    EXPECT_TRUE(logs.has(Level::Info, fmt::format("Download Section {} missing, sending it again", c.resent[0])));
    EXPECT_FALSE(logs.has(Level::Info, "Download Section retry"));
  }
}

// A section the ONU never gets, however often it goes: the window is refused
// after one round per section at most, and the usual retries take over.
TEST_F(SwDownload, ASectionThatIsAlwaysLostEndsInTheUsualRetries) {
  emu::OmciOnuProfile p;
  p.max_window_minus_one = 31;
  emu::OmciOnu& o = onu(0x400, p);
  // A count of -1 keeps the fault active without end, so section 4 fails in each window and no
  // repair can succeed.
  o.add_fault({.msg_type = emu::omci_mt::DownloadSection, .section = 4, .times = -1, .drop = true});
  const DownloadOutcome out = sendOmciSoftwareDownload(request(write_image(pattern(31 * 100))));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, OmciProcError);
  EXPECT_EQ(records_.back()["Retries"], 4);
  EXPECT_EQ(records_.back()["Current Window"], 16) << "32 halved once, then kept at the floor";
  // Windows of 32, 16, 16, 16: each ends after as many rounds as it has sections.
  EXPECT_EQ(o.requests_of(emu::omci_mt::DownloadSectionLast).size(), 33u + 17 + 17 + 17);
  EXPECT_EQ(o.download().aborts, 1);
}

// When the last section went unanswered as well, the window is retried as
// before (smaller, after the back-off): the loss was more than one section.
TEST_F(SwDownload, ALostLastSectionKeepsTheRetryOfItsWindow) {
  emu::OmciOnuProfile p;
  p.max_window_minus_one = 31;
  emu::OmciOnu& o = onu(0x480, p);
  // Both faults act once. The first last section is ignored, its repeat is answered after the
  // time-out, and that answer leads to a retry of the whole window instead of the repair of
  // section 9 alone.
  o.add_fault({.msg_type = emu::omci_mt::DownloadSection, .section = 9, .drop = true});
  o.add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .drop = true});
  const Bytes img = pattern(31 * 100);
  const auto t0 = clock_.now();
  EXPECT_TRUE(sendOmciSoftwareDownload(request(write_image(img))).ok);
  // Only a lower bound is possible, as the back-off may take longer than its 5-second minimum.
  EXPECT_GE(clock_.now() - t0, MAX_UPGD_OMCI_RESP_TIMEOUT + std::chrono::milliseconds(5000))
      << "one answer wait and the back-off";
  EXPECT_EQ(o.download().committed, img);
  EXPECT_EQ(records_.back()["Retries"], 1);
  EXPECT_EQ(records_.back()["Current Window"], 16);
  const auto w = windows();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0], 32);
  EXPECT_EQ(w[1], 32) << "the same request again after its time-out";
  EXPECT_EQ(w[2], 16);
}

// A stop asked for while the download runs ends it before its next section:
// at the start of a window, and in the back-off wait after a refused window.
TEST_F(SwDownload, StopEndsTheDownloadBetweenSectionsAndInItsBackOff) {
  emu::OmciOnuProfile p;
  p.max_window_minus_one = 31;
  onu(0x300, p);
  OmciSwDownloadRequest r = request(write_image(pattern(31 * 100)));
  std::stop_source stop;
  r.stop = stop.get_token();
  // The second window's in-progress record comes before its first section.
  r.status = [&](const FwUpgradeStatus& s) {
    // This replaces the fixture's callback, so it has to store the record itself. The download
    // calls it before going on, which means that the stop is already set when the next section is
    // due.
    records_.push_back(s);
    if (s["Status"] == "Downloading" && s["Sent Blocks"] == 32) stop.request_stop();
  };
  LogCapture logs("WURO");
  const DownloadOutcome out = sendOmciSoftwareDownload(r);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, OMCI_UPGD_STOPPED_CODE);
  // Exactly one window reached the ONU, so the stop was noticed before section 0 of the second
  // window.
  EXPECT_EQ(onu_->download().sections_received, 32);
  EXPECT_EQ(windows(), std::vector<int>{32});
  EXPECT_TRUE(onu_->requests_of(emu::omci_mt::EndSoftwareDownload).empty()) << "nothing waited for after a stop";
  EXPECT_EQ(records_.back()["Status"], "Failed");
  EXPECT_EQ(records_.back()["FX Code"], "Stopped (-2)");
  EXPECT_EQ(records_.back()["Sent Blocks"], 32);
  EXPECT_TRUE(logs.has(Level::Info, "Download stopped after 32 of 100 blocks"));

  // Refused window, then a back-off of 5 to 10 s on a clock that only the
  // test moves: the stop ends the wait without the clock moving.
  clock_.set_auto_advance(false);
  onu(0x301).add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .result = emu::omci_result::ProcError});
  // 310 bytes are 10 sections in a single window, so the refusal of its last section leads
  // straight into the back-off.
  OmciSwDownloadRequest r2 = request(write_image(pattern(31 * 10)));
  std::stop_source stop2;
  r2.stop = stop2.get_token();
  const auto t0 = clock_.now();
  // Atomic because the test thread polls it while the job runs. out2 and records_ are plain and
  // written on the job's thread, so they may be read only after join().
  std::atomic<bool> ended{false};
  DownloadOutcome out2;
  std::thread job([&] {
    out2 = sendOmciSoftwareDownload(r2);
    ended = true;
  });
  // Waits until the job is blocked on the clock, which means that it has reached the back-off.
  // Asking for the stop earlier could end the download at another point and leave the wait
  // untested.
  ASSERT_TRUE(clock_.await_waiters(1));
  EXPECT_FALSE(ended);
  stop2.request_stop();
  const bool returned = common::eventually([&] { return ended.load(); }, std::chrono::seconds(5));
  // 60 seconds exceed the longest back-off of 10, so a job that missed the stop still finishes and
  // join() does not hang.
  if (!returned) clock_.advance(std::chrono::seconds(60));  // let a failing test end
  job.join();
  EXPECT_TRUE(returned) << "the back-off wait did not end at the stop";
  EXPECT_EQ(out2.code, OMCI_UPGD_STOPPED_CODE);
  EXPECT_EQ(clock_.now(), t0);
  EXPECT_EQ(onu_->download().sections_received, 10) << "the refused window is not sent again";
}

TEST_F(SwDownload, FourProcErrorsInARowAbortTheDownload) {
  onu().add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .times = 4, .result = emu::omci_result::ProcError});
  const DownloadOutcome out = sendOmciSoftwareDownload(request(write_image(pattern(31 * 300))));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, 1);
  // Each refusal halves the window, and the fourth in a row ends the download before a fifth
  // attempt.
  EXPECT_EQ(windows(), (std::vector<int>{256, 128, 64, 32}));
  EXPECT_EQ(onu_->download().aborts, 1);
  const auto ends = onu_->requests_of(emu::omci_mt::EndSoftwareDownload);
  // The single End request is the abort itself, marked by a zero CRC and a zero size, so nothing
  // is committed.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(be32_at(ends[0].msg.contents, 0), 0u);
  EXPECT_EQ(be32_at(ends[0].msg.contents, 4), 0u);
  EXPECT_TRUE(onu_->download().committed.empty());
  const auto& last = records_.back();
  EXPECT_EQ(last["Status"], "Failed");
  EXPECT_EQ(last["FX Code"], "Proc Error (1)");
  EXPECT_EQ(last["Retries"], 4);
  // The last attempt had 32 sections, and its refused last one is not counted. 31 of 300 is 10.3
  // percent, rounded down to 10.
  EXPECT_EQ(last["Sent Blocks"], 31);
  EXPECT_EQ(last["Progress"], 10);
}

TEST_F(SwDownload, ProcErrorsAreCountedInARowOnly) {
  // Three refusals, a good window, three more: never four in a row.
  onu().add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .times = 3, .result = emu::omci_result::ProcError});
  auto r = request(write_image(pattern(31 * 600)));
  // Divisor 1 keeps the window at 256 through the refusals, so the first good window leaves the
  // count at exactly 256, the value the callback waits for.
  r.backoff_divisor = 1;
  bool armed = false;
  r.status = [&](const FwUpgradeStatus& s) {
    records_.push_back(s);
    // The second set of faults is added between the first accepted window and the next one. The
    // flag keeps a later record with the same count from adding it again.
    if (!armed && s["Sent Blocks"] == 256) {
      armed = true;
      onu_->add_fault(
          {.msg_type = emu::omci_mt::DownloadSectionLast, .times = 3, .result = emu::omci_result::ProcError});
    }
  };
  const DownloadOutcome out = sendOmciSoftwareDownload(r);
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(armed);
  // The reported total covers the whole download and reaches 6, while the count that leads to an
  // abort starts over after the accepted window.
  EXPECT_EQ(records_.back()["Retries"], 6);
  EXPECT_EQ(onu_->download().committed.size(), 31u * 600);
}

TEST_F(SwDownload, FailuresAndTheirCodes) {
  struct Case {
    const char* name;
    emu::OmciFault fault;
    int code;
    const char* fx;
    int aborts;
    const char* error;
  };
  // An abort follows when the start or a section is refused, but not when the End request itself
  // gets the bad answer; hence the 1 and 0 in the aborts column. A section refused with anything
  // but Proc Error fails at once, without a retry. Block 3 is the last of the four sections in 100
  // bytes.
  const Case cases[] = {
      {"start refused",
       {.msg_type = emu::omci_mt::StartSoftwareDownload, .result = emu::omci_result::DeviceBusy},
       6,
       "Device Busy (6)",
       1,
       "Start Software Download failed with Device Busy (6)"},
      {"section refused other than Proc Error",
       {.msg_type = emu::omci_mt::DownloadSectionLast, .result = emu::omci_result::ParamError},
       3,
       "Param Error (3)",
       1,
       "Download Section failed with 'Param Error' (3) for block 3"},
      {"End finds the CRC wrong",
       {.msg_type = emu::omci_mt::EndSoftwareDownload, .result = emu::omci_result::ProcError},
       1,
       "Proc Error (1)",
       0,
       "End Software Download failed with Proc Error, CRC incorrect (1)"},
      {"End answers an unexpected code",
       {.msg_type = emu::omci_mt::EndSoftwareDownload, .result = emu::omci_result::UnknownInstance},
       5,
       "Unknown Instance (5)",
       0,
       "End Software Download failed with Unknown Instance (5)"},
      {"a code without a name",
       {.msg_type = emu::omci_mt::StartSoftwareDownload, .result = 8},
       8,
       "Unknown (8)",
       1,
       "Start Software Download failed with Unknown (8)"},
  };
  uint32_t vssn = 0x300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onu(++vssn).add_fault(c.fault);
    // Built after onu(), so that it points at this case's link and serial.
    auto r = request(write_image(pattern(100)));
    LogCapture logs("WURO");
    const DownloadOutcome out = sendOmciSoftwareDownload(r);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(onu_->download().aborts, c.aborts);
    EXPECT_EQ(records_.back()["Status"], "Failed");
    EXPECT_EQ(records_.back()["FX Code"], c.fx);
    EXPECT_TRUE(logs.has(Level::Error, c.error));
    EXPECT_TRUE(logs.has(Level::Error, fmt::format("Error downloading firmware - error = {}", c.fx)));
  }
}

TEST_F(SwDownload, EndPollsWhileTheOnuIsBusy) {
  // 3,500,000 bytes: four polls one second apart.
  const std::string file = write_image(pattern(3'500'000));
  // With three busy answers the fourth poll succeeds; with four the polls run out and the download
  // fails with Device Busy (6).
  for (int busy : {3, 4}) {
    SCOPED_TRACE(busy);
    onu(0x400u + static_cast<uint32_t>(busy)).set_end_download_busy(busy);
    auto r = request(file);
    r.extended = true;
    const auto t0 = clock_.now();
    const DownloadOutcome out = sendOmciSoftwareDownload(r);
    EXPECT_EQ(onu_->download().end_requests, 4);
    // An exact value is possible because sending and answering take no time on this clock. There
    // is no pause after the final poll, even when that one is still busy.
    EXPECT_EQ(clock_.now() - t0, std::chrono::seconds(3)) << "three pauses between four polls";
    EXPECT_EQ(out.ok, busy == 3);
    EXPECT_EQ(out.code, busy == 3 ? 0 : 6);
    EXPECT_EQ(onu_->download().aborts, 0);
  }
}

TEST_F(SwDownload, AnsweredByTransactionIdAndLostAnswersRetryTheWindow) {
  // An answer under another id is not taken for the section's; the engine
  // sends again with the same id.
  onu().add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .wrong_tid = true});
  const Bytes img = pattern(31 * 20);
  EXPECT_TRUE(sendOmciSoftwareDownload(request(write_image(img))).ok);
  const auto lasts = onu_->requests_of(emu::omci_mt::DownloadSectionLast);
  ASSERT_EQ(lasts.size(), 2u);
  // Sending again under the same id means that an answer to either copy is accepted. It is not a
  // retry of the window, so the retry count checked next stays at 0.
  EXPECT_EQ(lasts[0].msg.tid, lasts[1].msg.tid);
  EXPECT_EQ(records_.back()["Retries"], 0);

  // Silence on every acknowledgement: each window is tried again, not given
  // up on the first time-out.
  onu(0x500).add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .times = -1, .drop = true});
  auto r = request(write_image(img));
  const DownloadOutcome out = sendOmciSoftwareDownload(r);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, OMCI_UPGD_TIMEOUT_CODE);
  // A window whose answers stay away follows the same limit as one that is refused: the fourth
  // failure ends the download with an abort, here with the time-out code.
  EXPECT_EQ(records_.back()["Retries"], 4);
  EXPECT_EQ(records_.back()["FX Code"], "Timeout (-1)");
  EXPECT_EQ(onu_->download().aborts, 1);
}

TEST_F(SwDownload, UnusableInputsAreRefusedBeforeStart) {
  struct Case {
    const char* name;
    std::function<void(OmciSwDownloadRequest&)> change;
  };
  // Each change is applied to a request that was valid until then, so the refusal has a single
  // cause. The empty image overwrites the file the request already names, and the next case writes
  // a full one again.
  const Case cases[] = {
      {"empty image", [&](OmciSwDownloadRequest& r) { r.file = write_image({}); }},
      {"missing file", [&](OmciSwDownloadRequest& r) { r.file = dir_->path() + "/none.bin"; }},
      {"bad serial", [](OmciSwDownloadRequest& r) { r.onu_serial = "ABCD-zz"; }},
      {"bad OLT MAC", [](OmciSwDownloadRequest& r) { r.olt_mac = "02:00:00:00:01"; }},
      {"bad namespace", [](OmciSwDownloadRequest& r) { r.mgmt_netns = "../x"; }},
  };
  onu();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records_.clear();
    // The ONU is shared by all cases, so its request list is emptied first; otherwise the check
    // that nothing was sent could be affected by an earlier case.
    onu_->clear_requests();
    auto r = request(write_image(pattern(100)));
    c.change(r);
    const DownloadOutcome out = sendOmciSoftwareDownload(r);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, 3);
    EXPECT_TRUE(onu_->requests().empty()) << "nothing sent";
    // A status record is not required for these refusals, but if there is one it must report the
    // failure with no progress.
    if (!records_.empty()) {
      EXPECT_EQ(records_.back()["Status"], "Failed");
      EXPECT_EQ(records_.back()["FX Code"], "Param Error (3)");
      EXPECT_EQ(records_.back()["Progress"], 0);
    }
  }
}

TEST_F(SwDownload, QuietKeepsOnlyTheRetryMessagesAndErrors) {
  onu().add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .result = emu::omci_result::ProcError});
  auto r = request(write_image(pattern(100)));
  r.quiet = true;
  std::ostringstream console;
  r.console = &console;
  LogCapture logs("WURO");
  EXPECT_TRUE(sendOmciSoftwareDownload(r).ok);
  std::vector<std::string> infos;
  // Only Info lines are collected and compared as a complete list, so a start, sleep or finish
  // message slipping through would fail the test. The new window is 128 although the image has
  // just four sections, because the cut applies to the window size and not to what was sent.
  for (const auto& l : logs.lines())
    if (l.level == static_cast<int>(Level::Info)) infos.push_back(l.message);
  EXPECT_EQ(infos, (std::vector<std::string>{"ONU: ABCD00001a2b  Returned 'Proc Error' (1) for Download Section 3",
                                             "ONU: ABCD00001a2b  Download Section retry 1 with window size 128"}));
  EXPECT_TRUE(console.str().empty());

  // Not quiet: a progress line per window on the console.
  onu(0x600);
  auto loud = request(write_image(pattern(100)));
  loud.console = &console;
  EXPECT_TRUE(sendOmciSoftwareDownload(loud).ok);
  // The line is written when the window starts, hence 0 of 4 blocks. The stream was shown to be
  // empty above, so the text can come only from this second download.
  EXPECT_NE(console.str().find("ONU: ABCD00000600  Downloading 0% (0 of 4 blocks)"), std::string::npos);
}

// ---- the receive thread's filters, without a socket ----

emu::Bytes response_frame(uint8_t type, uint32_t vssn = kVssn, const char* vendor = "ABCD", const char* src = kDownloadOlt,
                          const char* dst = kHost) {
  // By default a frame the filter should keep, sent from the OLT to the host. Callers vary the
  // type, the serial or an address. The transaction id is in bytes 23 and 24 and the message type
  // in byte 25, the offsets the tests below rely on.
  emu::OmciMessage m;
  m.dst = emu::parse_mac(dst);
  m.src = emu::parse_mac(src);
  m.vendor_id = vendor;
  m.vssn = vssn;
  m.tid = 0x8001;
  m.msg_type = type;
  m.class_id = 7;
  m.instance = 1;
  return emu::build_omci_frame(m);
}

TEST(OmciUpgradeSniffer, FilterKeepsOnlyTheDownloadResponsesOfItsOnu) {
  auto mgmt = std::make_shared<MgmtInterface>("lo", kHost);
  Omci_Upgrade_Sniffer_Thread t(mgmt, "02:00:00:00:01:01", OnuSerial{"ABCD", kVssn});
  const std::string text = t.filter_text();
  EXPECT_EQ(text,
            "ether src 02:00:00:00:01:01 && ether dst 02:00:00:00:00:aa && ether proto 43208 && ether[14] == 12 && "
            "ether[15:4] == 0x41424344 && ether[19:4] == 0x00001a2b && (ether[25] == 51 || ether[25] == 52 || "
            "ether[25] == 53)");
  // The text is also compiled and run on each frame, so a filter that reads correctly but matches
  // the wrong bytes is caught.
  const BpfProgramFilter kernel(text);
  struct Case {
    const char* name;
    emu::Bytes frame;
    bool keep;
  };
  // The first three differ only in type, 0x33 to 0x35, which are the 51 to 53 of the filter text.
  // Each rejected frame changes one property. The shifted VSSN shows that all 32 bits are compared
  // in place, and the short frame of 25 bytes ends just before the type at offset 25.
  const Case cases[] = {
      {"start response", response_frame(0x33), true},
      {"section response", response_frame(0x34), true},
      {"end response", response_frame(0x35), true},
      {"get response", response_frame(0x29), false},
      {"other VSSN", response_frame(0x34, 0x1a2c), false},
      {"VSSN with the same digits shifted", response_frame(0x34, 0x1a2b0000), false},
      {"other vendor", response_frame(0x34, kVssn, "ABCE"), false},
      {"other OLT", response_frame(0x34, kVssn, "ABCD", "02:00:00:00:01:02"), false},
      {"to another host", response_frame(0x34, kVssn, "ABCD", kDownloadOlt, "02:00:00:00:00:ab"), false},
      {"too short", [] { emu::Bytes f = response_frame(0x34); f.resize(25); return f; }(), false},
  };
  t.use_software_filter(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes f(c.frame.begin(), c.frame.end());
    // 26 bytes is the least that contains offset 25, so the shorter frame is given to the software
    // filter alone.
    if (f.size() >= 26) {
      EXPECT_EQ(kernel.matches(f), c.keep) << "kernel filter";
    }
    // _filter_frame returns true for a frame to be dropped, hence the negation.
    EXPECT_EQ(!t._filter_frame(f), c.keep) << "software filter";
  }
}

TEST(OmciUpgradeSniffer, StoreAnswersByTransactionIdAndClears) {
  common::ManualClock clock;
  clock.set_auto_advance(true);
  auto mgmt = std::make_shared<MgmtInterface>("lo", kHost);
  Omci_Upgrade_Sniffer_Thread t(mgmt, kDownloadOlt, OnuSerial{"ABCD", kVssn}, 0, std::chrono::hours(4), &clock);
  const std::string osn = "ABCD00001a2b";
  auto frame = [](uint16_t tid) {
    emu::Bytes f = response_frame(0x34);
    // Overwrites the transaction id, high byte first, so that the frames differ only in the id the
    // store looks them up by.
    f[23] = static_cast<uint8_t>(tid >> 8);
    f[24] = static_cast<uint8_t>(tid);
    return Bytes(f.begin(), f.end());
  };
  t.file_frame(frame(0x8001));
  t.file_frame(frame(0x8002));
  // Asks for the second frame while an older one is in front of it, so taking simply the first in
  // the queue would return 0x8001 and fail.
  auto got = t.get_frame_from_addr(std::chrono::seconds(3), false, osn, kDownloadOlt, uint16_t{0x8002});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[24], 0x02);
  // Frame 0x8001 is still stored at this point. A negative timeout nevertheless yields nothing,
  // even with no particular id asked for, and the frame must still be there for the next check.
  EXPECT_FALSE(t.get_frame_from_addr(-std::chrono::seconds(1), false, osn, kDownloadOlt, std::nullopt))
      << "negative timeout: at once";
  auto older = t.chk_for_frames(osn);
  ASSERT_TRUE(older) << "the answer to another id stays";
  EXPECT_EQ((*older)[24], 0x01);
  t.file_frame(frame(0x8003));
  // Two frames are filed so that clearing has to remove more than the first one.
  t.file_frame(frame(0x8004));
  t.clear_frames_from_addr(osn);
  EXPECT_FALSE(t.chk_for_frames(osn));
  LogCapture logs("WURO");
  // Nothing is stored under this id, and the auto-advancing clock supplies the second of waiting,
  // so the time-out and its warning come without a real delay.
  EXPECT_FALSE(t.get_frame_from_addr(std::chrono::seconds(1), true, osn, kDownloadOlt, uint16_t{0x8005}));
  EXPECT_TRUE(logs.has(Level::Warning, "Timed out Waiting for frames from ABCD00001a2b"));
}

}  // namespace
}  // namespace wuro::omci
