/*
 * Tests the OMCI emulation in memory, with no network link. Frames are first checked against
 * public hex samples, for decoding, encoding and malformed input. The OmciRelay fixture then hands
 * request frames to the relay and captures the answers through a sender callback, so most tests
 * are a request, its parsed answer and a look at the ONU's store. Two derived fixtures add helpers
 * for the MIB upload and for the software download, whose requests must come in protocol order.
 * Captured frames are guarded by a mutex because delayed answers leave on another thread.
 */
#include "testing/emulator/omci_personality.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "testing/emulator/omci_classes.h"

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;

const char* kOmciOlt = "02:00:00:00:0a:01";
const char* kController = "02:00:00:00:0c:01";

// The 1904.2 part in front of an OMCI message: OLT, controller, EtherType,
// subtype 12, vendor id "ABCD" and VSSN 0x00001234.
std::string header_hex(bool to_olt = true) {
  // The same addresses as kOmciOlt and kController without the colons; they have to change
  // together. The header is 14 Ethernet bytes, one subtype byte, four of vendor id and four of
  // VSSN, so the message starts at frame offset 23.
  const std::string olt = "020000000a01", ctl = "020000000c01";
  return (to_olt ? olt + ctl : ctl + olt) + "a8c8" + "0c" + "41424344" + "00001234";
}

// OMCI messages (from the transaction id to the trailer) restated as data from
// the public test suite of omci-lib-go (github.com/opencord/omci-lib-go, its
// *_test.go frames); no code taken.
struct PublicFrame {
  const char* name;
  // 44 bytes: transaction id (2), message type (1), device identifier (1), class (2), instance
  // (2), contents (32) and trailer (4).
  const char* hex;
  // This field and the three after it are the values the parser must find in hex, written out
  // separately so that the parser is not checked against itself.
  uint16_t tid;
  uint8_t type;
  uint16_t cls;
  uint16_t inst;
};
// Tests pick entries by index, for example 0 and 1 for the ANI-G Get and its answer or 9 and 10
// for the download start. New frames belong at the end, or those indexes shift.
const PublicFrame kPublic[] = {
    {"get ani-g", "035e490a01070000004400000000000000000000000000000000000000000000000000000000000000000028", 0x035e,
     0x49, 263, 0},
    {"get ani-g response", "035e290a01070000000044dbcb05f10000000000000000000000000000000000000000000000000000000028",
     0x035e, 0x29, 263, 0},
    {"set t-cont alloc id", "0003480A01068000800004000000000000000000000000000000000000000000000000000000000000000028",
     0x0003, 0x48, 262, 0x8000},
    {"create gem port network ctp",
     "000C440A010C0100040080000301000000000000000000000000000000000000000000000000000000000028", 0x000c, 0x44, 268,
     0x0100},
    {"alarm pptp ethernet uni",
     "0000100a000b0104800000000000000000000000000000000000000000000000000000000000000500000028", 0x0000, 0x10, 11,
     0x0104},
    {"mib upload", "03604d0a00020000000000000000000000000000000000000000000000000000000000000000000000000028", 0x0360,
     0x4d, 2, 0},
    {"mib upload response", "03602d0a00020000011200000000000000000000000000000000000000000000000000000000000000000028",
     0x0360, 0x2d, 2, 0},
    {"mib upload next", "02864e0a00020000003a00000000000000000000000000000000000000000000000000000000000000000028",
     0x0286, 0x4e, 2, 0},
    {"mib upload next response",
     "02862e0a0002000001150000fff0000000000000000000010100000000010000000000000000000000000028", 0x0286, 0x2e, 2, 0},
    {"start software download",
     "0004530a00070001ff000f424001000100000000000000000000000000000000000000000000000000000028", 0x0004, 0x53, 7, 1},
    {"start software download response",
     "0004330a0007000100ff00000000000000000000000000000000000000000000000000000000000000000028", 0x0004, 0x33, 7, 1},
    {"download section", "0008140a00070001cc0102030405060708091011121314151617181920212223242526272829303100000028",
     0x0008, 0x14, 7, 1},
    {"download section response",
     "0022340a00070001061f00000000000000000000000000000000000000000000000000000000000000000028", 0x0022, 0x34, 7, 1},
};

// Pass false for a frame that the OLT sends: the two addresses swap places and the rest stays the
// same.
Bytes frame_of(const std::string& message_hex, bool to_olt = true) {
  return from_hex(header_hex(to_olt) + message_hex);
}

TEST(OmciFrame, PublicFramesDecodeToTheirFieldsAndReencodeByteForByte) {
  for (const auto& pf : kPublic) {
    SCOPED_TRACE(pf.name);
    const Bytes f = frame_of(pf.hex);
    ASSERT_EQ(f.size(), kOmciBaselineFrame);
    OmciParsed p = parse_omci_frame(f);
    ASSERT_TRUE(p.msg) << to_string(p.error);
    EXPECT_EQ(p.msg->tid, pf.tid);
    EXPECT_EQ(p.msg->msg_type, pf.type);
    EXPECT_EQ(p.msg->class_id, pf.cls);
    EXPECT_EQ(p.msg->instance, pf.inst);
    EXPECT_EQ(p.msg->device_id, kOmciBaseline);
    EXPECT_EQ(p.msg->vendor_id, "ABCD");
    EXPECT_EQ(p.msg->vssn, 0x1234u);
    EXPECT_EQ(p.msg->dst, parse_mac(kOmciOlt));
    EXPECT_EQ(p.msg->src, parse_mac(kController));
    EXPECT_EQ(p.msg->contents.size(), kOmciBaselineContents);
    // Rebuilding from the parsed message must also restore the trailer, whose last byte 0x28 is
    // 40: 8 header bytes and 32 of contents.
    EXPECT_EQ(to_hex(build_omci_frame(*p.msg)), to_hex(f));
  }
  // A few contents read field by field.
  auto contents = [](const char* hex) { return parse_omci_frame(frame_of(hex)).msg->contents; };
  const Bytes set_tcont = contents(kPublic[2].hex);
  EXPECT_EQ(set_tcont[0] << 8 | set_tcont[1], 0x8000) << "alloc_id mask";
  // The value follows the two mask bytes: 0x04 0x00 is 1024.
  EXPECT_EQ(set_tcont[2] << 8 | set_tcont[3], 1024);
  const Bytes alarm = contents(kPublic[4].hex);
  EXPECT_EQ(alarm[0], 0x80) << "alarm 0 (LAN-LOS)";
  EXPECT_EQ(alarm[31], 5) << "alarm sequence number";
  const Bytes section = contents(kPublic[11].hex);
  // The first content byte of a section is its number, which leaves 31 bytes of image data. The
  // last of them is at index 31.
  EXPECT_EQ(section[0], 0xcc);
  EXPECT_EQ(section[31], 0x31);
}

TEST(OmciFrame, BaselineAndExtendedLayouts) {
  OmciMessage m;
  m.dst = parse_mac(kOmciOlt);
  m.src = parse_mac(kController);
  m.vendor_id = "ABCD";
  m.vssn = 0x1a2b;  // a short VSSN is the 32-bit number 00 00 1A 2B
  m.tid = 0x0102;
  m.msg_type = omci_mt::MibReset;
  m.class_id = 2;
  // No contents were set, so the builder has to fill the 32 content bytes with zeros to reach 23 +
  // 8 + 32 + 4 = 67 bytes.
  const Bytes reset = build_omci_frame(m);
  ASSERT_EQ(reset.size(), 67u);
  // The VSSN takes offsets 19 to 22 in big-endian order, behind the vendor id.
  EXPECT_EQ(to_hex(Bytes(reset.begin() + 19, reset.begin() + 23)), "00 00 1a 2b");
  EXPECT_EQ(reset[25], 0x4f);
  EXPECT_EQ(reset[26], 0x0a);
  // Offsets 31 to 62 are the contents and 63 to 65 the first three trailer bytes.
  for (size_t i = 31; i < 66; ++i) EXPECT_EQ(reset[i], 0) << i;
  EXPECT_EQ(reset[66], 0x28);

  // Extended: length after the instance, the contents, nothing behind them.
  m.msg_type = omci_mt::StartSoftwareDownload;
  m.device_id = kOmciExtended;
  m.class_id = 7;
  m.instance = 1;
  m.contents = from_hex("ff 00 0f 42 40 01 00 01");
  const Bytes ext = build_omci_frame(m);
  // From offset 23 on: transaction id 01 02, type 53, device identifier 0b, class 00 07, instance
  // 00 01, length 00 08 and the eight content bytes. The frame ends there, with no fill and no
  // trailer.
  EXPECT_EQ(to_hex(Bytes(ext.begin() + 23, ext.end())), "01 02 53 0b 00 07 00 01 00 08 ff 00 0f 42 40 01 00 01");
  OmciParsed back = parse_omci_frame(ext);
  ASSERT_TRUE(back.msg);
  EXPECT_EQ(back.msg->contents, m.contents);
  // The public extended Set (omci-lib-go): ONU-G administrative state.
  OmciParsed pub = parse_omci_frame(from_hex(header_hex() + "0107480b010000000003020001"));
  ASSERT_TRUE(pub.msg);
  // The two length bytes are not part of the contents. What is left is mask 0x0200, the bit of
  // position 7, and the value 1.
  EXPECT_EQ(to_hex(pub.msg->contents), "02 00 01");
}

