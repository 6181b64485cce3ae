#include "wuro/lib/omci/omci_message.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/field_codec.h"
#include "wuro/lib/omci/omci_common.h"
#include "testing/support/wuro/lib/omci/omci_fake_onu.h"
#include "wuro/lib/omci/omci_masked_data.h"
#include "wuro/lib/utils.h"

namespace wuro::omci {
namespace {

using nlohmann::ordered_json;

Bytes hex(std::string_view h) {
  auto b = HexToByte(h);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

// Independent check: frames published in the test suite of the open OMCI
// library omci-lib-go (github.com/opencord/omci-lib-go, files get_test.go,
// set_test.go via messagetypes_test.go, create_test.go, alarms_test.go,
// mibupload_test.go and software_test.go), restated here as data only. Our
// codec must read the same fields from them and rebuild the same bytes.
namespace published {
constexpr const char* kGetAniG = "035e490a01070000004400000000000000000000000000000000000000000000000000000000000000000028";
constexpr const char* kGetAniGResponse =
    "035e290a01070000000044dbcb05f10000000000000000000000000000000000000000000000000000000028";
constexpr const char* kSetTcontAllocId =
    "0003480A010680008000040000000000" "00000000000000000000000000000000" "000000000000000000000028";
constexpr const char* kCreateGemPortNetworkCtp =
    "000C440A010C01000400800003010000" "00000000000000000000000000000000" "000000000000000000000028";
constexpr const char* kAlarmPptpEthernetUni =
    "0000100a000b0104800000000000000000000000000000000000000000000000000000000000000500000028";
constexpr const char* kMibUpload = "03604d0a00020000000000000000000000000000000000000000000000000000000000000000000000000028";
constexpr const char* kMibUploadNextResponse =
    "02862e0a0002000001150000fff0000000000000000000010100000000010000000000000000000000000028";
constexpr const char* kStartSoftwareDownload =
    "0004530a00070001ff000f424001000100000000000000000000000000000000000000000000000000000028";
constexpr const char* kDownloadSectionLast =
    "0008540a00070001cc0102030405060708091011121314151617181920212223242526272829303100000028";
constexpr const char* kDownloadSection =
    "0008140a00070001cc0102030405060708091011121314151617181920212223242526272829303100000028";
}  // namespace published

OmciMessage decoded(std::string_view h) {
  auto d = decode_omci_message(hex(h));
  EXPECT_TRUE(d) << h;
  return d.message;
}

TEST(PublishedFrames, GetRequestAndResponseOfAniG) {
  OmciMessage req = decoded(published::kGetAniG);
  EXPECT_EQ(req.trans_id, 0x035e);
  EXPECT_EQ(req.msg_type, OmciGet);
  EXPECT_EQ(req.class_id, getClassFromClassName("AniG")->class_id());
  EXPECT_EQ(req.instance, 0);
  EXPECT_EQ(get_be16(req.contents, 0), 0x0044);
  const EntityClass* anig = getClassFromClassName("AniG");
  EXPECT_EQ(anig->mask_for("optical_signal_level", "transmit_optical_level"), 0x0044);
  EXPECT_EQ(build_omci_message(0x035e, OmciGet, 263, 0, Bytes{0x00, 0x44}), hex(published::kGetAniG));

  Bytes rsp_bytes = hex(published::kGetAniGResponse);
  GetResponse rsp = decode_get_response(rsp_bytes);
  EXPECT_EQ(rsp.status, DecodeStatus::Ok);
  EXPECT_EQ(rsp.result, OmciSuccess);
  EXPECT_EQ(rsp.attribute_mask, 0x0044);
  EXPECT_EQ(rsp.values["optical_signal_level"], 0xdbcb);
  EXPECT_EQ(rsp.values["transmit_optical_level"], 0x05f1);
  Bytes contents{OmciSuccess, 0x00, 0x44};
  OrvikOmciMaskedDataStandalone("Get", anig, rsp.attribute_mask).encode(contents, rsp.values);
  EXPECT_EQ(build_omci_message(0x035e, OmciGetResponse, 263, 0, contents), rsp_bytes);
}

TEST(PublishedFrames, SetOfTcontAllocId) {
  OmciMessage m = decoded(published::kSetTcontAllocId);
  const EntityClass* tcont = getClassFromClassName("Tcont");
  EXPECT_EQ(m.trans_id, 3);
  EXPECT_EQ(m.msg_type, OmciSet);
  EXPECT_EQ(m.class_id, tcont->class_id());
  EXPECT_EQ(m.instance, 0x8000);
  const uint16_t mask = get_be16(m.contents, 0);
  EXPECT_EQ(mask, tcont->mask_for("alloc_id"));
  auto values = OrvikOmciMaskedDataStandalone("Set", tcont, mask).decode(ByteView(m.contents).subspan(2));
  EXPECT_EQ(values.values, ordered_json({{"alloc_id", 0x0400}}));
  Bytes contents{0x80, 0x00};
  OrvikOmciMaskedDataStandalone("Set", tcont, mask).encode(contents, values.values);
  EXPECT_EQ(build_omci_message(3, OmciSet, tcont->class_id(), 0x8000, contents), hex(published::kSetTcontAllocId));
}

TEST(PublishedFrames, CreateOfGemPortNetworkCtp) {
  OmciMessage m = decoded(published::kCreateGemPortNetworkCtp);
  const EntityClass* ctp = getClassFromClassName("GemPortNetworkCtp");
  EXPECT_EQ(m.msg_type, OmciCreate);
  EXPECT_EQ(m.class_id, ctp->class_id());
  EXPECT_EQ(m.instance, 0x0100);
  auto d = decode_create_contents(ctp, m.contents);
  EXPECT_EQ(d.status, DecodeStatus::Ok);
  EXPECT_EQ(d.values["port_id"], 0x0400);
  EXPECT_EQ(d.values["tcont_pointer"], 0x8000);
  EXPECT_EQ(d.values["direction"], 3);
  EXPECT_EQ(d.values["traffic_management_pointer_upstream"], 0x0100);
  EXPECT_EQ(d.values["priority_queue_pointer_downstream"], 0);
  EXPECT_EQ(build_omci_message(12, OmciCreate, ctp->class_id(), 0x0100, encode_create_contents(ctp, d.values)),
            hex(published::kCreateGemPortNetworkCtp));
}

TEST(PublishedFrames, AlarmNotificationOfPptpEthernetUni) {
  Bytes bytes = hex(published::kAlarmPptpEthernetUni);
  auto a = decode_alarm_notification(bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->trans_id, 0);
  EXPECT_EQ(a->class_id, getClassFromClassName("PptpEthernetUni")->class_id());
  EXPECT_EQ(a->instance, 0x0104);
  EXPECT_EQ(a->mask(), 0x8000000000000000ull);
  EXPECT_EQ(alarmBitmapToAlarms(a->class_id, a->mask()), std::vector<std::string>{"LAN-LOS"});
  EXPECT_EQ(a->sequence, 5);
  EXPECT_EQ(encode_alarm_notification(*a), bytes);
}

TEST(PublishedFrames, MibUploadAndUploadNext) {
  OmciMessage up = decoded(published::kMibUpload);
  EXPECT_EQ(up.trans_id, 0x0360);
  EXPECT_EQ(up.msg_type, OmciMibUpload);
  EXPECT_EQ(up.class_id, getClassFromClassName("OntData")->class_id());
  EXPECT_EQ(build_omci_message(0x0360, OmciMibUpload, 2, 0, {}), hex(published::kMibUpload));

  Bytes next = hex(published::kMibUploadNextResponse);
  MibUploadRecord rec = decode_mib_upload_next(next, false);
  EXPECT_EQ(rec.status, DecodeStatus::Ok);
  EXPECT_EQ(rec.class_id, getClassFromClassName("PriorityQueue")->class_id());
  EXPECT_EQ(rec.instance, 0);
  EXPECT_EQ(rec.attribute_mask, 0xfff0);
  EXPECT_EQ(rec.attributes.size(), 12u);
  EXPECT_EQ(rec.attributes["related_port"], 0x01010000);
  EXPECT_EQ(rec.attributes["weight"], 1);
  EXPECT_EQ(rec.attributes["maximum_queue_size"], 0);
  Bytes contents;
  put_be16(contents, rec.class_id);
  put_be16(contents, rec.instance);
  put_be16(contents, rec.attribute_mask);
  OrvikOmciMaskedDataStandalone("MIB", rec.class_id, rec.attribute_mask).encode(contents, rec.attributes);
  EXPECT_EQ(build_omci_message(0x0286, OmciMibUploadNextResponse, 2, 0, contents), next);
}

// The download messages come out of the engine itself, byte for byte.
TEST(PublishedFrames, StartSoftwareDownloadAndDownloadSection) {
  common::ManualClock clock;
  testing::FakeOnu onu(clock);
  uint16_t next_tid = 4;
  OmciCommon_1904_2 e(&onu, "ABCD", "1a2b", [&]() -> std::optional<uint16_t> { return next_tid; }, 0, "olt", {},
                      std::chrono::seconds(3), &clock);
  onu.script = [](const testing::SeenRequest& r) { return std::vector<Bytes>{testing::answer(r, {0, 0xff})}; };
  OmciMessage start = decoded(published::kStartSoftwareDownload);
  EXPECT_EQ(start.class_id, getClassFromClassName("SoftwareImage")->class_id());
  EXPECT_EQ(start.instance, 1);
  EXPECT_EQ(start.contents[0], 0xff);
  EXPECT_EQ(get_be32(start.contents, 1), 1000000u);
  EXPECT_EQ(start.contents[5], 1);
  EXPECT_EQ(get_be16(start.contents, 6), 1);
  auto granted = e.send_start_software_download(1, 0xff, 1000000);
  EXPECT_TRUE(granted.status.ok());
  EXPECT_EQ(granted.window_size_minus_one, 0xff);
  ASSERT_EQ(onu.seen.size(), 1u);
  EXPECT_EQ(Bytes(onu.seen[0].frame.begin() + 23, onu.seen[0].frame.end()), hex(published::kStartSoftwareDownload));

  Bytes data = hex("01020304050607080910111213141516171819202122232425262728293031");
  for (bool last : {true, false}) {
    onu.seen.clear();
    next_tid = 8;
    OmciMessage sec = decoded(last ? published::kDownloadSectionLast : published::kDownloadSection);
    EXPECT_EQ(sec.contents[0], 0xcc);
    EXPECT_EQ(Bytes(sec.contents.begin() + 1, sec.contents.end()), data);
    EXPECT_TRUE(e.send_download_section(1, 0xcc, data, last).ok());
    ASSERT_EQ(onu.seen.size(), 1u);
    EXPECT_EQ(Bytes(onu.seen[0].frame.begin() + 23, onu.seen[0].frame.end()),
              hex(last ? published::kDownloadSectionLast : published::kDownloadSection));
  }
}

TEST(OmciMessageCodec, ExtendedLayoutHasLengthAndNoFill) {
  Bytes m = build_omci_message(0x0102, OmciStartSoftwareDownload, 7, 1, Bytes{1, 2, 3}, true);
  EXPECT_EQ(m, hex("0102530b0007000100030102 03"));
  auto d = decode_omci_message(m);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d.message.extended());
  EXPECT_EQ(d.message.contents, (Bytes{1, 2, 3}));
  EXPECT_THROW(build_omci_message(1, OmciSet, 7, 1, Bytes(33, 0)), EncodeError);
}

TEST(OmciMessageCodec, MalformedMessagesAreReportedNotRead) {
  struct Case {
    const char* hex;
    MessageDecodeError error;
  };
  const Case cases[] = {
      {"0102490a0007", MessageDecodeError::Truncated},
      {"0102490a00070001" "0000", MessageDecodeError::Truncated},  // baseline under 40 bytes
      {"0102530b000700010005 0102", MessageDecodeError::BadLength},
      {"0102530b00070001 00", MessageDecodeError::Truncated},
      {"0102530c00070001 0000", MessageDecodeError::UnknownFormat},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_omci_message(hex(c.hex)).error, c.error) << c.hex;
  EXPECT_FALSE(decode_alarm_notification(hex("0000100a000b0104")));
}

TEST(OmciMessageCodec, NamesOfResultsAndTypes) {
  EXPECT_EQ(omci_result_name(9), "Attr Failed/Unknown");
  EXPECT_EQ(omci_result_name(8), "Unknown (8)");
  EXPECT_EQ(OmciResultEnumTypes("Instance Exists"), 7);
  EXPECT_FALSE(OmciResultEnumTypes("Nope"));
  EXPECT_EQ(omci_message_type_name(OmciDownloadSectionLast), "OmciDownloadSectionLast");
  EXPECT_EQ(omci_message_type_name(0x7f), "OmciMessageType(127)");
  for (uint8_t t : {51, 52, 53}) EXPECT_TRUE(is_software_download_response(t));
  EXPECT_FALSE(is_software_download_response(54));
}

}  // namespace
}  // namespace wuro::omci
