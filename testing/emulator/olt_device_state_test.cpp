/*
 * Drives an emulated OLT with raw management frames and checks both the bytes it answers and the
 * state its personality reports. Requests go through one helper that builds the frame, hands it to
 * the emulator and reads the tapped answer; the lock, reset, register and firmware tests mix this
 * with direct calls on the personality. Time moves only when a test advances the manual clock, so
 * lock expiry and the quiet time after a reset can be checked to the millisecond. Within a test
 * the order matters, since later expectations build on state left by earlier requests. Cookie
 * encoding is tested alone, without an emulator.
 */
#include "testing/emulator/olt_device_state.h"

#include <gtest/gtest.h>

#include "testing/emulator/paxu_file_receiver.h"
#include "testing/emulator/paxu_hw_memory.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/emulator/paxu_test_wire.h"
#include "testing/emulator/wire_bytes.h"

namespace testkit::emu::paxu {
namespace {

using wire::operator+;

using namespace std::chrono_literals;

const char* kDeviceStateOlt = "02:00:00:00:0a:01";
const char* kHostA = "02:00:00:00:0b:01";
const char* kHostB = "02:00:00:00:0b:02";

// EtherType, subtype 3, flags 0x0050, OAM code 0xFE, OUI 2A EA 15, opcode.
Bytes header(uint8_t opcode) { return from_hex("a8 c8 03 00 50 fe 2a ea 15") + Bytes{opcode}; }
// Object context for instance 0: 0c, 0d ce, length 4, then four instance bytes. Answers to Get and
// Set echo these 8 bytes right after the opcode.
const Bytes kDevice0 = from_hex("0c 0d ce 04 00 00 00 00");

// An emulated OLT on a tapped emulator whose lock and quiet time run on a
// test clock.
class OltDevice : public TappedEmuFixture {
 protected:
  OltDevice() {
    PaxuOptions o;
    o.clock = &clock_;
    // The reset tests count on this exact value: still silent after 999 ms, answering again after
    // 1 ms more.
    o.reset_quiet = 1000ms;
    p_ = &PaxuPersonality::attach(emu_.add_device(kDeviceStateOlt), o);
    hw_ = PaxuHwMemory::attach(*p_);
  }

  // Sends a request from `host` and returns the body of the one answer
  // (from the opcode on, without the frame's padding after the end
  // marker), or "none".
  std::string ask(const char* host, uint8_t opcode, const Bytes& body) {
    // Drops answers to earlier requests, so the size check below counts only what this request
    // caused.
    forget_answers();
    Bytes f;
    const Mac d = parse_mac(kDeviceStateOlt), s = parse_mac(host);
    f.insert(f.end(), d.begin(), d.end());
    f.insert(f.end(), s.begin(), s.end());
    f = f + header(opcode) + body;
    // Pads to the 60-byte Ethernet minimum and never cuts a longer frame. A Get of one leaf has 12
    // address, 10 header, 8 context, 3 leaf and 2 marker bytes, 35 in all, so 25 zeros follow.
    f.resize(std::max<size_t>(f.size(), 60), 0);
    emu_.receive(f);
    auto a = answers();
    if (a.empty()) return "none";
    EXPECT_EQ(a.size(), 1u);
    // The answer must have the addresses swapped: the asking host as destination, the OLT as
    // source.
    EXPECT_EQ(to_hex(Bytes(a[0].begin(), a[0].begin() + 12)), to_hex(Bytes(s.begin(), s.end()) + Bytes(d.begin(), d.end())));
    // Offset 21 skips 12 address bytes and the 9 header bytes before the opcode, so the opcode
    // comes first in the result.
    return to_hex(Bytes(a[0].begin() + 21, a[0].end()));
  }
  // Appends the two-zero end marker itself, so callers pass only VCs. Callers that use ask
  // directly must add the marker to their bytes.
  std::string set(const char* host, const Bytes& vcs) { return trim(ask(host, op::kSet, kDevice0 + vcs + Bytes{0, 0})); }
  std::string get(const char* host, const Bytes& vds, uint8_t opcode = op::kGet) {
    return trim(ask(host, opcode, kDevice0 + vds + Bytes{0, 0}));
  }
  // The answer up to the end marker (answers are padded to 60 bytes).
  static std::string trim(const std::string& hex) {
    // "none" is not hex and has to pass through before from_hex sees it.
    if (hex == "none") return hex;
    Bytes b = from_hex(hex);
    // opcode, object context of 8 bytes, then VCs: walk them to the end marker.
    size_t pos = 1;
    // A zero where a VC's branch would stand is the end marker. For "de 00 23 80 00 00" after a
    // Set Response head, the walk goes from 1 to 9 over the context, then to 13 over the VC, and
    // the result keeps 15 bytes.
    while (pos < b.size() && b[pos] != 0) {
      if (pos + 4 > b.size()) break;
      const uint8_t lb = b[pos + 3];
      size_t len = 0;
      // The context is tested first because its length byte is always literal. In other VCs a
      // length of 0 stands for kMaxVcData, and a byte of 0x80 or more is a result code with no
      // data, so len stays 0.
      if (b[pos] == 0x0c) len = lb;
      else if (b[pos + 1] & 0x80) len = kMaxVcData;
      else if (lb < 0x80) len = lb == 0 ? kMaxVcData : lb;
      pos += 4 + len;
    }
    // Keeps the two marker bytes; the min stops resize from growing an answer that ends early.
    b.resize(std::min(b.size(), pos + 2));
    return to_hex(b);
  }