TEST(OmciFrame, MalformedFramesGiveAnErrorKindAndNeverOverRead) {
  const Bytes good = frame_of(kPublic[0].hex);
  const Bytes ext = from_hex(header_hex() + "0107480b010000000003020001");
  struct Case {
    const char* name;
    Bytes frame;
    OmciParseError want;
  };
  Bytes other_type = good;
  // Offset 13 is the low byte of the EtherType, so a8c8 becomes a800.
  other_type[13] = 0x00;
  Bytes other_subtype = good;
  other_subtype[14] = 0x03;
  Bytes bad_dev = good;
  // Offset 26 is the device identifier, which decides between the baseline and the extended
  // layout. A value that is neither leaves the parser without a layout.
  bad_dev[26] = 0x0c;
  Bytes ext_long = ext;
  ext_long[32] = 0x04;  // announces 4 content bytes, 3 follow
  // The cut points sit just before a needed byte. 26 bytes end ahead of the device identifier, 62
  // are one short of the baseline contents' end at 63, and 32 bytes of the extended frame hold
  // only half of its length field.
  const Case cases[] = {
      {"empty", {}, OmciParseError::Truncated},
      {"ethernet header only", Bytes(good.begin(), good.begin() + 14), OmciParseError::Truncated},
      {"up to the message type", Bytes(good.begin(), good.begin() + 26), OmciParseError::Truncated},
      {"baseline without its last content byte", Bytes(good.begin(), good.begin() + 62), OmciParseError::Truncated},
      {"another EtherType", other_type, OmciParseError::NotOmci},
      {"another subtype", other_subtype, OmciParseError::NotOmci},
      {"device identifier 0x0c", bad_dev, OmciParseError::BadDeviceId},
      {"extended length past the end", ext_long, OmciParseError::Truncated},
      {"extended without its length", Bytes(ext.begin(), ext.begin() + 32), OmciParseError::Truncated},
  };
  for (const auto& c : cases) {
    OmciParsed p = parse_omci_frame(c.frame);
    EXPECT_FALSE(p.msg) << c.name;
    EXPECT_EQ(p.error, c.want) << c.name << ": " << to_string(p.error);
  }
  // Every prefix parses without reading past it (the sanitizer build checks the reads).
  for (size_t n = 0; n <= good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    // Asks for a buffer without spare capacity, so that a read past the prefix leaves the
    // allocation, where a sanitizer can see it.
    cut.shrink_to_fit();
    // A baseline message is accepted from 63 bytes on, which is 23 + 8 + 32. The four trailer
    // bytes may be absent.
    EXPECT_EQ(parse_omci_frame(cut).msg.has_value(), n >= 63) << n;
  }
}

TEST(OmciClasses, MasksFollowPositions) {
  const OmciClassDef* gem = omci_class("GemPortNetworkCtp");
  ASSERT_NE(gem, nullptr);
  EXPECT_EQ(gem->id, 268);
  // Positions count from 1 and the mask from its top bit, so position p has the bit 0x8000 >> (p -
  // 1). Position 3, direction, gives 0x2000.
  EXPECT_EQ(OmciClassDef::mask_bit(gem->position("port_id")), 0x8000);
  EXPECT_EQ(OmciClassDef::mask_bit(gem->position("tcont_pointer")), 0x4000);
  EXPECT_EQ(OmciClassDef::mask_bit(gem->position("direction")), 0x2000);
  // Compares pointers: lookup by id and by name must lead to the same table entry. The explicit
  // uint16_t picks the overload by id.
  EXPECT_EQ(omci_class(uint16_t{263}), omci_class("AniG"));
  EXPECT_EQ(omci_class("NoSuchClass"), nullptr);
  // Every class fits the 16-bit mask.
  for (const auto& c : omci_classes()) EXPECT_LE(c.attrs.size(), 16u) << c.name;
}

// ---------------------------------------------------------------------------
// The relay without a link: frames handed in, answers captured.

class OmciRelay : public ::testing::Test {
 protected:
  // The emulator is never started here. The relay works on the device alone, and each answer goes
  // to the callback below in place of a socket.
  OmciRelay() : emu_(Options{"", "unused0"}), olt_(emu_.add_device(kOmciOlt)), relay_(olt_) {
    relay_.set_sender([this](const Bytes& f) {
      // Delayed answers call this from the relay's sender thread, so the captured list is changed
      // under the lock only.
      std::lock_guard g(m_);
      sent_.push_back(f);
      return true;
    });
    onu_ = &relay_.add_onu("ABCD", 0x1234);
  }

  // Returns a copy, so a test can read it without the lock while further answers arrive.
  std::vector<Bytes> sent() {
    std::lock_guard g(m_);
    return sent_;
  }
  void clear_sent() {
    std::lock_guard g(m_);
    sent_.clear();
  }

  // cls must be a name that omci_class() knows, because the lookup is dereferenced unchecked. A
  // test that needs an unknown class id overwrites class_id afterwards.
  OmciMessage req(uint8_t type, const char* cls, uint16_t inst, Bytes contents = {}, uint16_t tid = 0x0101) {
    OmciMessage m;
    m.dst = parse_mac(kOmciOlt);
    m.src = parse_mac(kController);
    m.vendor_id = "ABCD";
    m.vssn = 0x1234;
    m.tid = tid;
    m.msg_type = type;
    m.class_id = omci_class(cls)->id;
    m.instance = inst;
    m.contents = std::move(contents);
    return m;
  }

  // Sends a request and returns the single answer it got.
  OmciMessage ask(const OmciMessage& m) {
    // Drops earlier answers, so the count below belongs to this request. Tests that want to look
    // at sent() after ask() see only its answer.
    clear_sent();
    EXPECT_TRUE(relay_.deliver(build_omci_frame(m)));
    auto s = sent();
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function that returns void. On
    // failure an empty message is returned, so reading its contents by index is only valid after
    // an answer came.
    EXPECT_EQ(s.size(), 1u) << "answers to message type " << int(m.msg_type);
    if (s.empty()) return {};
    OmciParsed p = parse_omci_frame(s.front());
    EXPECT_TRUE(p.msg) << to_string(p.error);
    return p.msg.value_or(OmciMessage{});
  }
  OmciMessage ask(uint8_t type, const char* cls, uint16_t inst, Bytes contents = {}) {
    return ask(req(type, cls, inst, std::move(contents)));
  }

  // The order of these members matters: the relay is built on olt_, which refers to a device
  // inside emu_. Members are constructed in this order and destroyed in the reverse one, so the
  // relay goes before the emulator.
  Emulator emu_;
  Device& olt_;
  OmciOlt relay_;
  // Owned by relay_, and valid for as long as it lives.
  OmciOnu* onu_;
  std::mutex m_;
  std::vector<Bytes> sent_;
};

TEST_F(OmciRelay, AnswersReproduceThePublicResponses) {
  auto answer_hex = [&](const char* request_hex) {
    clear_sent();
    EXPECT_TRUE(relay_.deliver(frame_of(request_hex)));
    auto s = sent();
    // Anything but exactly one answer becomes a text that equals no hex string, so the comparison
    // fails and says why.
    return s.size() == 1 ? to_hex(s[0]) : std::string("no single answer");
  };
  auto want = [](const char* response_hex) { return to_hex(frame_of(response_hex, false)); };

  // The request's mask 0x0044 names positions 10 and 14. These two values give the bytes db cb 05
  // f1 of the public response.
  onu_->set_uint("AniG", 0, "optical_signal_level", 0xdbcb);
  onu_->set_uint("AniG", 0, "transmit_optical_level", 0x05f1);
  EXPECT_EQ(answer_hex(kPublic[0].hex), want(kPublic[1].hex));

  // 274 records with the priority queue record at number 0x3a.
  onu_->set_uint("PriorityQueue", 0, "related_port", 0x01010000);
  onu_->set_uint("PriorityQueue", 0, "weight", 1);
  // The expected record is zero in these ten attributes, so they are set here and not left to the
  // ONU's default values.
  for (const char* a : {"queue_configuration_option", "maximum_queue_size", "allocated_queue_size",
                        "discard_block_counter_reset_interval", "threshold_value_for_discarded_blocks",
                        "traffic_scheduler_pointer", "back_pressure_operation", "back_pressure_time",
                        "back_pressure_occur_queue_threshold", "back_pressure_clear_queue_threshold"})
    onu_->set_uint("PriorityQueue", 0, a, 0);
  // 0x112 is 274, the count the public response announces. The filler records only have to exist,
  // as just one of them is fetched.
  std::vector<MibRecord> records(0x112, MibRecord{"OnuG", 0, {"vendor_id"}});
  // Index 0x3a matches the command number in the public MIB upload next request. Twelve attributes
  // starting at position 1 make the mask 0xfff0.
  records[0x3a] = {"PriorityQueue",
                   0,
                   {"queue_configuration_option", "maximum_queue_size", "allocated_queue_size",
                    "discard_block_counter_reset_interval", "threshold_value_for_discarded_blocks", "related_port",
                    "traffic_scheduler_pointer", "weight", "back_pressure_operation", "back_pressure_time",
                    "back_pressure_occur_queue_threshold", "back_pressure_clear_queue_threshold"}};
  onu_->set_mib_records(records);
  EXPECT_EQ(answer_hex(kPublic[5].hex), want(kPublic[6].hex));
  EXPECT_EQ(answer_hex(kPublic[7].hex), want(kPublic[8].hex));

  // Start Software Download on image 1: the whole requested window granted.
  EXPECT_EQ(answer_hex(kPublic[9].hex), want(kPublic[10].hex));
  EXPECT_EQ(&relay_.add_onu("ABCD", 0x1234), onu_) << "adding again returns the same ONU";
  // An ONU that grants at most 32 sections.
  OmciOnuProfile narrow;
  // The profile holds the window less one, as the protocol does: 31 means 32 sections. The request
  // asks for 0xff, so the smaller 0x1f is granted.
  narrow.max_window_minus_one = 31;
  relay_.add_onu("WXYZ", 1, narrow);
  OmciMessage start = parse_omci_frame(frame_of(kPublic[9].hex)).msg.value();
  start.vendor_id = "WXYZ";
  start.vssn = 1;
  const Bytes granted = ask(start).contents;
  EXPECT_EQ(to_hex(Bytes(granted.begin(), granted.begin() + 3)), "00 1f 00");

  // A Download Section without acknowledgement gets no answer.
  clear_sent();
  // True means that the relay took the frame, not that it answered. The section is counted because
  // the start request above opened a download.
  EXPECT_TRUE(relay_.deliver(frame_of(kPublic[11].hex)));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(onu_->download().sections_received, 1);

  // "Device Busy" for the last section 0x1f of a window, as a chosen result.
  onu_->add_fault({.msg_type = omci_mt::DownloadSectionLast, .result = omci_result::DeviceBusy});
  OmciMessage last = req(omci_mt::DownloadSectionLast, "SoftwareImage", 1, {0x1f}, 0x0022);
  // The chosen result 06 replaces the normal one, but the answer still repeats the section number
  // 0x1f behind it.
  EXPECT_EQ(to_hex(build_omci_frame(ask(last))), want(kPublic[12].hex));

  // Five alarms: the fifth carries sequence number 5.
  onu_->set_alarm("PptpEthernetUni", 0x0104, 0, true);
  // The requests delivered above have made the controller's address known, so the alarms can be
  // addressed. Only the five alarms are left to count.
  clear_sent();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(onu_->send_alarm("PptpEthernetUni", 0x0104));
  auto s = sent();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(to_hex(s[4]), want(kPublic[4].hex));
}

