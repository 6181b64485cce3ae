#include "wuro/lib/omci/omci_message.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "wuro/lib/field_codec.h"
#include "wuro/lib/omci/omci_defs.h"

namespace wuro::omci {
namespace {

constexpr std::pair<uint8_t, const char*> kResults[] = {
    {0, "Success"},       {1, "Proc Error"},       {2, "Cmd Not Supported"},
    {3, "Param Error"},   {4, "Unknown Entity"},   {5, "Unknown Instance"},
    {6, "Device Busy"},   {7, "Instance Exists"},  {9, "Attr Failed/Unknown"},
};

constexpr std::pair<uint8_t, const char*> kTypes[] = {
    {OmciCreate, "OmciCreate"},
    {OmciCreateResponse, "OmciCreateResponse"},
    {OmciDelete, "OmciDelete"},
    {OmciDeleteResponse, "OmciDeleteResponse"},
    {OmciSet, "OmciSet"},
    {OmciSetResponse, "OmciSetResponse"},
    {OmciGet, "OmciGet"},
    {OmciGetResponse, "OmciGetResponse"},
    {OmciGetAllAlarms, "OmciGetAllAlarms"},
    {OmciGetAllAlarmsResponse, "OmciGetAllAlarmsResponse"},
    {OmciGetAllAlarmsNext, "OmciGetAllAlarmsNext"},
    {OmciGetAllAlarmsNextResponse, "OmciGetAllAlarmsNextResponse"},
    {OmciMibUpload, "OmciMibUpload"},
    {OmciMibUploadResponse, "OmciMibUploadResponse"},
    {OmciMibUploadNext, "OmciMibUploadNext"},
    {OmciMibUploadNextResponse, "OmciMibUploadNextResponse"},
    {OmciMibReset, "OmciMibReset"},
    {OmciMibResetResponse, "OmciMibResetResponse"},
    {OmciTest, "OmciTest"},
    {OmciTestResponse, "OmciTestResponse"},
    {OmciStartSoftwareDownload, "OmciStartSoftwareDownload"},
    {OmciStartSoftwareDownloadResponse, "OmciStartSoftwareDownloadResponse"},
    {OmciDownloadSection, "OmciDownloadSection"},
    {OmciDownloadSectionLast, "OmciDownloadSectionLast"},
    {OmciDownloadSectionResponse, "OmciDownloadSectionResponse"},
    {OmciEndSoftwareDownload, "OmciEndSoftwareDownload"},
    {OmciEndSoftwareDownloadResponse, "OmciEndSoftwareDownloadResponse"},
    {OmciActivateImage, "OmciActivateImage"},
    {OmciActivateImageResponse, "OmciActivateImageResponse"},
    {OmciCommitImage, "OmciCommitImage"},
    {OmciCommitImageResponse, "OmciCommitImageResponse"},
    {OmciSynchronizeTime, "OmciSynchronizeTime"},
    {OmciSynchronizeTimeResponse, "OmciSynchronizeTimeResponse"},
    {OmciReboot, "OmciReboot"},
    {OmciRebootResponse, "OmciRebootResponse"},
    {OmciGetNext, "OmciGetNext"},
    {OmciGetNextResponse, "OmciGetNextResponse"},
    {OmciGetCurrentData, "OmciGetCurrentData"},
    {OmciGetCurrentDataResponse, "OmciGetCurrentDataResponse"},
    {OmciAlarm, "OmciAlarm"},
    {OmciAttributeValueChange, "OmciAttributeValueChange"},
    {OmciTestResult, "OmciTestResult"},
};

constexpr size_t kHeaderLen = 8;
constexpr size_t kBaselineLen = 40;  // header and contents, without the trailer
constexpr size_t kExtendedHeaderLen = 10;
constexpr size_t kAlarmSequenceOffset = 39;

}  // namespace

std::string omci_result_name(int code) {
  for (const auto& [c, name] : kResults)
    if (c == code) return name;
  return fmt::format("Unknown ({})", code);
}

std::optional<uint8_t> OmciResultEnumTypes(std::string_view name) {
  for (const auto& [c, n] : kResults)
    if (name == n) return c;
  return std::nullopt;
}

std::string omci_message_type_name(uint8_t type) {
  for (const auto& [t, name] : kTypes)
    if (t == type) return name;
  return fmt::format("OmciMessageType({})", type);
}

bool is_software_download_response(uint8_t type) {
  return type == OmciStartSoftwareDownloadResponse || type == OmciDownloadSectionResponse ||
         type == OmciEndSoftwareDownloadResponse;
}

bool response_has_no_result(uint8_t type) {
  return type == OmciGetAllAlarmsResponse || type == OmciGetAllAlarmsNextResponse ||
         type == OmciMibUploadResponse || type == OmciMibUploadNextResponse;
}

uint16_t get_be16(ByteView b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] << 8 | b[at + 1]) : 0;
}

uint32_t get_be32(ByteView b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
}

void put_be16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_be32(Bytes& out, uint32_t v) {
  put_be16(out, static_cast<uint16_t>(v >> 16));
  put_be16(out, static_cast<uint16_t>(v));
}