  common::ManualClock clock_;
  PaxuPersonality* p_ = nullptr;
  std::shared_ptr<PaxuHwMemory> hw_;
};

// Refused Sets begin with this head too: the outcome stands in each VC that follows, 80 for
// success or a code such as a6 or 86.
const std::string kSetOk = "04 0c 0d ce 04 00 00 00 00";  // Set Response head

TEST_F(OltDevice, ManagementLockTakenRefreshedAndReleasedByHost) {
  const Mac a = parse_mac(kHostA), b = parse_mac(kHostB);
  // Unheld, the lock reads as {0, 0}.
  EXPECT_EQ(get(kHostA, from_hex("de 00 2e")), "02 0c 0d ce 04 00 00 00 00 de 00 2e 04 01 00 01 00 00 00");
  // {"expires_in": 60, "force": 1} as the library sends it.
  EXPECT_EQ(set(kHostA, from_hex("de 00 2e 04 01 3c 01 01")), kSetOk + " de 00 2e 80 00 00");
  EXPECT_EQ(p_->lock_holder(), a);
  EXPECT_EQ(get(kHostB, from_hex("de 00 2e")), "02 0c 0d ce 04 00 00 00 00 de 00 2e 04 01 3c 01 01 00 00")
      << "another host may read the lock";

  // 20.5 s of the 60 s are gone, which leaves 39.5 s and reads as 40.
  clock_.advance(std::chrono::milliseconds(20500));
  EXPECT_EQ(p_->lock_expires_in(), 40u) << "whole seconds left, rounded up";
  // Force 2 sets the expiry of the holder's own lock.
  EXPECT_EQ(set(kHostA, from_hex("de 00 2e 05 02 02 58 01 02")), kSetOk + " de 00 2e 80 00 00");
  // The two-byte field 02 58 is 0x0258, 600 seconds, counted from now and not added to the time
  // left.
  EXPECT_EQ(p_->lock_expires_in(), 600u);

  // Another host: force 2 and other Sets are refused; Gets are answered.
  EXPECT_EQ(set(kHostB, from_hex("de 00 2e 04 01 3c 01 02")), kSetOk + " de 00 2e a6 00 00");
  // The lock guards other leaves as well, not just its own.
  EXPECT_EQ(set(kHostB, from_hex("de 00 23 02 01 05")), kSetOk + " de 00 23 a6 00 00");
  EXPECT_EQ(set(kHostB, from_hex("de 00 2e 04 01 00 01 02")), kSetOk + " de 00 2e a6 00 00")
      << "another host cannot release it";
  EXPECT_EQ(p_->lock_holder(), a);
  EXPECT_EQ(set(kHostA, from_hex("de 00 23 02 01 05")), kSetOk + " de 00 23 80 00 00");

  // Force 1 takes it from the holder.
  EXPECT_EQ(set(kHostB, from_hex("de 00 2e 04 01 3c 01 01")), kSetOk + " de 00 2e 80 00 00");
  EXPECT_EQ(p_->lock_holder(), b);
  // Expiry 0 gives it up; then anyone may write.
  EXPECT_EQ(set(kHostB, from_hex("de 00 2e 04 01 00 01 02")), kSetOk + " de 00 2e 80 00 00");
  EXPECT_FALSE(p_->lock_holder());
  EXPECT_EQ(set(kHostA, from_hex("de 00 23 02 01 06")), kSetOk + " de 00 23 80 00 00");

  // Lock writes are recorded even when refused, while Sets of other leaves are not: two by host A,
  // then host B's refused claim, refused release, takeover by force 1 and release make six.
  const auto w = p_->lock_writes();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0].host, a);
  EXPECT_EQ(w[0].expires_in, 60u);
  EXPECT_EQ(w[0].force, 1u);
  EXPECT_EQ(w[1].expires_in, 600u);
  // Records are stamped from the test clock, so the gap equals the single advance between the two
  // writes.
  EXPECT_EQ(w[1].at - w[0].at, std::chrono::milliseconds(20500));
  EXPECT_EQ(w[2].code, rc::kInvalidState);
  EXPECT_EQ(w[5].host, b);
  EXPECT_EQ(w[5].expires_in, 0u);
}