TEST_F(OmciRelay, PublicSetAndCreateChangeTheStore) {
  OmciMessage set = parse_omci_frame(frame_of(kPublic[2].hex)).msg.value();
  OmciMessage a = ask(set);
  EXPECT_EQ(a.msg_type, 0x28);
  // The result and two 16-bit masks, for unsupported and for failed attributes. All are zero when
  // every attribute was written.
  EXPECT_EQ(to_hex(Bytes(a.contents.begin(), a.contents.begin() + 5)), "00 00 00 00 00");
  EXPECT_EQ(onu_->get_uint("Tcont", 0x8000, "alloc_id"), 1024u);

  OmciMessage create = parse_omci_frame(frame_of(kPublic[3].hex)).msg.value();
  EXPECT_EQ(ask(create).contents[0], omci_result::Success);
  // Create contents carry no mask, just values in position order: 04 00 is the port id, 80 00 the
  // T-CONT pointer, 03 the direction and 01 00 the traffic management pointer.
  EXPECT_EQ(onu_->get_uint("GemPortNetworkCtp", 0x100, "port_id"), 0x400u);
  EXPECT_EQ(onu_->get_uint("GemPortNetworkCtp", 0x100, "tcont_pointer"), 0x8000u);
  EXPECT_EQ(onu_->get_uint("GemPortNetworkCtp", 0x100, "direction"), 3u);
  EXPECT_EQ(onu_->get_uint("GemPortNetworkCtp", 0x100, "traffic_management_pointer_upstream"), 0x100u);
  // A repeated Create is refused and does not overwrite the instance.
  EXPECT_EQ(ask(create).contents[0], omci_result::InstanceExists);
}

TEST_F(OmciRelay, GetAnswersWithTheMaskOfWhatFitsAndFlagsTheRest) {
  // OnuG: vendor_id 4 + version 14 + serial 8 = 26 bytes: serial_number does not fit.
  OmciMessage a = ask(omci_mt::Get, "OnuG", 0, {0xE0, 0x00});
  EXPECT_EQ(a.msg_type, 0x29);
  EXPECT_EQ(a.contents[0], omci_result::AttrFailed);
  // A baseline answer has 25 bytes for values: 32 less the result, the mask and the four bytes of
  // the two masks at the end. vendor_id and version take 18; another 8 would make 26, so the third
  // bit is cleared from the requested 0xE000.
  EXPECT_EQ(a.contents[1] << 8 | a.contents[2], 0xC000);
  EXPECT_EQ(std::string(a.contents.begin() + 3, a.contents.begin() + 7), "ABCD");
  EXPECT_EQ(std::string(a.contents.begin() + 7, a.contents.begin() + 13), "V1.0.0");
  EXPECT_EQ(a.contents[30] << 8 | a.contents[31], 0x2000) << "execution mask: serial_number";

  // The fitting group answers with success and the serial number's bytes.
  a = ask(omci_mt::Get, "OnuG", 0, {0x20, 0x00});
  // Asked for alone, the same attribute fits. A controller therefore has to split such a request
  // into groups.
  EXPECT_EQ(a.contents[0], omci_result::Success);
  EXPECT_EQ(to_hex(Bytes(a.contents.begin() + 3, a.contents.begin() + 11)), "41 42 43 44 00 00 12 34");

  // An attribute the ONU does not support, and a bit past the class's attributes.
  onu_->unsupport("OnuG", 0, "logical_password");
  a = ask(omci_mt::Get, "OnuG", 0, {0x00, 0x21});  // logical_password (11), bit 16
  EXPECT_EQ(a.contents[0], omci_result::AttrFailed);
  EXPECT_EQ(a.contents[1] << 8 | a.contents[2], 0);
  // Bytes 28 and 29 are the mask of unsupported attributes. 0x0020 is position 11 and 0x0001
  // position 16. Both are reported here and not in the execution mask at 30 and 31.
  EXPECT_EQ(a.contents[28] << 8 | a.contents[29], 0x0021);

  EXPECT_EQ(ask(omci_mt::Get, "OnuG", 7, {0x80, 0}).contents[0], omci_result::UnknownInstance);
  OmciMessage unknown = req(omci_mt::Get, "OnuG", 0, {0x80, 0});
  // Set by hand, because req() can only look up classes that the table knows.
  unknown.class_id = 400;
  EXPECT_EQ(ask(unknown).contents[0], omci_result::UnknownEntity);
  // Get Current Data answers the same way, as its own response type.
  a = ask(omci_mt::GetCurrentData, "AniG", 0x8001, {0x40, 0x00});
  EXPECT_EQ(a.msg_type, 0x3C);
  EXPECT_EQ(a.contents[3] << 8 | a.contents[4], 4) << "total_tcont_number";
}

TEST_F(OmciRelay, TableReadIsItsSizeThenGetNextChunksOf29) {
  Bytes rows;
  // Byte k holds k + 1, so a chunk that starts at the wrong offset shows in its values.
  for (uint8_t i = 0; i < 30; ++i) rows.push_back(i + 1);
  onu_->set_table("Omci", 0, "me_type_table", rows);
  OmciMessage a = ask(omci_mt::Get, "Omci", 0, {0x80, 0x00});
  EXPECT_EQ(a.contents[0], omci_result::Success);
  // For a table, the Get answers with its size in four bytes: 0x1e is 30. The rows themselves are
  // read with Get Next.
  EXPECT_EQ(to_hex(Bytes(a.contents.begin() + 3, a.contents.begin() + 7)), "00 00 00 1e");
  // The table changes after the Get: Get Next reads the snapshot.
  onu_->set_table("Omci", 0, "me_type_table", Bytes(2, 0xEE));

  // The contents are the table's mask and a 16-bit chunk number counted from 0.
  a = ask(omci_mt::GetNext, "Omci", 0, {0x80, 0x00, 0x00, 0x00});
  EXPECT_EQ(a.msg_type, 0x3A);
  EXPECT_EQ(a.contents[0], omci_result::Success);
  // Result and mask take three of the 32 content bytes, which leaves 29 for each chunk.
  EXPECT_EQ(Bytes(a.contents.begin() + 3, a.contents.end()), Bytes(rows.begin(), rows.begin() + 29));
  a = ask(omci_mt::GetNext, "Omci", 0, {0x80, 0x00, 0x00, 0x01});
  EXPECT_EQ(a.contents[3], 30);
  EXPECT_EQ(a.contents[4], 0) << "zero fill behind the last byte";
  // 30 bytes fill chunk 0 and one byte of chunk 1. Chunk 2 starts past the end and is refused.
  EXPECT_EQ(ask(omci_mt::GetNext, "Omci", 0, {0x80, 0x00, 0x00, 0x02}).contents[0], omci_result::ParamError);
  EXPECT_EQ(ask(omci_mt::GetNext, "OnuG", 0, {0x80, 0x00, 0x00, 0x00}).contents[0], omci_result::ParamError)
      << "not a table";
}

TEST_F(OmciRelay, SetWritesWritableAttributesAndReportsTheOthers) {
  // battery_backup (6) and administrative_state (7) writable; vendor_id (1) read-only.
  OmciMessage a = ask(omci_mt::Set, "OnuG", 0, {0x86, 0x00, 'W', 'X', 'Y', 'Z', 1, 1});
  // Mask 0x8600 names positions 1, 6 and 7. The four bytes of the read-only vendor_id are refused
  // but still have to be stepped over, or the two ones behind them would be read from the wrong
  // place. The other two attributes are written despite the failure.
  EXPECT_EQ(a.contents[0], omci_result::AttrFailed);
  EXPECT_EQ(a.contents[3] << 8 | a.contents[4], 0x8000) << "execution mask";
  EXPECT_EQ(onu_->get_text("OnuG", 0, "vendor_id"), "ABCD");
  EXPECT_EQ(onu_->get_uint("OnuG", 0, "battery_backup"), 1u);
  EXPECT_EQ(onu_->get_uint("OnuG", 0, "administrative_state"), 1u);

  // Values past the 32 content bytes: nothing applied.
  Bytes big{0xFF, 0xFF};  // every PriorityQueue attribute: 37 bytes of values
  // Two mask bytes leave room for 30 value bytes, fewer than the 37 the mask calls for. The fill
  // value 7 would show up in weight if part of the Set were applied.
  big.resize(32, 7);
  a = ask(omci_mt::Set, "PriorityQueue", 0x8000, big);
  EXPECT_EQ(a.contents[0], omci_result::ParamError);
  EXPECT_EQ(onu_->get_uint("PriorityQueue", 0x8000, "weight"), 1u);

  // The class has no Set at all, which is a different result from a class that has it but lacks
  // the instance, as in the next line.
  EXPECT_EQ(ask(omci_mt::Set, "SoftwareImage", 0, {0x80, 0}).contents[0], omci_result::CmdNotSupported);
  EXPECT_EQ(ask(omci_mt::Set, "Tcont", 0x9000, {0x80, 0, 1, 0}).contents[0], omci_result::UnknownInstance);
}

TEST_F(OmciRelay, VlanRuleSetsAddReplaceAndDeleteRowsByFilter) {
  ASSERT_EQ(ask(omci_mt::Create, "ExtendedVlanTaggingOperationConfigurationData", 1, {2, 0x01, 0x01}).contents[0],
            omci_result::Success);
  // Sends one 16-byte row as the value of the table attribute and returns the result code. A Set
  // changes the table by one row and does not replace it.
  auto set_row = [&](const Bytes& row) {
    Bytes c{0x04, 0x00};  // position 6
    c.insert(c.end(), row.begin(), row.end());
    return ask(omci_mt::Set, "ExtendedVlanTaggingOperationConfigurationData", 1, c).contents[0];
  };
  // The first eight bytes of a row are the filter and act as its key; the other eight are the
  // treatment. The two filters differ only in their fifth byte.
  const Bytes filter_a = from_hex("f8 00 00 00 f8 00 00 00"), filter_b = from_hex("f8 00 00 00 e8 00 00 00");
  auto row = [](const Bytes& filter, const char* treatment) {
    Bytes r = filter;
    Bytes t = from_hex(treatment);
    r.insert(r.end(), t.begin(), t.end());
    return r;
  };
  EXPECT_EQ(set_row(row(filter_a, "00 0f 00 00 00 00 00 00")), omci_result::Success);
  EXPECT_EQ(set_row(row(filter_b, "00 0f 00 00 00 00 00 00")), omci_result::Success);
  // The same key as the first row with another treatment, so the table must stay at two rows.
  EXPECT_EQ(set_row(row(filter_a, "40 0f 00 00 00 00 00 01")), omci_result::Success);
  const char* table = "received_frame_vlan_tagging_operation_table";
  Bytes t = onu_->table("ExtendedVlanTaggingOperationConfigurationData", 1, table);
  ASSERT_EQ(t.size(), 32u);
  EXPECT_EQ(t[8], 0x40) << "same filter replaced in place";
  // A treatment of all ones is the delete mark: it removes the row with this filter and is not
  // stored. One row of 16 bytes remains.
  EXPECT_EQ(set_row(row(filter_a, "ff ff ff ff ff ff ff ff")), omci_result::Success);
  t = onu_->table("ExtendedVlanTaggingOperationConfigurationData", 1, table);
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 8), filter_b);
}

