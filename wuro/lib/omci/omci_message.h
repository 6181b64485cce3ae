#pragma once
// OMCI messages as they travel inside IEEE 1904.2 frames: message types,
// result codes, the baseline and extended message layouts, and the parsing
// of received messages. Decoders read ONU answers: they never throw and never
// read past their input. Every function here may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "wuro/lib/bytes.h"

namespace wuro::omci {

inline constexpr int MAX_NUM_ATTEMPTS = 3;
inline constexpr common::Clock::duration MAX_RESP_TIMEOUT = std::chrono::seconds(3);
inline constexpr uint8_t DEVICE_IDENTIFIER_OMCI_BASELINE = 0x0A;
inline constexpr uint8_t DEVICE_IDENTIFIER_OMCI_EXTENDED = 0x0B;
inline constexpr uint8_t ANI_ONT_CP_SELF_TEST = 7;
inline constexpr uint16_t OMCI_ETHERTYPE = 0xA8C8;
// Ethernet and 1904.2 header in front of the transaction id.
inline constexpr size_t OMCI_FRAME_HEADER_LEN = 23;
// A received frame's OMCI payload starts at the vendor id.
inline constexpr size_t OMCI_FRAME_PAYLOAD_OFFSET = 15;

// G.988 result codes.
enum OmciResultEnum : uint8_t {
  OmciSuccess = 0,
  OmciProcError = 1,
  OmciCmdNotSupported = 2,
  OmciParamError = 3,
  OmciUnknownEntity = 4,
  OmciUnknownInstance = 5,
  OmciDeviceBusy = 6,
  OmciInstanceExists = 7,
  OmciAttrFailedUnknown = 9,
};
// "Success", "Proc Error", ... or "Unknown (<code>)".
std::string omci_result_name(int code);
// The code of a result name; nullopt for a name outside the table.
std::optional<uint8_t> OmciResultEnumTypes(std::string_view name);

// The message type byte: action number, 0x40 on requests that ask for an
// acknowledgement, 0x20 on acknowledgements.
enum OmciMessageType : uint8_t {
  OmciCreate = 68,
  OmciCreateResponse = 36,
  OmciDelete = 70,
  OmciDeleteResponse = 38,
  OmciSet = 72,
  OmciSetResponse = 40,
  OmciGet = 73,
  OmciGetResponse = 41,
  OmciGetAllAlarms = 75,
  OmciGetAllAlarmsResponse = 43,
  OmciGetAllAlarmsNext = 76,
  OmciGetAllAlarmsNextResponse = 44,
  OmciMibUpload = 77,
  OmciMibUploadResponse = 45,
  OmciMibUploadNext = 78,
  OmciMibUploadNextResponse = 46,
  OmciMibReset = 79,
  OmciMibResetResponse = 47,
  OmciTest = 82,
  OmciTestResponse = 50,
  OmciStartSoftwareDownload = 83,
  OmciStartSoftwareDownloadResponse = 51,
  OmciDownloadSection = 20,
  OmciDownloadSectionLast = 84,
  OmciDownloadSectionResponse = 52,
  OmciEndSoftwareDownload = 85,
  OmciEndSoftwareDownloadResponse = 53,
  OmciActivateImage = 86,
  OmciActivateImageResponse = 54,
  OmciCommitImage = 87,
  OmciCommitImageResponse = 55,
  OmciSynchronizeTime = 88,
  OmciSynchronizeTimeResponse = 56,
  OmciReboot = 89,
  OmciRebootResponse = 57,
  OmciGetNext = 90,
  OmciGetNextResponse = 58,
  OmciGetCurrentData = 92,
  OmciGetCurrentDataResponse = 60,
  OmciAlarm = 16,
  OmciAttributeValueChange = 17,
  OmciTestResult = 27,
};
// The enumerator name ("OmciGet"), or "OmciMessageType(<n>)" for a byte
// outside the table.
std::string omci_message_type_name(uint8_t type);
// The three software-download responses, which only the download reads.
bool is_software_download_response(uint8_t type);
// Responses without a result byte: their result counts as "Success".
bool response_has_no_result(uint8_t type);

// One OMCI message from the transaction id on. Plain value: owner thread only.
struct OmciMessage {
  uint16_t trans_id = 0;
  uint8_t msg_type = 0;
  uint8_t device_id = DEVICE_IDENTIFIER_OMCI_BASELINE;
  uint16_t class_id = 0;
  uint16_t instance = 0;
  // Baseline: the 32 content bytes; extended: the bytes the length names.
  Bytes contents;
  bool extended() const { return device_id == DEVICE_IDENTIFIER_OMCI_EXTENDED; }
};

enum class MessageDecodeError : uint8_t {
  None,
  Truncated,      // shorter than its layout
  BadLength,      // an extended length beyond the bytes received
  UnknownFormat,  // device identifier neither 0x0A nor 0x0B
};

// Plain value: owner thread only.
struct OmciMessageDecode {
  MessageDecodeError error = MessageDecodeError::None;
  OmciMessage message;
  explicit operator bool() const { return error == MessageDecodeError::None; }
};

// Baseline: the 8 header bytes, the contents zero-filled to 32 bytes, then
// 00 00 00 28 (44 bytes). Extended: header, 2-byte length, the contents.
// Throws EncodeError when baseline contents exceed 32 bytes or extended
// contents 65535.
Bytes encode_omci_message(const OmciMessage& m);
Bytes build_omci_message(uint16_t trans_id, uint8_t msg_type, uint16_t class_id, uint16_t instance,
                         ByteView contents, bool extended = false);
// A baseline message needs its 40 bytes (the trailer is not checked).
OmciMessageDecode decode_omci_message(ByteView message);

// The header fields of a received OMCI payload (from frame offset 15).
// Plain value: owner thread only.
struct ParsedOmci {
  bool valid = false;  // false: too short; the other fields are zero
  std::string vendor_id;
  std::string vssn;  // "0x" and 8 lower-case hex digits
  uint16_t trans_id = 0;
  uint8_t msg_type = 0;
  uint8_t device_id = 0;
  uint16_t class_id = 0;
  uint16_t instance = 0;
  uint8_t result = 0;
};
ParsedOmci parse_omci_payload(ByteView payload);

// An alarm bitmap: one bit per alarm number, in notifications and in Get All
// Alarms Next replies.
inline constexpr size_t kAlarmBitmapLen = 28;

// An Alarm Notification: 28-byte bitmap and the alarm sequence number.
// Plain value: owner thread only.
struct AlarmNotification {
  uint16_t trans_id = 0;
  uint16_t class_id = 0;
  uint16_t instance = 0;
  Bytes bitmap;  // 28 bytes
  uint8_t sequence = 0;
  // The first 64 bits of the bitmap read big-endian.
  uint64_t mask() const;
};
std::optional<AlarmNotification> decode_alarm_notification(ByteView message);
Bytes encode_alarm_notification(const AlarmNotification& a);

uint16_t get_be16(ByteView b, size_t at);
uint32_t get_be32(ByteView b, size_t at);
void put_be16(Bytes& out, uint16_t v);
void put_be32(Bytes& out, uint32_t v);

}  // namespace wuro::omci