TEST_F(OltDevice, LockExpiresOnTheClockAndFreeLockIsClaimedByForce2) {
  EXPECT_EQ(set(kHostA, from_hex("de 00 2e 04 01 0a 01 02")), kSetOk + " de 00 2e 80 00 00")
      << "force 2 on a free lock claims it";
  EXPECT_EQ(p_->lock_holder(), parse_mac(kHostA));
  clock_.advance(9s);
  EXPECT_EQ(set(kHostB, from_hex("de 00 23 02 01 05")), kSetOk + " de 00 23 a6 00 00");
  // The lock ends at exactly 10 s (0x0a), with no request needed to free it.
  clock_.advance(1s);
  EXPECT_FALSE(p_->lock_holder());
  EXPECT_EQ(set(kHostB, from_hex("de 00 23 02 01 05")), kSetOk + " de 00 23 80 00 00");
  EXPECT_EQ(set(kHostB, from_hex("de 00 2e 04 01 0a 01 02")), kSetOk + " de 00 2e 80 00 00");
  EXPECT_EQ(p_->lock_holder(), parse_mac(kHostB));
}

TEST_F(OltDevice, MalformedLockWritesAreBadParameters) {
  // The VC length bytes all fit their data; what is wrong lies in the value inside, so the OLT can
  // still answer each VC with its own code.
  const char* cases[] = {
      "de 00 2e 04 01 3c 01 03",  // force 3
      "de 00 2e 01 80",           // no expiry
      "de 00 2e 04 01 3c 05 01",  // EC runs past the value
      "de 00 2e 06 01 3c 01 01 01 01",  // three fields
  };
  for (const char* c : cases) {
    Bytes vc = from_hex(c);
    // The answer repeats the branch and leaf, the first three bytes, and puts the code 86 where
    // the length was.
    const std::string code_vc = to_hex(Bytes(vc.begin(), vc.begin() + 3)) + " 86 00 00";
    EXPECT_EQ(set(kHostA, vc), kSetOk + " " + code_vc) << c;
  }
  EXPECT_FALSE(p_->lock_holder());
  // All four refused writes are recorded, though none took the lock.
  EXPECT_EQ(p_->lock_writes().size(), 4u);
  // The lock alone, expiry present and force absent: force 2.
  EXPECT_EQ(set(kHostA, from_hex("de 00 2e 02 01 1e")), kSetOk + " de 00 2e 80 00 00");
  EXPECT_EQ(p_->lock_expires_in(), 30u);
}