TEST_F(OmciRelay, CreateAndDeleteFollowTheClassRules) {
  // Create carries the set-by-create attributes only; the rest take defaults.
  OmciMessage a = ask(omci_mt::Create, "GemInterworkingTp", 5, from_hex("00 10 05 00 20 00 30"));
  EXPECT_EQ(a.msg_type, 0x24);
  EXPECT_EQ(a.contents[0], omci_result::Success);
  // The seven bytes are 00 10 for this pointer, 05, 00 20 and 00 30 for the interworking pointer.
  // Nothing is left for gal_profile_pointer, which reads the zeros behind them.
  EXPECT_EQ(onu_->get_uint("GemInterworkingTp", 5, "gem_port_network_ctp_pointer"), 0x10u);
  EXPECT_EQ(onu_->get_uint("GemInterworkingTp", 5, "interworking_tp_pointer"), 0x30u);
  EXPECT_EQ(onu_->get_uint("GemInterworkingTp", 5, "gal_profile_pointer"), 0u) << "zero fill";
  // T-CONTs are made by the ONU itself, so the controller can neither create nor delete them.
  EXPECT_EQ(ask(omci_mt::Create, "Tcont", 0x9000).contents[0], omci_result::CmdNotSupported);
  EXPECT_EQ(ask(omci_mt::Delete, "Tcont", 0x8000).contents[0], omci_result::CmdNotSupported);
  EXPECT_TRUE(onu_->has("Tcont", 0x8000));
  EXPECT_EQ(ask(omci_mt::Delete, "GemInterworkingTp", 5).contents[0], omci_result::Success);
  EXPECT_FALSE(onu_->has("GemInterworkingTp", 5));
  EXPECT_EQ(ask(omci_mt::Delete, "GemInterworkingTp", 5).contents[0], omci_result::UnknownInstance);
  // The log counts refused requests as well: one Delete for the T-CONT and two for the GEM
  // interworking point.
  EXPECT_EQ(onu_->requests_of(omci_mt::Delete).size(), 3u);
}

// The six bytes at the head of an uploaded record: class, instance and attribute mask. The values
// behind them are not kept.
struct Record {
  uint16_t cls;
  uint16_t inst;
  uint16_t mask;
};

class OmciMibUpload : public OmciRelay {
 protected:
  OmciMibUpload() {
    // A small MIB: two classes with two instances each, besides OntData.
    relay_.add_onu("SMAL", 9, OmciOnuProfile{.populate = false});
    small_ = relay_.find_onu("SMAL", 9);
    // set_uint() brings the instance into being here, as no add() comes before it. The values are
    // 0x100 for instance 0x8000 and 0x101 for 0x8001.
    for (uint16_t i : {0x8000, 0x8001}) small_->set_uint("Tcont", i, "alloc_id", i - 0x7F00u);
    for (uint16_t i : {0x0101, 0x0102}) small_->add("PptpEthernetUni", i);
  }
  // Runs a whole upload: the first request returns the number of records and makes the snapshot,
  // then each record is fetched by its number. OntData itself does not appear among the records.
  std::vector<Record> upload() {
    OmciMessage r = req(omci_mt::MibUpload, "OntData", 0);
    r.vendor_id = "SMAL";
    r.vssn = 9;
    OmciMessage a = ask(r);
    const int n = a.contents[0] << 8 | a.contents[1];
    std::vector<Record> out;
    for (int i = 0; i <= n; ++i) {  // one past the end as well
      r.msg_type = omci_mt::MibUploadNext;
      // The command number is 16 bits, high byte first.
      r.contents = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      a = ask(r);
      out.push_back({static_cast<uint16_t>(a.contents[0] << 8 | a.contents[1]),
                     static_cast<uint16_t>(a.contents[2] << 8 | a.contents[3]),
                     static_cast<uint16_t>(a.contents[4] << 8 | a.contents[5])});
    }
    EXPECT_EQ(out.back().cls, 0) << "past the last record: zeros";
    out.pop_back();
    return out;
  }
  static std::string text(const std::vector<Record>& rs) {
    std::string s;
    // Class in decimal, instance and mask in hex, with a space after each record: "262/8000/e000
    // ".
    for (const auto& r : rs) s += fmt::format("{}/{:x}/{:04x} ", r.cls, r.inst, r.mask);
    return s;
  }
  OmciOnu* small_ = nullptr;
};

TEST_F(OmciMibUpload, RecordOrdersAreConfigurable) {
  // By default records follow class id, then instance, each with all attributes of the class: 15
  // for the Ethernet UNI (0xfffe) and 3 for the T-CONT (0xe000).
  EXPECT_EQ(text(upload()), "11/101/fffe 11/102/fffe 262/8000/e000 262/8001/e000 ");
  // Interleaved takes the first instance of each class, then the second of each. The 0 sets no
  // limit on attributes per record.
  small_->set_mib_order({MibOrder::Interleaved, 0});
  EXPECT_EQ(text(upload()), "11/101/fffe 262/8000/e000 11/102/fffe 262/8001/e000 ");
  // At most two attributes per record: the UNI's 15 need eight records with a single one in the
  // last, the T-CONT's three need two. For two instances each that makes 16 + 4 = 20 records.
  small_->set_mib_order({MibOrder::ByClass, 2});
  EXPECT_EQ(text(upload()),
            "11/101/c000 11/101/3000 11/101/0c00 11/101/0300 11/101/00c0 11/101/0030 11/101/000c 11/101/0002 "
            "11/102/c000 11/102/3000 11/102/0c00 11/102/0300 11/102/00c0 11/102/0030 11/102/000c 11/102/0002 "
            "262/8000/c000 262/8000/2000 262/8001/c000 262/8001/2000 ");
  small_->set_mib_records({{"Tcont", 0x8000, {"policy", "alloc_id"}},
                           {"PptpEthernetUni", 0x101, {"max_frame_size"}},
                           {"Tcont", 0x8000, {"mode_indicator"}}});
  EXPECT_EQ(text(upload()), "262/8000/a000 11/101/0100 262/8000/4000 ");
  // A record has 26 bytes for values, 32 less the class, instance and mask. A list that cannot fit
  // is refused when it is set, not during an upload.
  EXPECT_THROW(small_->set_mib_records({{"OnuG", 0, {"version", "logical_onu_id"}}}), std::invalid_argument);
  small_->set_mib_records({});
  // An empty list only drops the explicit records. The order set before them, two attributes per
  // record, is in force again and gives 20 records.
  EXPECT_EQ(upload().size(), 20u) << "back to the generated order";
}

TEST_F(OmciMibUpload, RecordValuesComeFromTheStoreInPositionOrder) {
  // policy is named first on purpose: the record must still carry alloc_id ahead of it, because a
  // receiver decodes values by mask position.
  small_->set_mib_records({{"Tcont", 0x8001, {"policy", "alloc_id"}}});
  small_->set_uint("Tcont", 0x8001, "policy", 2);
  OmciMessage r = req(omci_mt::MibUpload, "OntData", 0);
  r.vendor_id = "SMAL";
  r.vssn = 9;
  EXPECT_EQ(ask(r).contents[1], 1);
  small_->set_uint("Tcont", 0x8001, "policy", 1);  // after the upload began: not seen
  r.msg_type = omci_mt::MibUploadNext;
  r.contents = {0, 0};
  // Class 0x0106 (262), instance 0x8001, mask 0xa000 for positions 1 and 3, then the values. These
  // 9 bytes and 23 zeros fill the 32 content bytes.
  std::string want = "01 06 80 01 a0 00 01 01 02";  // alloc_id 0x0101 then policy 2
  for (int i = 0; i < 23; ++i) want += " 00";
  EXPECT_EQ(to_hex(ask(r).contents), want);
}

TEST_F(OmciRelay, AlarmsAreReadBackByGetAllAlarms) {
  EXPECT_EQ(ask(omci_mt::GetAllAlarms, "OntData", 0, {0}).contents[1], 0) << "no alarm yet";
  onu_->set_alarm("AniG", 0x8001, 2, true);
  onu_->set_alarm("PptpEthernetUni", 0x0101, 0, true);
  // Clearing the UNI's only alarm takes the whole instance off the list, so two entries are
  // counted below and not three.
  onu_->set_alarm("PptpEthernetUni", 0x0101, 0, false);
  onu_->set_alarm("OnuG", 0, 9, true);
  OmciMessage a = ask(omci_mt::GetAllAlarms, "OntData", 0, {0});
  EXPECT_EQ(a.msg_type, 0x2B);
  ASSERT_EQ(a.contents[1], 2);
  a = ask(omci_mt::GetAllAlarmsNext, "OntData", 0, {0, 0});
  // Alarm n is bit 0x80 >> (n % 8) of bitmap byte n / 8, so alarm 9 is 0x40 in the second byte.
  // OnuG comes first by its class id although its alarm was raised last.
  EXPECT_EQ(to_hex(Bytes(a.contents.begin(), a.contents.begin() + 6)), "01 00 00 00 00 40") << "OnuG alarm 9";
  a = ask(omci_mt::GetAllAlarmsNext, "OntData", 0, {0, 1});
  EXPECT_EQ(to_hex(Bytes(a.contents.begin(), a.contents.begin() + 5)), "01 07 80 01 20");
  a = ask(omci_mt::GetAllAlarmsNext, "OntData", 0, {0, 2});
  EXPECT_EQ(a.contents, Bytes(32, 0)) << "out of range: all zeros";
  // The bitmap has 28 bytes, so alarm numbers run from 0 to 223.
  EXPECT_THROW(onu_->set_alarm("AniG", 0x8001, 224, true), std::invalid_argument);
  // Mode 1: only alarms not under alarm reporting control.
  onu_->set_uint("AniG", 0x8001, "arc", 1);
  // AniG now has arc set, so mode 1 leaves it out and only OnuG remains. Mode 0 still lists both.
  EXPECT_EQ(ask(omci_mt::GetAllAlarms, "OntData", 0, {1}).contents[1], 1);
  EXPECT_EQ(ask(omci_mt::GetAllAlarms, "OntData", 0, {0}).contents[1], 2);
}