Bytes encode_omci_message(const OmciMessage& m) {
  Bytes out;
  out.reserve(OMCI_MSG_LEN);
  put_be16(out, m.trans_id);
  out.push_back(m.msg_type);
  out.push_back(m.device_id);
  put_be16(out, m.class_id);
  put_be16(out, m.instance);
  if (m.extended()) {
    if (m.contents.size() > 0xFFFF) throw EncodeError("contents", "longer than an extended message carries");
    put_be16(out, static_cast<uint16_t>(m.contents.size()));
    out.insert(out.end(), m.contents.begin(), m.contents.end());
    return out;
  }
  if (m.contents.size() > OMCI_BASELINE_CONTENTS_LEN)
    throw EncodeError("contents", fmt::format("{} bytes exceed the {} of a baseline message", m.contents.size(),
                                              OMCI_BASELINE_CONTENTS_LEN));
  out.insert(out.end(), m.contents.begin(), m.contents.end());
  out.resize(OMCI_MSG_LEN - 1, 0);
  out.push_back(0x28);
  return out;
}

Bytes build_omci_message(uint16_t trans_id, uint8_t msg_type, uint16_t class_id, uint16_t instance,
                         ByteView contents, bool extended) {
  OmciMessage m;
  m.trans_id = trans_id;
  m.msg_type = msg_type;
  m.device_id = extended ? DEVICE_IDENTIFIER_OMCI_EXTENDED : DEVICE_IDENTIFIER_OMCI_BASELINE;
  m.class_id = class_id;
  m.instance = instance;
  m.contents.assign(contents.begin(), contents.end());
  return encode_omci_message(m);
}

OmciMessageDecode decode_omci_message(ByteView b) {
  OmciMessageDecode r;
  if (b.size() < kHeaderLen) {
    r.error = MessageDecodeError::Truncated;
    return r;
  }
  OmciMessage& m = r.message;
  m.trans_id = get_be16(b, 0);
  m.msg_type = b[2];
  m.device_id = b[3];
  m.class_id = get_be16(b, 4);
  m.instance = get_be16(b, 6);
  if (m.device_id == DEVICE_IDENTIFIER_OMCI_BASELINE) {
    if (b.size() < kBaselineLen) {
      r.error = MessageDecodeError::Truncated;
      return r;
    }
    m.contents.assign(b.begin() + kHeaderLen, b.begin() + kBaselineLen);
  } else if (m.device_id == DEVICE_IDENTIFIER_OMCI_EXTENDED) {
    if (b.size() < kExtendedHeaderLen) {
      r.error = MessageDecodeError::Truncated;
      return r;
    }
    size_t len = get_be16(b, kHeaderLen);
    if (kExtendedHeaderLen + len > b.size()) {
      r.error = MessageDecodeError::BadLength;
      return r;
    }
    m.contents.assign(b.begin() + kExtendedHeaderLen, b.begin() + static_cast<ptrdiff_t>(kExtendedHeaderLen + len));
  } else {
    r.error = MessageDecodeError::UnknownFormat;
  }
  return r;
}

ParsedOmci parse_omci_payload(ByteView p) {
  ParsedOmci r;
  // Vendor id 0-3, serial 4-7, transaction 8, type 10, device id 11, class
  // 12, instance 14, result 16 (baseline) or 18 (extended).
  if (p.size() < 18) return r;
  const uint8_t device_id = p[11];
  const size_t result_at = device_id == DEVICE_IDENTIFIER_OMCI_BASELINE ? 16 : 18;
  if (result_at >= p.size()) return r;
  r.valid = true;
  r.vendor_id.assign(p.begin(), p.begin() + 4);
  r.vssn = fmt::format("0x{:08x}", get_be32(p, 4));
  r.trans_id = get_be16(p, 8);
  r.msg_type = p[10];
  r.device_id = device_id;
  r.class_id = get_be16(p, 12);
  r.instance = get_be16(p, 14);
  r.result = p[result_at];
  return r;
}

uint64_t AlarmNotification::mask() const {
  uint64_t m = 0;
  for (size_t i = 0; i < 8 && i < bitmap.size(); ++i) m = m << 8 | bitmap[i];
  return m;
}

std::optional<AlarmNotification> decode_alarm_notification(ByteView b) {
  if (b.size() < kBaselineLen || b[3] != DEVICE_IDENTIFIER_OMCI_BASELINE) return std::nullopt;
  AlarmNotification a;
  a.trans_id = get_be16(b, 0);
  a.class_id = get_be16(b, OMCI_MSG_ME_CLASS);
  a.instance = get_be16(b, OMCI_MSG_ME_INSTANCE);
  a.bitmap.assign(b.begin() + OMCI_MSG_CONTENTS, b.begin() + OMCI_MSG_CONTENTS + kAlarmBitmapLen);
  a.sequence = b[kAlarmSequenceOffset];
  return a;
}

Bytes encode_alarm_notification(const AlarmNotification& a) {
  Bytes contents(OMCI_BASELINE_CONTENTS_LEN, 0);
  for (size_t i = 0; i < kAlarmBitmapLen && i < a.bitmap.size(); ++i) contents[i] = a.bitmap[i];
  contents[kAlarmSequenceOffset - OMCI_MSG_CONTENTS] = a.sequence;
  return build_omci_message(a.trans_id, OmciAlarm, a.class_id, a.instance, contents);
}

}  // namespace wuro::omci