TEST_F(OltDevice, ResetDropsRamStateCookiesLockAndWireObjectsThenGoesQuiet) {
  // The device's own value 1 differs from the 9 written over the wire next, so the read after the
  // reset shows which of the two survived.
  p_->set(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x0023}, ec::ui(1));
  // Wire writes: RAM, SAVE, PERS and SYST of four leaves, cookies, a lock, an object.
  EXPECT_EQ(set(kHostA, from_hex("de 00 23 02 01 09")), kSetOk + " de 00 23 80 00 00");
  EXPECT_EQ(trim(ask(kHostA, op::kSetSave, kDevice0 + from_hex("de 00 26 02 01 11 00 00"))),
            "44 0c 0d ce 04 00 00 00 00 de 00 26 80 00 00");
  EXPECT_EQ(trim(ask(kHostA, op::kSetPers, kDevice0 + from_hex("de 00 02 02 01 02 00 00"))),
            "84 0c 0d ce 04 00 00 00 00 de 00 02 80 00 00");
  EXPECT_EQ(trim(ask(kHostA, op::kSetSyst, kDevice0 + from_hex("de 00 0f 02 01 07 00 00"))),
            "c4 0c 0d ce 04 00 00 00 00 de 00 0f 80 00 00");
  EXPECT_EQ(get(kHostA, from_hex("de 00 02 de 00 26")),
            "02 0c 0d ce 04 00 00 00 00 de 00 02 02 01 01 de 00 26 a1 00 00")
      << "SAVE and PERS reach RAM only at the next reset";
  // Cookies [{"key": "wuro", "value": "1"}].
  EXPECT_EQ(set(kHostA, from_hex("de 00 31 08 07 04 77 75 72 6f 01 31")), kSetOk + " de 00 31 80 00 00");
  // In the value above, 07 is the row length: 04 and "wuro" take five bytes, 01 and "1" take two.
  EXPECT_EQ(p_->cookies(), (std::vector<OltCookie>{{"wuro", "1"}}));
  EXPECT_EQ(set(kHostA, from_hex("de 00 2e 04 01 3c 01 01")), kSetOk + " de 00 2e 80 00 00");
  // Object 7 is added by the test and object 1 is created over the wire below; the reset must
  // treat them differently.
  p_->add_object(obj::kTrafficProfile, 7);
  EXPECT_EQ(set(kHostA, from_hex("6e 70 01 04 03 0c 07 0f")),
            kSetOk + " 6e 70 01 09 08 0c 07 0f 04 00 00 00 01 00 00");
  // Asserted so that its absence after the reset proves something.
  ASSERT_TRUE(p_->has_object(obj::kTrafficProfile, 1));

  // "Action Reset" carries no value: the empty-list VC.
  EXPECT_EQ(set(kHostA, from_hex("de 70 01 01 80")), kSetOk + " de 70 01 80 00 00");
  // The reset request itself is still answered; silence starts after it.
  EXPECT_EQ(p_->resets(), 1);
  EXPECT_TRUE(p_->rebooting());
  EXPECT_EQ(get(kHostA, from_hex("de 00 23")), "none") << "quiet while it boots";
  clock_.advance(999ms);
  EXPECT_EQ(get(kHostA, from_hex("de 00 23")), "none");
  clock_.advance(1ms);
  EXPECT_FALSE(p_->rebooting());

  EXPECT_EQ(get(kHostA, from_hex("de 00 23 de 00 26 de 00 02 de 00 0f")),
            "02 0c 0d ce 04 00 00 00 00 de 00 23 02 01 01 de 00 26 02 01 11 de 00 02 02 01 02 de 00 0f a1 00 00")
      << "RAM: the device's own value, SAVE and PERS on top; SYST stays apart";
  EXPECT_EQ(get(kHostA, from_hex("de 00 0f"), op::kGetSyst), "c2 0c 0d ce 04 00 00 00 00 de 00 0f 02 01 07 00 00");
  EXPECT_EQ(get(kHostA, from_hex("de 00 31")), "02 0c 0d ce 04 00 00 00 00 de 00 31 03 02 80 80 00 00")
      << "cookies are gone: the OLT's empty table";
  EXPECT_EQ(p_->cookies(), std::vector<OltCookie>{});
  // Only 1 s of the 60 s lock has passed, so the reset freed it and not the expiry.
  EXPECT_FALSE(p_->lock_holder());
  EXPECT_FALSE(p_->has_object(obj::kTrafficProfile, 1));
  EXPECT_TRUE(p_->has_object(obj::kTrafficProfile, 7)) << "the test's own objects stay";
}