TEST_F(OmciRelay, DeviceRequests) {
  EXPECT_EQ(ask(omci_mt::Create, "GemPortNetworkCtp", 1, {0, 1}).contents[0], omci_result::Success);
  // A value other than zero, so the check after the reset shows that the counter was really
  // cleared.
  onu_->set_uint("OntData", 0, "mib_data_sync", 9);
  OmciMessage a = ask(omci_mt::MibReset, "OntData", 0);
  EXPECT_EQ(a.msg_type, 0x2F);
  EXPECT_EQ(a.contents[0], omci_result::Success);
  EXPECT_FALSE(onu_->has("GemPortNetworkCtp", 1)) << "created by the controller: gone";
  EXPECT_TRUE(onu_->has("Tcont", 0x8000)) << "made by the ONU itself: kept";
  EXPECT_EQ(onu_->get_uint("OntData", 0, "mib_data_sync"), 0u);
  EXPECT_EQ(onu_->mib_resets(), 1);

  EXPECT_EQ(ask(omci_mt::Reboot, "OnuG", 0).msg_type, 0x39);
  EXPECT_EQ(onu_->reboots(), 1);
  EXPECT_EQ(ask(omci_mt::SynchronizeTime, "OnuG", 0, from_hex("07 ea 0c 0f 0b 1e 05")).msg_type, 0x38);
  // The seven bytes are kept as received: two for the year, then month, day, hour, minute and
  // second.
  EXPECT_EQ(to_hex(onu_->last_time_sync().value_or(Bytes{})), "07 ea 0c 0f 0b 1e 05");
  a = ask(omci_mt::Test, "CircuitPack", 0x0180, {7});
  EXPECT_EQ(a.msg_type, 0x32);
  EXPECT_EQ(a.contents[0], omci_result::Success);
  EXPECT_EQ(ask(omci_mt::Test, "AniG", 0x9999, {7}).contents[0], omci_result::UnknownInstance);

  EXPECT_EQ(ask(omci_mt::ActivateImage, "SoftwareImage", 1, {0}).msg_type, 0x36);
  // Exactly one image may be active, so activating image 1 has to clear the flag of image 0.
  // Committing does the same with is_committed.
  EXPECT_EQ(onu_->get_uint("SoftwareImage", 1, "is_active"), 1u);
  EXPECT_EQ(onu_->get_uint("SoftwareImage", 0, "is_active"), 0u);
  EXPECT_EQ(ask(omci_mt::CommitImage, "SoftwareImage", 1).msg_type, 0x37);
  EXPECT_EQ(onu_->get_uint("SoftwareImage", 1, "is_committed"), 1u);
  EXPECT_EQ(onu_->get_uint("SoftwareImage", 0, "is_committed"), 0u);
  EXPECT_EQ(ask(omci_mt::CommitImage, "SoftwareImage", 5).contents[0], omci_result::UnknownInstance);
}

// CRC-32 as bzip2 computes it, written out again for the test's own images.
uint32_t crc_of(const Bytes& d) {
  // Starts from all ones and takes each byte in from the top, most significant bit first. The
  // reflected CRC-32 of zlib uses the same polynomial but gives other values.
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : d) {
    c ^= uint32_t{b} << 24;
    // The shift binds tighter than the xor, so this reads (c << 1) ^ 0x04C11DB7 whenever the top
    // bit was set before the shift.
    for (int i = 0; i < 8; ++i) c = c & 0x80000000 ? c << 1 ^ 0x04C11DB7 : c << 1;
  }
  return ~c;
}

// Checks the test's own helper against a fixed value, so that a failing download test points at
// the ONU and not at crc_of().
TEST(OmciCrc, CheckValueOfTheBzip2Variant) {
  EXPECT_EQ(crc_of(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xFC891918u);
}

class OmciDownload : public OmciRelay {
 protected:
  Bytes image() {
    Bytes img(100);
    // The factor 7 is odd, so the 100 values are all different modulo 256 and a swapped or
    // repeated section cannot go unnoticed.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + 1);
    return img;
  }
  OmciMessage start(uint32_t size, bool ext = false) {
    Bytes c{0xFF};
    // Writes the size in big-endian order. start(100) sends ff 00 00 00 64 01 00 01: the window
    // less one, the image size, one instance and its id.
    for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<uint8_t>(size >> s));
    c.insert(c.end(), {1, 0, 1});
    OmciMessage m = req(omci_mt::StartSoftwareDownload, "SoftwareImage", 1, c);
    if (ext) m.device_id = kOmciExtended;
    return ask(m);
  }
  // Sends sections of up to 31 bytes; the last of the window asks for an answer.
  std::optional<OmciMessage> section(uint8_t n, const Bytes& data, bool last, bool ext = false) {
    // The section number counts from 0 within the window, not within the image.
    Bytes c{n};
    c.insert(c.end(), data.begin(), data.end());
    OmciMessage m = req(last ? omci_mt::DownloadSectionLast : omci_mt::DownloadSection, "SoftwareImage", 1, c);
    if (ext) m.device_id = kOmciExtended;
    if (last) return ask(m);
    clear_sent();
    relay_.deliver(build_omci_frame(m));
    // Only the last section of a window is answered, so silence is part of the contract here. The
    // caller gets nullopt.
    EXPECT_TRUE(sent().empty());
    return std::nullopt;
  }
  uint8_t end(uint32_t crc, uint32_t size) {
    Bytes c;
    // CRC first, then size, both big-endian. Two zeros make the request an abort.
    for (uint32_t v : {crc, size})
      for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<uint8_t>(v >> s));
    c.insert(c.end(), {1, 0, 1});
    OmciMessage a = ask(req(omci_mt::EndSoftwareDownload, "SoftwareImage", 1, c));
    EXPECT_EQ(a.msg_type, 0x35);
    // Stands for a missing answer, so that the caller's comparison with a result code fails
    // instead of reading an empty buffer.
    return a.contents.empty() ? 0xFF : a.contents[0];
  }
  void send_window(const Bytes& img, size_t from, int sections, bool ack_last = true) {
    for (int n = 0; n < sections; ++n) {
      // Section n of a window starts 31 * n bytes behind from. For a 100-byte image, section 3
      // starts at 93 and std::min cuts it to 7 bytes.
      const size_t at = from + static_cast<size_t>(n) * 31;
      Bytes d(img.begin() + static_cast<std::ptrdiff_t>(at),
              img.begin() + static_cast<std::ptrdiff_t>(std::min(img.size(), at + 31)));
      // With ack_last false the window stays open, and the caller sends the closing section
      // itself.
      auto a = section(static_cast<uint8_t>(n), d, ack_last && n == sections - 1);
      if (a) {
        EXPECT_EQ(a->msg_type, 0x34);
        EXPECT_EQ(a->contents[1], n);
      }
    }
  }
};

TEST_F(OmciDownload, BaselineImageIsCommittedPerWindowAndCheckedAtTheEnd) {
  const Bytes img = image();
  OmciMessage s = start(100);
  EXPECT_EQ(s.contents[0], omci_result::Success);
  EXPECT_EQ(s.contents[1], 0xFF) << "the requested window";
  send_window(img, 0, 4);  // 31, 31, 31, 7
  EXPECT_EQ(onu_->download().committed, img) << "zero fill of the last section cut at the image size";
  EXPECT_EQ(onu_->download().windows_acknowledged, 1);
  // One flipped CRC bit is refused, yet the download stays open: the End requests below still
  // succeed without sending the image again.
  EXPECT_EQ(end(crc_of(img) ^ 1, 100), omci_result::ProcError);
  // The next two End requests are answered busy whatever their CRC. The third is checked as usual.
  onu_->set_end_download_busy(2);
  EXPECT_EQ(end(crc_of(img), 100), omci_result::DeviceBusy);
  EXPECT_EQ(end(crc_of(img), 100), omci_result::DeviceBusy);
  EXPECT_EQ(end(crc_of(img), 100), omci_result::Success);
  EXPECT_FALSE(onu_->download().in_progress);
  EXPECT_EQ(onu_->get_uint("SoftwareImage", 1, "is_valid"), 1u);
}

TEST_F(OmciDownload, AMissingSectionRefusesTheWindowWhichIsSentAgain) {
  const Bytes img = image();
  start(100);
  // Without a section number the entry matches the first Download Section that arrives, which is
  // number 0.
  onu_->add_fault({.msg_type = omci_mt::DownloadSection, .drop = true});  // the first section is lost
  send_window(img, 0, 2, false);
  auto a = section(2, Bytes(img.begin() + 62, img.begin() + 93), true);
  // to_hex() puts a space between bytes, so five characters are the first two bytes: the result
  // and a section number.
  EXPECT_EQ(to_hex(a->contents).substr(0, 5), "01 00") << "Proc Error, naming the section it lacks";
  // A refused window commits nothing, not even the sections that arrived, so the image is still
  // empty.
  EXPECT_TRUE(onu_->download().committed.empty());
  // The controller sends the window again from the last commit.
  send_window(img, 0, 4);
  EXPECT_EQ(end(crc_of(img), 100), omci_result::Success);
  // Abort with zeros ends a download in progress.
  start(100);
  EXPECT_EQ(end(0, 0), omci_result::Success);
  EXPECT_FALSE(onu_->download().in_progress);
  // The abort closed the download, so even the right CRC and size are refused now.
  EXPECT_EQ(end(crc_of(img), 100), omci_result::ProcError) << "nothing in progress";
}

