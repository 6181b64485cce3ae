#pragma once
// Internal: the catalogue as plain constant data, one row per attribute, so
// that the two data files compile fast and read like the class tables they
// were transcribed from. omci_catalogue.cpp turns them into EntityClass
// objects. Immutable (constant data).

#include <cstdint>
#include <span>

#include "wuro/lib/omci/omci_entity.h"

namespace wuro::omci::detail {

enum class FieldKind : uint8_t { U8, U16, U32, U64, Str, Mac, Ipv4, Ipv6 };

enum class RowCodec : uint8_t {
  None,
  MeType,
  MsgType,
  VlanTaggingOperation,
  AccessControlRow0,
  ControlBlock,
  PktDropQThresholds,
  MpStatusRow,
  ConfigErrorListRow,
  DefaultMdLevelRow,
  RmepDatabaseRow,
  Ipv4MulticastAddressRow,
  Ipv6MulticastAddressRow,
  Ipv6AddressRow,
  CurrentAddressRow,
  CurrentOnLinkPrefixRow,
  TemperatureSensorValRow,
  TemperatureSensorDescRow,
};

// Access letters R, W, C.
inline constexpr uint8_t kR = 1;
inline constexpr uint8_t kW = 2;
inline constexpr uint8_t kC = 4;
// Flags.
inline constexpr uint8_t kOpt = 1;
inline constexpr uint8_t kTable = 2;
inline constexpr uint8_t kSecret = 4;

struct AttrSpec {
  const char* name;
  FieldKind kind;
  uint8_t size;
  uint8_t access;
  uint8_t flags;
  uint64_t dflt;
  RowCodec row;
};

struct AlarmSpec {
  uint8_t number;
  const char* name;
};

struct ClassSpec {
  uint16_t id;
  const char* name;
  uint32_t mandatory;
  uint32_t optional;
  uint8_t id_access;
  std::span<const AttrSpec> attrs;
  std::span<const AlarmSpec> alarms;
};

// Operation letters of the class tables.
inline constexpr uint32_t kOpC = OperationSet::bit(EntityOperations::Create);
inline constexpr uint32_t kOpD = OperationSet::bit(EntityOperations::Delete);
inline constexpr uint32_t kOpG = OperationSet::bit(EntityOperations::Get);
inline constexpr uint32_t kOpS = OperationSet::bit(EntityOperations::Set);
inline constexpr uint32_t kOpGN = OperationSet::bit(EntityOperations::GetNext);
inline constexpr uint32_t kOpT = OperationSet::bit(EntityOperations::Test);
inline constexpr uint32_t kOpRB = OperationSet::bit(EntityOperations::Reboot);
inline constexpr uint32_t kOpST = OperationSet::bit(EntityOperations::SynchronizeTime);
inline constexpr uint32_t kOpGA = OperationSet::bit(EntityOperations::GetAllAlarms);
inline constexpr uint32_t kOpGAN = OperationSet::bit(EntityOperations::GetAllAlarmsNext);
inline constexpr uint32_t kOpMU = OperationSet::bit(EntityOperations::MibUpload);
inline constexpr uint32_t kOpMUN = OperationSet::bit(EntityOperations::MibUploadNext);
inline constexpr uint32_t kOpMR = OperationSet::bit(EntityOperations::MibReset);

std::span<const ClassSpec> catalogue_classes_0_171();
std::span<const ClassSpec> catalogue_classes_251_459();

}  // namespace wuro::omci::detail