TEST_F(OltDevice, ResetListenersAndTheMarkerRegister) {
  // Read HW answers: the leaf, the length and the data, then the end marker.
  auto reg_read = [&] {
    // Cut by substr, not trim: leaf f0 01 has its high bit set, which trim would take for
    // kMaxVcData bytes. 32 characters are 11 bytes of hex with their spaces.
    return ask(kHostA, hw::kReadHw, from_hex("de f0 01 08 00 00 05 01 00 00 00 01 00 00")).substr(0, 32);
  };
  EXPECT_EQ(reg_read(), "e2 de f0 01 04 ff ff ff ff 00 00") << "all ones after power-on";
  EXPECT_EQ(ask(kHostA, hw::kWriteHw, from_hex("de f0 01 08 00 00 05 01 00 ab cd ef 00 00")).substr(0, 17),
            "e4 de f0 01 80 00");
  EXPECT_EQ(reg_read(), "e2 de f0 01 04 00 ab cd ef 00 00");
  int heard = 0;
  p_->add_reset_listener([&] { ++heard; });
  p_->reset();
  // The listener has run by the time reset returns, before the quiet time is over.
  EXPECT_EQ(heard, 1);
  // Without this the register read would fall in the quiet time and get "none".
  clock_.advance(1s);
  EXPECT_EQ(reg_read(), "e2 de f0 01 04 ff ff ff ff 00 00") << "a reset brings the power-on value back";
}

// "APP", "R4.1.0", "0123abcd", 0, 1700000000: the record of the preload.
const std::string kRunningR410 = "03 41 50 50 06 52 34 2e 31 2e 30 08 30 31 32 33 61 62 63 64 01 00 04 65 53 f1 00";
// A record of five empty fields, 80 each, matching the five fields of a filled version record.
const std::string kEmptyBankRow = "05 80 80 80 80 80";

TEST_F(OltDevice, FirmwareVersionAndBankTableAsTheOltSendsThem) {
  EXPECT_EQ(get(kHostA, from_hex("de 00 1b")), "02 0c 0d ce 04 00 00 00 00 de 00 1b 1b " + kRunningR410 + " 00 00");
  // The table's length 2e is 46: one length byte and 27 record bytes for bank 0, plus three empty
  // rows of 6 bytes.
  EXPECT_EQ(get(kHostA, from_hex("de 00 29 de 00 2a de 00 2b de 00 2c")),
            "02 0c 0d ce 04 00 00 00 00 de 00 29 2e 1b " + kRunningR410 + " " + kEmptyBankRow + " " + kEmptyBankRow +
                " " + kEmptyBankRow + " de 00 2a 02 01 00 de 00 2b 02 01 00 de 00 2c 02 01 01 00 00");

  // "beef" is four characters shorter than the build string before it, so the record shrinks from
  // 0x1b to 0x17 bytes.
  p_->set_firmware_release("R3.2.0", "beef");
  EXPECT_EQ(get(kHostA, from_hex("de 00 1b")),
            "02 0c 0d ce 04 00 00 00 00 de 00 1b 17 03 41 50 50 06 52 33 2e 32 2e 30 04 62 65 65 66 01 00 04 65 53 f1 "
            "00 00 00");
  EXPECT_EQ(p_->bank(0).version->release, "R3.2.0") << "the running release is the active bank's";

  p_->set_legacy_firmware(true);
  EXPECT_EQ(get(kHostA, from_hex("de 00 29 de 00 2a")),
            "02 0c 0d ce 04 00 00 00 00 de 00 29 06 " + kEmptyBankRow + " de 00 2a a1 00 00")
      << "legacy firmware: the empty table and no bank attributes";
}