// The sections that did arrive are kept: the lacking ones and the last one
// again complete the window, one named per answer, lowest first.
TEST_F(OmciDownload, MissingSectionsAreNamedOneByOneAndTheOthersKept) {
  const Bytes img = image();
  // Section n of an image sent in one window: bytes 31 * n up to the image's end, which leaves 7
  // bytes for piece(3).
  auto piece = [&](uint8_t n) {
    const size_t at = n * 31u;
    return Bytes(img.begin() + static_cast<std::ptrdiff_t>(at),
                 img.begin() + static_cast<std::ptrdiff_t>(std::min(img.size(), at + 31)));
  };
  start(100);
  // Section 2 is listed before 0, so the order of the answers below comes from the section numbers
  // and not from the order of these entries.
  onu_->add_fault({.msg_type = omci_mt::DownloadSection, .section = 2, .drop = true});
  onu_->add_fault({.msg_type = omci_mt::DownloadSection, .section = 0, .drop = true});
  for (uint8_t n = 0; n < 3; ++n) section(n, piece(n), false);
  EXPECT_EQ(to_hex(section(3, piece(3), true)->contents).substr(0, 5), "01 00");
  section(0, piece(0), false);
  // Section 0 has been filled in, so the next lowest gap is named. Section 1 was never sent again
  // and is not asked for.
  EXPECT_EQ(to_hex(section(3, piece(3), true)->contents).substr(0, 5), "01 02");
  EXPECT_TRUE(onu_->download().committed.empty());
  section(2, piece(2), false);
  EXPECT_EQ(to_hex(section(3, piece(3), true)->contents).substr(0, 5), "00 03");
  EXPECT_EQ(onu_->download().committed, img);
  // The two refusals do not count as acknowledged windows.
  EXPECT_EQ(onu_->download().windows_acknowledged, 1);
  EXPECT_EQ(end(crc_of(img), 100), omci_result::Success);

  // A smaller window sent after a refused larger one: the sections left
  // above it are not taken into the next window.
  start(100);
  // Leaves sections 0, 2 and 3 held when the window of four is refused. The retry below uses
  // windows of two.
  onu_->add_fault({.msg_type = omci_mt::DownloadSection, .section = 1, .drop = true});
  for (uint8_t n = 0; n < 3; ++n) section(n, piece(n), false);
  EXPECT_EQ(to_hex(section(3, piece(3), true)->contents).substr(0, 5), "01 01");
  section(0, piece(0), false);
  EXPECT_EQ(to_hex(section(1, piece(1), true)->contents).substr(0, 5), "00 01");
  // The first small window committed 62 bytes, so numbering starts over and section 0 now carries
  // piece(2). If the old sections 2 and 3 were still counted, their bytes would end up in the
  // image twice.
  section(0, piece(2), false);
  EXPECT_EQ(to_hex(section(1, piece(3), true)->contents).substr(0, 5), "00 01");
  EXPECT_EQ(onu_->download().committed, img);
}

TEST_F(OmciDownload, ExtendedRequestsGetExtendedAnswers) {
  Bytes img(3000);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i);
  OmciMessage s = start(3000, true);
  EXPECT_EQ(s.device_id, kOmciExtended);
  // An extended answer ends with its contents, so the whole string is compared: result, granted
  // window and one more byte, with no zero fill.
  EXPECT_EQ(to_hex(s.contents), "00 ff 00");
  // Extended sections are not bound to 31 bytes. The 3000 bytes go out as 1400, 1400 and 200, and
  // each section is taken at its own length.
  section(0, Bytes(img.begin(), img.begin() + 1400), false, true);
  section(1, Bytes(img.begin() + 1400, img.begin() + 2800), false, true);
  auto a = section(2, Bytes(img.begin() + 2800, img.end()), true, true);
  EXPECT_EQ(a->device_id, kOmciExtended);
  EXPECT_EQ(to_hex(a->contents), "00 02");
  EXPECT_EQ(onu_->download().committed, img);
  // end() sends a baseline request, so a download made with extended sections can be closed in the
  // other format.
  EXPECT_EQ(end(crc_of(img), 3000), omci_result::Success);
}

// End Software Download laid out by hand from G.988: CRC, image size, one
// instance and its id; the answer: result, one instance, its id and result.
TEST_F(OmciDownload, EndSoftwareDownloadGoldenBytesAndRetransmittedLastSection) {
  // The digits 1 to 9, whose CRC is known to be 0xfc891918 and can be written into the request
  // below by hand.
  const Bytes img{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  start(9);
  OmciMessage last = req(omci_mt::DownloadSectionLast, "SoftwareImage", 1, {0}, 0x0200);
  last.contents.insert(last.contents.end(), img.begin(), img.end());
  OmciMessage a = ask(last);
  EXPECT_EQ(to_hex(a.contents).substr(0, 5), "00 00");
  // The same transaction id again: its answer was lost, nothing is added.
  OmciMessage again = ask(last);
  EXPECT_EQ(again.tid, 0x0200);
  EXPECT_EQ(to_hex(again.contents).substr(0, 5), "00 00");
  EXPECT_EQ(onu_->download().committed, img);

  // 4 bytes of CRC, 4 of size, the count and a 2-byte id make 11 bytes; 42 zero digits add the
  // other 21 of the 32 content bytes.
  const std::string end_req = "0107550a00070001" "fc891918" "00000009" "01" "0001" + std::string(42, '0') + "00000028";
  clear_sent();
  ASSERT_TRUE(relay_.deliver(from_hex(header_hex() + end_req)));
  ASSERT_EQ(sent().size(), 1u);
  // Result, count, id and the result of that instance are 5 bytes, and 54 zero digits fill the
  // other 27.
  const std::string end_rsp = "0107350a00070001" "00" "01" "0001" "00" + std::string(54, '0') + "00000028";
  EXPECT_EQ(to_hex(sent()[0]), to_hex(from_hex(header_hex(false) + end_rsp)));
  EXPECT_EQ(onu_->get_uint("SoftwareImage", 1, "is_valid"), 1u);
  EXPECT_EQ(onu_->download().aborts, 0);

  start(9);
  EXPECT_EQ(end(0, 0), omci_result::Success);
  EXPECT_EQ(onu_->download().aborts, 1);
}

TEST_F(OmciRelay, FaultsChangeOnlyTheRequestsTheyMatch) {
  const OmciMessage get = req(omci_mt::Get, "OnuG", 0, {0x80, 0x00}, 0x0202);
  // Unlike ask(), this accepts no answer or several, which is what the entries below produce.
  auto deliver = [&](const OmciMessage& m) {
    clear_sent();
    relay_.deliver(build_omci_frame(m));
    std::vector<OmciMessage> out;
    for (const auto& f : sent()) out.push_back(parse_omci_frame(f).msg.value());
    return out;
  };
  struct Case {
    const char* name;
    OmciFault fault;
    // The number of frames expected, the regular answer included. The three fields behind it are
    // not looked at when this is 0, as in the "drop" case.
    size_t answers;
    uint16_t tid;
    uint8_t device_id;
    uint8_t result;
  };
  const Case cases[] = {
      {"drop", {.drop = true}, 0, 0, 0, 0},
      {"duplicate twice", {.duplicates = 2}, 3, 0x0202, kOmciBaseline, 0},
      {"wrong transaction id", {.wrong_tid = true}, 1, 0x4202, kOmciBaseline, 0},
      {"chosen transaction id", {.tid = uint16_t{0x7777}}, 1, 0x7777, kOmciBaseline, 0},
      {"chosen result", {.result = omci_result::DeviceBusy}, 1, 0x0202, kOmciBaseline, omci_result::DeviceBusy},
      {"extended", {.extended = true}, 1, 0x0202, kOmciExtended, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OmciFault f = c.fault;
    // Narrows every entry of the table to Get requests, which is the type delivered here.
    f.msg_type = omci_mt::Get;
    onu_->add_fault(f);
    auto got = deliver(get);
    ASSERT_EQ(got.size(), c.answers);
    for (const auto& a : got) {
      EXPECT_EQ(a.tid, c.tid);
      EXPECT_EQ(a.device_id, c.device_id);
      EXPECT_EQ(a.contents[0], c.result);
    }
    // times is 1 unless given, so the second request gets its normal single answer. It also shows
    // that nothing is left over for the next case.
    ASSERT_EQ(deliver(get).size(), 1u) << "one request only";
  }
  // The extended Get answer: result, mask, optional mask, execution mask, values.
  onu_->add_fault({.msg_type = omci_mt::Get, .extended = true});
  // The extended layout puts the masks ahead of the values: result 00, mask 80 00, two masks of
  // zeros, then "ABCD". In a baseline answer those two masks sit at the end.
  EXPECT_EQ(to_hex(deliver(get).at(0).contents), "00 80 00 00 00 00 00 41 42 43 44");

  // Class filter, counts and "every request".
  onu_->add_fault({.msg_type = omci_mt::Get, .class_id = uint16_t{263}, .times = 2, .drop = true});
  // A request that does not match must not use up one of the two times, since both AniG requests
  // below are still dropped.
  EXPECT_EQ(deliver(get).size(), 1u) << "another class";
  const OmciMessage ani = req(omci_mt::Get, "AniG", 0x8001, {0x40, 0x00});
  EXPECT_EQ(deliver(ani).size(), 0u);
  EXPECT_EQ(deliver(ani).size(), 0u);
  EXPECT_EQ(deliver(ani).size(), 1u);
  // With -1 the entry never runs out, and with no type or class it matches any request. Only
  // clear_faults() ends it.
  onu_->add_fault({.times = -1, .drop = true});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(deliver(get).size(), 0u);
  onu_->clear_faults();
  EXPECT_EQ(deliver(get).size(), 1u);
  EXPECT_THROW(onu_->add_fault({.times = 0}), std::invalid_argument);

  // A chosen result executes nothing.
  onu_->add_fault({.msg_type = omci_mt::Set, .result = omci_result::ProcError});
  EXPECT_EQ(deliver(req(omci_mt::Set, "OnuG", 0, {0x04, 0x00, 1})).at(0).contents[0], omci_result::ProcError);
  // The Set asked for 1. The store still holds 0, so the request was answered without being
  // carried out.
  EXPECT_EQ(onu_->get_uint("OnuG", 0, "battery_backup"), 0u);

  // Held answers go out on release, oldest first.
  onu_->add_fault({.msg_type = omci_mt::Get, .times = 2, .hold = true});
  EXPECT_EQ(deliver(req(omci_mt::Get, "OnuG", 0, {0x80, 0}, 1)).size(), 0u);
  EXPECT_EQ(deliver(req(omci_mt::Get, "OnuG", 0, {0x80, 0}, 2)).size(), 0u);
  clear_sent();
  // Returns how many answers it sent. The transaction ids 1 and 2 below show the order.
  EXPECT_EQ(onu_->release_held(), 2u);
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(parse_omci_frame(s[0]).msg->tid, 1);
  EXPECT_EQ(parse_omci_frame(s[1]).msg->tid, 2);
  auto log = onu_->requests_of(omci_mt::Get);
  ASSERT_GE(log.size(), 2u);
  // answered tells whether an answer left when the request was handled. It stays false for a held
  // request, even after the release has sent the answer.
  EXPECT_FALSE(log.back().answered);
}

TEST_F(OmciRelay, DelayedAnswersLeaveOnTheSenderThread) {
  onu_->add_fault({.msg_type = omci_mt::Get, .delay = 40ms});
  clear_sent();
  // Taken before the delivery, so the time measured at the end cannot come out shorter than the
  // delay.
  const auto t0 = std::chrono::steady_clock::now();
  relay_.deliver(build_omci_frame(req(omci_mt::Get, "OnuG", 0, {0x80, 0x00})));
  // deliver() returns without waiting for the delay, so at this point nothing has been captured.
  EXPECT_TRUE(sent().empty()) << "not at once";
  // A generous limit for a slow machine. The loop polls every 2 ms and leaves as soon as the
  // answer is there.
  const auto limit = t0 + 5s;
  while (sent().empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(sent().size(), 1u) << "the delayed answer never came";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
}

TEST_F(OmciRelay, FramesForNoRegisteredOnuAreLoggedAsUnrouted) {
  OmciMessage other = req(omci_mt::Get, "OnuG", 0, {0x80, 0});
  other.vssn = 0x9999;
  clear_sent();
  EXPECT_TRUE(relay_.deliver(build_omci_frame(other)));
  // The ONU stays in the relay with its store but is treated as unknown until it is registered
  // again below.
  onu_->set_registered(false);
  EXPECT_TRUE(relay_.deliver(build_omci_frame(req(omci_mt::Get, "OnuG", 0, {0x80, 0}))));
  Bytes runt = build_omci_frame(req(omci_mt::Get, "OnuG", 0));
  // 40 bytes keep the addresses, the EtherType and the subtype but cut the contents, so the frame
  // counts as OMCI for this OLT and still cannot be parsed.
  runt.resize(40);
  EXPECT_TRUE(relay_.deliver(runt));
  EXPECT_TRUE(sent().empty());
  auto u = relay_.unrouted();
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].msg.vssn, 0x9999u);
  EXPECT_EQ(u[1].msg.vssn, 0x1234u);
  EXPECT_TRUE(u[2].msg.vendor_id.empty()) << "malformed: no message";
  EXPECT_TRUE(onu_->requests().empty());
  onu_->set_registered(true);
  EXPECT_EQ(ask(omci_mt::Get, "OnuG", 0, {0x80, 0}).contents[0], omci_result::Success);

  // Not OMCI, or not for this OLT: left to other personalities.
  Bytes paxu = build_omci_frame(req(omci_mt::Get, "OnuG", 0));
  // Offset 14 is the subtype. With another value the relay returns false and does not log the
  // frame as unrouted.
  paxu[14] = 0x03;
  EXPECT_FALSE(relay_.deliver(paxu));
  Bytes elsewhere = build_omci_frame(req(omci_mt::Get, "OnuG", 0));
  // Offset 5 is the last byte of the destination address, so the frame is for another OLT.
  elsewhere[5] = 0x77;
  EXPECT_FALSE(relay_.deliver(elsewhere));
}

TEST_F(OmciRelay, RequestLogKeepsWhatArrivedForTheTestToCheckThePacking) {
  ask(omci_mt::Get, "OnuG", 0, {0xC0, 0x00});
  // Mask 0x3F80 names positions 3 to 9, the ones that follow the two of the first Get.
  ask(omci_mt::Get, "OnuG", 0, {0x3F, 0x80});
  auto log = onu_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].msg.contents[0] << 8 | log[0].msg.contents[1], 0xC000);
  EXPECT_EQ(log[1].msg.contents[0] << 8 | log[1].msg.contents[1], 0x3F80);
  EXPECT_TRUE(log[0].answered);
  EXPECT_EQ(log[0].frame.size(), kOmciBaselineFrame);
  // Two requests are logged already, so this is true at once. The next line has to wait out its 10
  // ms.
  EXPECT_TRUE(onu_->wait_requests(2, 10ms));
  EXPECT_FALSE(onu_->wait_requests(3, 10ms));
  onu_->clear_requests();
  EXPECT_TRUE(onu_->requests().empty());
}

TEST_F(OmciRelay, AutonomousMessagesCarryTheStoreAndGoToTheController) {
  // Before any request the controller is unknown, unless given.
  Emulator emu(Options{"", "unused1"});
  Device& d = emu.add_device(kOmciOlt);
  OmciOlt quiet(d);
  quiet.set_sender([](const Bytes&) { return true; });
  // The sender would accept any frame, so false can only come from the missing controller address.
  EXPECT_FALSE(quiet.add_onu("ABCD", 1).send_alarm("OnuG", 0));
  // The controller is given in the options, so this OLT can send before it has received anything.
  OmciOlt told(emu.add_device("02:00:00:00:0a:02"), OmciOltOptions{parse_mac(kController)});
  std::vector<Bytes> got;
  told.set_sender([&](const Bytes& f) {
    got.push_back(f);
    return true;
  });
  EXPECT_TRUE(told.add_onu("ABCD", 1).send_test_result("AniG", 0x8001, from_hex("01 02 03")));
  ASSERT_EQ(got.size(), 1u);
  OmciMessage tr = parse_omci_frame(got[0]).msg.value();
  EXPECT_EQ(tr.dst, parse_mac(kController));
  EXPECT_EQ(tr.msg_type, 0x1B);
  // Autonomous messages answer no request and carry transaction id 0.
  EXPECT_EQ(tr.tid, 0);
  EXPECT_EQ(tr.contents[2], 3);

  ask(omci_mt::Get, "OnuG", 0, {0x80, 0});  // the controller becomes known
  onu_->set_uint("OnuG", 0, "administrative_state", 1);
  onu_->set_table("Omci", 0, "message_type_table", Bytes(5, 1));
  clear_sent();
  EXPECT_TRUE(onu_->send_avc("OnuG", 0, {"administrative_state", "battery_backup"}));
  EXPECT_TRUE(onu_->send_avc("Omci", 0, {"message_type_table"}));
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  OmciMessage avc = parse_omci_frame(s[0]).msg.value();
  EXPECT_EQ(avc.msg_type, 0x11);
  EXPECT_EQ(avc.dst, parse_mac(kController));
  EXPECT_EQ(avc.src, parse_mac(kOmciOlt));
  // Mask 0x0600 is positions 6 and 7. The values follow in that order, battery_backup 00 and
  // administrative_state 01, although the call names them the other way round.
  EXPECT_EQ(to_hex(Bytes(avc.contents.begin(), avc.contents.begin() + 5)), "06 00 00 01 00");
  const Bytes table_avc = parse_omci_frame(s[1]).msg.value().contents;
  // Mask 0x4000 and the length 5 in four bytes; the rows are not sent.
  EXPECT_EQ(to_hex(Bytes(table_avc.begin(), table_avc.begin() + 6)), "40 00 00 00 00 05") << "a table reports its size";
  EXPECT_THROW(onu_->send_avc("OnuG", 0, {"version", "logical_onu_id"}), std::invalid_argument);
  EXPECT_THROW(onu_->send_alarm("Tcont", 0x0001), std::invalid_argument) << "no such instance";
  // Raising an alarm must not create the instance as a side effect.
  EXPECT_FALSE(onu_->has("Tcont", 0x0001)) << "and none made up";
}

TEST_F(OmciRelay, StoreApiRefusesUnknownNames) {
  EXPECT_THROW(onu_->set_uint("NoSuchClass", 0, "x", 1), std::invalid_argument);
  EXPECT_THROW(onu_->set_uint("OnuG", 0, "no_such_attribute", 1), std::invalid_argument);
  // version exists but is not a table, so the kind of attribute is checked as well as its name.
  EXPECT_THROW(onu_->set_table("OnuG", 0, "version", {}), std::invalid_argument);
  // A vendor id has four characters; three are refused and not padded.
  EXPECT_THROW(relay_.add_onu("ABC", 1), std::invalid_argument);
  onu_->set_text("OnuG", 0, "version", "A-VERY-LONG-VERSION-TEXT");
  EXPECT_EQ(onu_->get_text("OnuG", 0, "version"), "A-VERY-LONG-VE") << "cut to 14 bytes";
  onu_->set_bytes("OnuG", 0, "logical_password", {1, 2});
  // Two bytes were given: short values are padded to the attribute's width, where long ones are
  // cut.
  EXPECT_EQ(onu_->get_bytes("OnuG", 0, "logical_password")->size(), 12u);
  EXPECT_EQ(onu_->serial(), "ABCD00001234");
  EXPECT_EQ(onu_->instances("Tcont"), (std::vector<uint16_t>{0x8000, 0x8001, 0x8002, 0x8003}));
  // Reading an instance that does not exist gives no value; it neither throws nor returns 0.
  EXPECT_FALSE(onu_->get_uint("Tcont", 0x1, "alloc_id"));
}

}  // namespace
}  // namespace testkit::emu