TEST_F(OltDevice, UploadGoesToTheDownloadBankAndBootsFromTheNextActiveOne) {
  PaxuFileReceiver rx(*p_);
  // Download bank: the running bank and bank 4 are refused.
  EXPECT_EQ(set(kHostA, from_hex("de 00 2c 02 01 00")), kSetOk + " de 00 2c a6 00 00");
  // A bank number out of range gets 86, while the running bank, a valid number in the wrong state,
  // gets a6.
  EXPECT_EQ(set(kHostA, from_hex("de 00 2c 02 01 04")), kSetOk + " de 00 2c 86 00 00");
  EXPECT_EQ(set(kHostA, from_hex("de 00 2c 02 01 02")), kSetOk + " de 00 2c 80 00 00");
  EXPECT_EQ(p_->download_bank(), 2);

  const Bytes image = from_hex("11 22 33 44 55");
  ASSERT_FALSE(rx.answer(from_hex("01 66 77")).empty());
  // The 05 counts the five image bytes that follow it.
  ASSERT_FALSE(rx.answer(from_hex("02 00 00 00 05 11 22 33 44 55")).empty());
  EXPECT_FALSE(p_->bank(2).version) << "nothing stored before the closing Ack";
  ASSERT_FALSE(rx.answer(from_hex("03 00 00 00")).empty());
  const OltBank b2 = p_->bank(2);
  EXPECT_EQ(b2.image, image);
  // Must stop the test when unset, as the next lines dereference the optional.
  ASSERT_TRUE(b2.version);
  EXPECT_EQ(b2.version->release, "R4.1.0");
  EXPECT_EQ(b2.version->build_sha, "38a05a29") << "CRC-32 of the image";
  EXPECT_FALSE(p_->bank(1).version);

  // Next active: an empty bank is refused; bank 2 boots at the next reset.
  EXPECT_EQ(set(kHostA, from_hex("de 00 2b 02 01 03")), kSetOk + " de 00 2b a6 00 00");
  EXPECT_EQ(set(kHostA, from_hex("de 00 2b 02 01 02")), kSetOk + " de 00 2b 80 00 00");
  // Choosing the next active bank changes nothing until the reset.
  EXPECT_EQ(p_->active_bank(), 0);
  EXPECT_EQ(set(kHostA, from_hex("de 70 01 01 80")), kSetOk + " de 70 01 80 00 00");
  clock_.advance(1s);
  EXPECT_EQ(p_->active_bank(), 2);
  EXPECT_EQ(p_->running_firmware().build_sha, "38a05a29");
  EXPECT_EQ(get(kHostA, from_hex("de 00 2a de 00 2c")),
            "02 0c 0d ce 04 00 00 00 00 de 00 2a 02 01 02 de 00 2c 02 01 03 00 00")
      << "the download bank moves off the bank now running";

  // A refused closing Ack stores nothing.
  rx.set_final_code(11);  // "Corrupted File"
  rx.answer(from_hex("01 66"));
  rx.answer(from_hex("02 00 00 00 01 99"));
  rx.answer(from_hex("03 00 00 00"));
  // Bank 3 is the one to look at, because it became the download bank when bank 2 booted.
  EXPECT_FALSE(p_->bank(3).version);
}

TEST(OltDeviceValues, CookieTablesParseAndBuild) {
  EXPECT_EQ(to_hex(cookies_value({})), "02 80 80");
  // Rows follow one another with no length for the whole table; an empty value is written as 80.
  EXPECT_EQ(to_hex(cookies_value({{"a", "b"}, {"cd", ""}})), "04 01 61 01 62 04 02 63 64 80");
  struct Case {
    const char* hex;
    // nullopt means the bytes are refused, an empty vector means a valid table without rows.
    std::optional<std::vector<OltCookie>> rows;
  } cases[] = {
      {"02 80 80", std::vector<OltCookie>{}},
      {"80", std::vector<OltCookie>{}},
      {"", std::vector<OltCookie>{}},
      {"04 01 61 01 62 04 02 63 64 80", std::vector<OltCookie>{{"a", "b"}, {"cd", ""}}},
      {"04 01 61 01", std::nullopt},        // row cut short
      {"02 01 61", std::nullopt},            // one field in a row
      {"06 01 61 01 62 01 63", std::nullopt},  // three fields
  };
  // Three encodings parse as the empty table, though cookies_value builds only "02 80 80".
  for (const auto& c : cases) EXPECT_EQ(parse_cookies(from_hex(c.hex)), c.rows) << c.hex;
}

}  // namespace
}  // namespace testkit::emu::paxu