namespace testkit::emu {
namespace {

// Each table row is one class id in two bytes, high byte first. An empty table gives an empty
// list, and an odd byte at the end would be ignored.
std::vector<uint16_t> me_type_ids(OmciOnu& onu) {
  Bytes rows = onu.table("Omci", 0, "me_type_table");
  std::vector<uint16_t> ids;
  for (size_t i = 0; i + 1 < rows.size(); i += 2) ids.push_back(static_cast<uint16_t>(rows[i] << 8 | rows[i + 1]));
  return ids;
}

TEST_F(OmciRelay, MeTypeTableListsTheHeldClassesThenTheAddedIds) {
  onu_->add("GalEthernetProfile", 3);
  // 45 and 999 need no instance in the store. They are listed behind the held classes, not sorted
  // in among them.
  onu_->add_me_types({45, 999});
  OmciMessage size = ask(omci_mt::Get, "Omci", 0, {0x80, 0x00});
  ASSERT_EQ(size.contents[0], omci_result::Success);
  const auto ids = me_type_ids(*onu_);
  const uint32_t announced = static_cast<uint32_t>(size.contents[3]) << 24 | size.contents[4] << 16 |
                             size.contents[5] << 8 | size.contents[6];
  // Two bytes for each id: the 13 ids expected below make 26.
  EXPECT_EQ(announced, ids.size() * 2);
  // Held: OntData, CircuitPack, SoftwareImage, UNI, OnuG, Onu2G, Tcont, AniG, GAL, PriorityQueue, Omci.
  EXPECT_EQ(ids, (std::vector<uint16_t>{2, 6, 7, 11, 256, 257, 262, 263, 272, 277, 287, 45, 999}));
  // Classes the store does not hold are not listed.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 84), 0);
  onu_->remove("GalEthernetProfile", 3);
  // The Get comes before the table is read here too, so the list examined is the one the
  // controller was just told about.
  ask(omci_mt::Get, "Omci", 0, {0x80, 0x00});
  const auto after = me_type_ids(*onu_);
  EXPECT_EQ(std::count(after.begin(), after.end(), 272), 0) << "follows the store";
}

TEST_F(OmciRelay, UniCircuitPackCountsTheUnisWhateverTheirNumbers) {
  relay_.add_onu("GAPS", 7, OmciOnuProfile{.uni_numbers = {1, 2, 4, 5}});
  OmciOnu& gaps = *relay_.find_onu("GAPS", 7);
  // Counts the UNIs: 4, although the highest number is 5. Instance ids are 256 plus the UNI
  // number, so number 3 leaves a gap at 259.
  EXPECT_EQ(gaps.get_uint("CircuitPack", 257, "number_of_ports"), 4u);
  EXPECT_EQ(gaps.instances("PptpEthernetUni"), (std::vector<uint16_t>{257, 258, 260, 261}));
  EXPECT_EQ(onu_->get_uint("CircuitPack", 257, "number_of_ports"), 1u) << "the default profile: one UNI";
}

TEST_F(OmciRelay, ClassesWithoutCreateRefuseItAndReadOnlySetsFailWithTheirMask) {
  for (const char* cls : {"VirtualEthernetInterfacePt", "Dot1agCfmStack", "Dot1agMepCcmDatabase"}) {
    EXPECT_EQ(ask(omci_mt::Create, cls, 1).contents[0], omci_result::CmdNotSupported) << cls;
    // A refused Create must not leave an instance behind.
    EXPECT_FALSE(onu_->has(cls, 1)) << cls;
  }
  // Created classes take their set-by-create values.
  OmciMessage a = ask(omci_mt::Create, "GalEthernetProfile", 3, {0x00, 0x30});
  EXPECT_EQ(a.contents[0], omci_result::Success);
  EXPECT_EQ(onu_->get_uint("GalEthernetProfile", 3, "max_gem_payload_size"), 48u);
  // VEIP: operational_state (2) is read-only, administrative_state (1) writable.
  onu_->add("VirtualEthernetInterfacePt", 1);
  // Mask 0xC000 with one byte for each attribute. The writable first one is applied and the
  // read-only second one is named in the execution mask.
  a = ask(omci_mt::Set, "VirtualEthernetInterfacePt", 1, {0xC0, 0x00, 1, 1});
  EXPECT_EQ(a.contents[0], omci_result::AttrFailed);
  EXPECT_EQ(a.contents[3] << 8 | a.contents[4], 0x4000) << "execution mask names operational_state";
  EXPECT_EQ(onu_->get_uint("VirtualEthernetInterfacePt", 1, "administrative_state"), 1u);
  EXPECT_EQ(onu_->get_uint("VirtualEthernetInterfacePt", 1, "operational_state"), 0u);
}

TEST(OmciRmepRow, FixedPartThenTheSenderIdTlvAsGiven) {
  // The fixed part is 16 bytes: id (2), one byte, a 4-byte number, the address (6) and three
  // single bytes. The five bytes passed last are appended unchanged.
  const Bytes row = rmep_database_row(0x0102, 3, 0x0A0B0C0D, parse_mac("00:11:22:33:44:55"), 1, 2, 4,
                                      Bytes{1, 0, 2, 0xAA, 0xBB});
  EXPECT_EQ(row, (Bytes{0x01, 0x02, 3, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 1, 2, 4, 1, 0, 2,
                        0xAA, 0xBB}));
  // 16 fixed bytes and one 0 in place of the missing Sender ID, so a row is never shorter than 17
  // bytes.
  EXPECT_EQ(rmep_database_row(1, 0, 0, Mac{}, 0, 0, 0).size(), 17u) << "no Sender ID: one 0 byte";
}

}  // namespace
}  // namespace testkit::emu

namespace testkit::emu {
namespace {

TEST_F(OmciRelay, ActivationRebootsIntoTheImage) {
  EXPECT_EQ(ask(omci_mt::ActivateImage, "SoftwareImage", 1, {0}).contents[0], omci_result::Success);
  EXPECT_EQ(onu_->reboots(), 1);
  EXPECT_EQ(onu_->get_uint("SoftwareImage", 1, "is_active"), 1u);
  // The result is checked together with the reboot count below, since a refused activation must
  // have no side effect.
  EXPECT_EQ(ask(omci_mt::ActivateImage, "SoftwareImage", 4, {0}).contents[0], omci_result::UnknownInstance);
  EXPECT_EQ(onu_->reboots(), 1) << "no reboot into a missing image";
}

TEST_F(OmciRelay, PmClassesAreCreatedWithTheirThresholdPointer) {
  struct Case {
    const char* cls;
    uint16_t id;
  };
  // G.988 class ids of the PM MEs and the MEs they watch.
  const Case cases[] = {{"EthernetPerfMonHistData", 24},
                        {"MacBridgePortPerfMonHistData", 52},
                        {"FecPerfMonHistData", 312},
                        {"EthernetFramePerfMonHistDataDownstream", 321},
                        {"EthernetFramePerfMonHistDataUpstream", 322},
                        {"TcpUdpPerfMonHistData", 342},
                        {"Rs232Rs485PerfMonHistData", 403},
                        {"EnhancedFecPmHistData", 453},
                        {"EnhancedTcPerfMonHistData", 454},
                        {"EthernetFrameExtendedPm", 334},
                        {"EthernetFrameExtendedPm64Bit", 425},
                        {"TcpUdpConfigData", 136}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    ASSERT_NE(omci_class(c.cls), nullptr);
    EXPECT_EQ(omci_class(c.cls)->id, c.id);
    // The two bytes go to the first attribute that Create may set. The zero fill covers the
    // others, so the same short contents work for each class in the table.
    EXPECT_EQ(ask(omci_mt::Create, c.cls, 7, {0x12, 0x34}).contents[0], omci_result::Success);
    // The first set-by-create attribute is at position 2 (after the interval end time) for the PM classes.
    const OmciMessage got = ask(omci_mt::Get, c.cls, 7, {0xC0, 0});
    EXPECT_EQ(got.contents[0], omci_result::Success);
    EXPECT_EQ(ask(omci_mt::Create, c.cls, 7, {0x12, 0x34}).contents[0], omci_result::InstanceExists);
    // Deleting makes sure that each class can be removed by the controller as well as created.
    EXPECT_EQ(ask(omci_mt::Delete, c.cls, 7).contents[0], omci_result::Success);
  }
  const OmciClassDef& fec = *omci_class("FecPerfMonHistData");
  EXPECT_EQ(fec.position("threshold_data_half_id"), 2);
  EXPECT_EQ(fec.position("total_code_words"), 6);
  EXPECT_EQ(omci_class("EthernetFrameExtendedPm")->position("control_block"), 2);
  // Attribute 2 is the 16-byte control block, where the plain PM classes have a 2-byte threshold
  // pointer at the same position.
  EXPECT_EQ(omci_class("EthernetFrameExtendedPm")->attr(2)->width, 16);
  EXPECT_EQ(omci_class("EnhancedTcPerfMonHistData")->position("threshold_data_64_bit_id"), 2);
  EXPECT_FALSE(omci_class("PptpRs232Rs485Uni")->create) << "made by the ONU";
}

TEST_F(OmciRelay, ExtendedAlarmsAndRawMessages) {
  ask(omci_mt::Get, "OnuG", 0, {0x80, 0});  // the controller becomes known
  onu_->set_alarm("OnuG", 0, 2, true);
  clear_sent();
  ASSERT_TRUE(onu_->send_alarm("OnuG", 0));
  ASSERT_TRUE(onu_->send_alarm("OnuG", 0, true));
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  const OmciMessage base = parse_omci_frame(s[0]).msg.value();
  EXPECT_EQ(base.device_id, kOmciBaseline);
  EXPECT_EQ(base.contents.size(), 32u);
  EXPECT_EQ(base.contents[0], 0x20);
  EXPECT_EQ(base.contents[31], 1) << "sequence number in the last content byte";
  const OmciMessage ext = parse_omci_frame(s[1]).msg.value();
  EXPECT_EQ(ext.device_id, kOmciExtended);
  // 28 bitmap bytes and the sequence number. The baseline form puts three fill bytes between them,
  // the extended one none.
  ASSERT_EQ(ext.contents.size(), 29u) << "bitmap and sequence number";
  EXPECT_EQ(ext.contents[0], 0x20);
  // The counter is shared by both formats: the baseline alarm took 1 and this one takes 2.
  EXPECT_EQ(ext.contents[28], 2);
  // Frame offsets: the extended sequence number sits at 15 + 46.
  EXPECT_EQ(s[1][15 + 46], 2);

  clear_sent();
  // Vendor id, VSSN, transaction id, type, device identifier, class and instance, then only two
  // content bytes. A baseline frame this short could not come from build_omci_frame().
  const Bytes raw = from_hex("41 42 43 44 00 00 12 34 00 00 10 0a 00 0b 01 01 ff ff");
  ASSERT_TRUE(onu_->send_raw(raw));
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  // The ONU adds just the 14 Ethernet bytes and the subtype. Everything behind them is the
  // caller's, with no length check or fill.
  ASSERT_EQ(s[0].size(), 15 + raw.size()) << "not padded";
  EXPECT_EQ(Bytes(s[0].begin() + 15, s[0].end()), raw);
  EXPECT_EQ(s[0][14], kOmciSubtype);
}

}  // namespace
}  // namespace testkit::emu
