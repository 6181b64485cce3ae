// The sidecar schema as the generated descriptor holds it, against the
// peer's wire format written out here by hand: every message with its
// field numbers, names, labels and types, every enum with its values, the
// file's shape, and what the encoder refuses.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kesta/proto/zovero_proto_buf.h"
#include "sidecar.pb.h"

namespace kesta {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Each message: "number name label type" per field, in number order.
const std::vector<std::pair<std::string, std::string>> kMessages = {
    {"SideCarMessage",
     "1 header required SideCarHeader; 2 cntlCfgSetRequest optional CntlCfgSetRequest; "
     "3 cntlCfgSetResponse optional CntlCfgSetResponse; 4 cntlCfgGetRequest optional CntlCfgGetRequest; "
     "5 cntlCfgGetResponse optional CntlCfgGetResponse; 6 cntlCfgDelRequest optional CntlCfgDelRequest; "
     "7 cntlCfgDelResponse optional CntlCfgDelResponse; 8 onuCfgSetRequest optional OnuCfgSetRequest; "
     "9 onuCfgSetResponse optional OnuCfgSetResponse; 10 onuCfgGetRequest optional OnuCfgGetRequest; "
     "11 onuCfgGetResponse optional OnuCfgGetResponse; 12 onuCfgDelRequest optional OnuCfgDelRequest; "
     "13 onuCfgDelResponse optional OnuCfgDelResponse; 14 onuStateSetRequest optional OnuStateSetRequest; "
     "15 onuStateSetResponse optional OnuStateSetResponse; "
     "16 onuStateGetRequest optional OnuStateGetRequest; "
     "17 onuStateGetResponse optional OnuStateGetResponse; "
     "18 onuStateDelRequest optional OnuStateDelRequest; "
     "19 onuStateDelResponse optional OnuStateDelResponse; "
     "20 oltStateSetRequest optional OltStateSetRequest; "
     "21 oltStateSetResponse optional OltStateSetResponse; "
     "22 oltStateGetRequest optional OltStateGetRequest; "
     "23 oltStateGetResponse optional OltStateGetResponse; "
     "24 oltStateDelRequest optional OltStateDelRequest; "
     "25 oltStateDelResponse optional OltStateDelResponse; "
     "26 cntlAuthStateSetRequest optional CntlAuthStateSetRequest; "
     "27 cntlAuthStateSetResponse optional CntlAuthStateSetResponse; "
     "28 cntlAuthStateGetRequest optional CntlAuthStateGetRequest; "
     "29 cntlAuthStateGetResponse optional CntlAuthStateGetResponse; "
     "30 cntlAuthStateDelRequest optional CntlAuthStateDelRequest; "
     "31 cntlAuthStateDelResponse optional CntlAuthStateDelResponse; "
     "32 cntlEngineStateGetRequest optional CntlEngineStateGetRequest; "
     "33 cntlEngineStateGetResponse optional CntlEngineStateGetResponse; "
     "34 cntlEngineStateDelRequest optional CntlEngineStateDelRequest; "
     "35 cntlEngineStateDelResponse optional CntlEngineStateDelResponse; "
     "36 onuCpeStateGetRequest optional OnuCpeStateGetRequest; "
     "37 onuCpeStateGetResponse optional OnuCpeStateGetResponse; "
     "38 onuCpeStateDelRequest optional OnuCpeStateDelRequest; "
     "39 onuCpeStateDelResponse optional OnuCpeStateDelResponse; "
     "40 sidecarStatsGetRequest optional SidecarStatsGetRequest; "
     "41 sidecarStatsGetResponse optional SidecarStatsGetResponse; "
     "42 sidecarProtocolResetRequest optional SidecarProtocolResetRequest; "
     "43 sidecarProtocolResetResponse optional SidecarProtocolResetResponse; "
     "44 cntlRadiusServerStatsReset optional CntlRadiusServerStatsReset; "
     "45 cntlRadiusServerStatsResponse optional CntlRadiusServerStatsResponse"},
    {"SideCarHeader",
     "1 recordType required RecordType; 2 recordSubType required RecordSubType; "
     "3 messageType required MessageType; 4 messageProcessingType required MessageProcessingType; "
     "5 sequenceNumber required uint32"},
    {"CntlLoggingCfg",
     "1 console optional SidecarLogLevels; 2 file optional SidecarLogLevels; "
     "3 syslog optional SidecarLogLevels"},
    {"CntlRadiusServerCfg",
     "1 ipAddress required string; 2 port required uint32; 3 priority required uint32; "
     "4 networkNameSpace optional NetworkNamespaceType"},
    {"CntlRadiusCfg",
     "1 sharedSecret optional string; 2 reviveInterval optional uint32; 3 failureThreshold optional uint32; "
     "4 uamUsername optional string; 5 uamEnable optional uint32; 6 uamRecoverThreshold optional uint32; "
     "7 uamCheckInterval optional uint32; 8 servers repeated CntlRadiusServerCfg; "
     "9 radiusMaxRetry optional uint32; 10 radiusHeldPeriod optional uint32; "
     "11 radiusQuietPeriod optional uint32; 12 radiusFailurePeriod optional uint32"},
    {"OnuServiceRadiusCfg",
     "1 nasIdentifier optional string; 2 nasPortId optional string; 3 usernameOverride optional string; "
     "4 defaultNasIdentifier optional bool"},
    {"OnuServiceDhcpCfg",
     "1 remoteId optional string; 2 circuitId optional string; 3 enterpriseNumber optional uint32; "
     "4 subOptions optional string"},
    {"OnuServicePppoeCfg",
     "1 remoteId optional string; 2 circuitId optional string; 3 obsolete optional string"},
    {"OnuStateCntl",
     "1 controllerMacAddress optional string; 2 controllerVersion optional string"},
    {"CntlAuthState",
     "1 version optional string; 2 startTime optional string; 3 cfgReadFailed optional bool; "
     "4 interface optional string; 5 activeServer optional uint32"},
    {"CntlAuthServerState",
     "1 ipAddress optional string; 2 port optional uint32; 3 status optional AuthServerStatus; "
     "4 totalAuthComplete optional uint64; 5 totalAuthTimeout optional uint64; "
     "6 monitorAuthComplete optional uint64; 7 monitorAuthTimeout optional uint64; "
     "8 currentAuthComplete optional uint64; 9 currentAuthTimeout optional uint64; "
     "10 reviveNum optional uint32; 11 priority optional uint32; 12 lastStateChange optional uint32; "
     "13 networkNamespace optional NetworkNamespaceType"},
    {"CntlAuthRadiusState",
     "1 sharedSecret optional string; 2 failureThreshold optional uint32; "
     "3 reviveThreshold optional uint32; 4 radiusMaxRetry optional uint32; "
     "5 radiusHeldPeriod optional uint32; 6 radiusQuietPeriod optional uint32; "
     "7 radiusFailurePeriod optional uint32"},
    {"CntlAuthUamState",
     "1 enabled optional bool; 2 username optional string; 3 checkInterval optional uint32; "
     "4 recoverThreshold optional uint32"},
    {"CntlEngineRelayState",
     "1 version optional string; 2 startTime optional string; 3 cfgReadFailed optional uint32; "
     "4 interface optional string; 5 umtInterfacePrefix optional string"},
    {"OnuCpePppoeState",
     "1 state optional SidecarPppoeState; 2 circuitId optional string; 3 remoteId optional string; "
     "4 sessionId optional uint32; 5 obsolete optional string; 6 createTime optional string; "
     "7 lastSuccessTime optional string; 8 oltServiceId optional string; 9 unicastId optional uint32; "
     "10 resetCount optional uint32"},
    {"OnuCpeDhcpState",
     "1 state optional SidecarDhcpState; 2 clientIpAddress optional string; "
     "3 clientRequestedIpAddress optional string; 4 clientId optional string; 5 serverId optional string; "
     "6 leaseTime optional uint32; 7 circuitId optional string; 8 remoteId optional string; "
     "9 subOptions optional string; 10 createTime optional string; 11 removeTime optional string; "
     "12 lastSuccessTime optional string; 13 oltServiceId optional string; 14 unicastId optional uint32; "
     "15 resetCount optional uint32"},
    {"OnuCpeDhcpv6State",
     "1 state optional SidecarDhcpv6State; 2 clientIpAddress optional string; "
     "3 clientRequestedIpAddress optional string; 4 clientId optional string; 5 serverId optional string; "
     "6 t1Time optional string; 7 t2Time optional string; 8 validLifetime optional string; "
     "9 preferredLifetime optional string; 10 circuitId optional string; 11 remoteId optional string; "
     "12 enterpriseNumber optional uint32; 13 obsolete optional string; 14 createTime optional string; "
     "15 lastSuccessTime optional string; 16 oltServiceId optional string; 17 unicastId optional uint32; "
     "18 resetCount optional uint32"},
    {"OnuCpeAuthState",
     "1 state optional SidecarAuthState; 2 createTime optional string; 3 lastSuccessTime optional string; "
     "4 oltServiceId optional string; 5 unicastId optional uint32; 6 resetCount optional uint32; "
     "7 lastFailureTime optional string; 8 heldPeriodStartTime optional string; "
     "9 quietPeriodStartTime optional string"},
    {"RadiusServerStats",
     "1 ipAddress optional string; 2 port optional uint32; 3 totalAuthComplete optional uint64; "
     "4 totalAuthTimeout optional uint64"},
    {"AuthStats",
     "1 radiusRxPkts optional uint64; 2 radiusTxPkts optional uint64; 3 eapolRxPkts optional uint64; "
     "4 eapolTxPkts optional uint64"},
    {"RelayStats",
     "1 dhcpRxPkts optional uint64; 2 dhcpTxPkts optional uint64; 3 dhcpv6RxPkts optional uint64; "
     "4 dhcpv6TxPkts optional uint64; 5 eapolRxPkts optional uint64; 6 eapolTxPkts optional uint64; "
     "7 pppoeRxPkts optional uint64; 8 pppoeTxPkts optional uint64; 9 dhcpRxPonDropPkts optional uint64; "
     "10 dhcpv6RxPonDropPkts optional uint64; 11 eapolRxPonDropPkts optional uint64; "
     "12 pppoeRxPonDropPkts optional uint64; 13 dhcpRxNniDropPkts optional uint64; "
     "14 dhcpv6RxNniDropPkts optional uint64; 15 eapolRxNniDropPkts optional uint64; "
     "16 pppoeRxNniDropPkts optional uint64"},
    {"CntlCfgSetRequest",
     "1 controllerMacAddress required string; 2 umtLoggingCfg optional CntlLoggingCfg; "
     "3 authLoggingCfg optional CntlLoggingCfg; 4 radiusCfg optional CntlRadiusCfg; "
     "5 statsSample optional uint32"},
    {"CntlCfgSetResponse",
     "1 rspCode required ResponseCode; 2 controllerMacAddress required string"},
    {"CntlCfgGetRequest",
     "1 controllerMacAddress required string"},
    {"CntlCfgGetResponse",
     "1 rspCode required ResponseCode; 2 controllerMacAddress required string; "
     "3 umtLoggingCfg optional CntlLoggingCfg; 4 authLoggingCfg optional CntlLoggingCfg; "
     "5 radiusCfg optional CntlRadiusCfg; 6 statsSample optional uint32"},
    {"CntlCfgDelRequest",
     "1 controllerMacAddress required string"},
    {"CntlCfgDelResponse",
     "1 rspCode required ResponseCode; 2 controllerMacAddress required string"},
    {"OnuCfgSetRequest",
     "1 onuId required string; 2 nniTaggingCfg repeated string; 3 ponTaggingCfg repeated string; "
     "4 radiusCfg optional OnuServiceRadiusCfg; 5 dhcpCfg optional OnuServiceDhcpCfg; "
     "6 pppoeCfg optional OnuServicePppoeCfg; 7 cpeMacAddress optional string; "
     "8 authResetCount optional uint32; 9 dhcpResetCount optional uint32; "
     "10 dhcpv6ResetCount optional uint32; 11 pppoeResetCount optional uint32"},
    {"OnuCfgSetResponse",
     "1 rspCode required ResponseCode; 2 onuId required string; 3 cpeMacAddress optional string"},
    {"OnuCfgGetRequest",
     "1 onuId required string"},
    {"OnuCfgGetResponse",
     "1 rspCode required ResponseCode; 2 onuId required string; 3 nniTaggingCfg repeated string; "
     "4 ponTaggingCfg repeated string; 5 radiusCfg optional OnuServiceRadiusCfg; "
     "6 dhcpCfg optional OnuServiceDhcpCfg; 7 pppoeCfg optional OnuServicePppoeCfg"},
    {"OnuCfgDelRequest",
     "1 onuId required string"},
    {"OnuCfgDelResponse",
     "1 rspCode required ResponseCode; 2 onuId required string"},
    {"OnuStateSetRequest",
     "1 onuId required string; 2 cntlState optional OnuStateCntl; 3 oltMacAddress optional string; "
     "4 onuResetCount optional uint32; 5 nniTaggingCfg repeated string; 6 ponTaggingCfg repeated string; "
     "7 unicastId optional uint32"},
    {"OnuStateSetResponse",
     "1 rspCode required ResponseCode; 2 onuId required string"},
    {"OnuStateGetRequest",
     "1 onuId required string"},
    {"OnuStateGetResponse",
     "1 rspCode required ResponseCode; 2 onuId required string; 3 cntlState optional OnuStateCntl; "
     "4 oltMacAddress optional string; 5 onuResetCount optional uint32; 6 nniTaggingCfg repeated string; "
     "7 ponTaggingCfg repeated string; 8 unicastId optional uint32"},
    {"OnuStateDelRequest",
     "1 onuId required string"},
    {"OnuStateDelResponse",
     "1 rspCode required ResponseCode; 2 onuId required string"},
    {"OltStateSetRequest",
     "1 oltMacAddress required string; 2 onuId required string; 3 disable optional bool; "
     "4 unicastId optional uint32"},
    {"OltStateSetResponse",
     "1 rspCode required ResponseCode; 2 oltMacAddress required string; 3 onuId required string"},
    {"OltStateGetRequest",
     "1 oltMacAddress required string; 2 onuId required string"},
    {"OltStateGetResponse",
     "1 rspCode required ResponseCode; 2 oltMacAddress required string; 3 onuId required string; "
     "4 disable optional bool; 5 unicastId optional uint32; 6 lastUpdateTime optional string"},
    {"OltStateDelRequest",
     "1 oltMacAddress required string; 2 onuId required string"},
    {"OltStateDelResponse",
     "1 rspCode required ResponseCode; 2 oltMacAddress required string; 3 onuId required string"},
    {"CntlAuthStateSetRequest",
     "1 ipAddress required string; 2 port required uint32; 3 priority optional uint32"},
    {"CntlAuthStateSetResponse",
     "1 rspCode required ResponseCode; 2 ipAddress required string; 3 port required uint32; "
     "4 priority optional uint32"},
    {"CntlAuthStateGetRequest",
     "1 controllerMacAddress required string"},
    {"CntlAuthStateGetResponse",
     "1 rspCode required ResponseCode; 2 controllerMacAddress required string; "
     "3 cntlState optional CntlAuthState; 4 serversState repeated CntlAuthServerState; "
     "5 radiusState optional CntlAuthRadiusState; 6 uamState optional CntlAuthUamState; "
     "7 lastUpdateTime optional string"},
    {"CntlAuthStateDelRequest",
     "1 controllerMacAddress required string"},
    {"CntlAuthStateDelResponse",
     "1 rspCode required ResponseCode; 2 controllerMacAddress required string"},
    {"CntlEngineStateGetRequest",
     "1 controllerMacAddress required string"},
    {"CntlEngineStateGetResponse",
     "1 rspCode required ResponseCode; 2 controllerMacAddress required string; "
     "3 zendrikState optional CntlEngineRelayState; 4 authState optional CntlEngineRelayState; "
     "5 umtLoggingState optional CntlLoggingCfg; 6 authLoggingState optional CntlLoggingCfg; "
     "7 lastUpdateTime optional string"},
    {"CntlEngineStateDelRequest",
     "1 controllerMacAddress required string"},
    {"CntlEngineStateDelResponse",
     "2 rspCode required ResponseCode; 3 controllerMacAddress required string"},
    {"OnuCpeStateGetRequest",
     "1 oltMacAddress optional string; 2 onuSerialNumber optional string; 3 cpeMacAddress optional string"},
    {"OnuCpeStateGetResponse",
     "1 rspCode required ResponseCode; 2 oltMacAddress optional string; 3 onuSerialNumber optional string; "
     "4 cpeMacAddress optional string; 5 controllerMacAddress optional string; "
     "6 controllerVersion optional string; 8 relayState optional OnuCpeDhcpState; "
     "9 v6relayState optional OnuCpeDhcpv6State; 10 authState optional OnuCpeAuthState; "
     "11 radiusState optional OnuServiceRadiusCfg; 12 pppoeState optional OnuCpePppoeState; "
     "13 lastUpdateTime optional string"},
    {"OnuCpeStateDelRequest",
     "1 onuSerialNumber required string; 2 cpeMacAddress optional string; 3 protocol optional Protocol"},
    {"OnuCpeStateDelResponse",
     "1 rspCode required ResponseCode; 2 onuSerialNumber required string; 3 cpeMacAddress optional string; "
     "4 protocol optional Protocol"},
    {"SidecarStatsGetRequest",
     "1 controllerMacAddress optional string; 2 oltMacAddress optional string; "
     "3 onuSerialNumber optional string; 4 cpeMacAddress optional string"},
    {"SidecarStatsGetResponse",
     "1 rspCode required ResponseCode; 2 controllerMacAddress optional string; "
     "3 oltMacAddress optional string; 4 onuSerialNumber optional string; 5 cpeMacAddress optional string; "
     "6 radiusServerStats repeated RadiusServerStats; 7 authStats optional AuthStats; "
     "8 relayStats optional RelayStats"},
    {"SidecarProtocolResetRequest",
     "1 oltMacAddress optional string; 2 onuSerialNumber optional string; 3 cpeMacAddress optional string; "
     "4 resetProtocol required ResetType"},
    {"SidecarProtocolResetResponse",
     "1 rspCode required ResponseCode; 2 oltMacAddress optional string; 3 onuSerialNumber optional string; "
     "4 cpeMacAddress optional string; 5 resetProtocol required ResetType"},
    {"CntlRadiusServerStatsReset",
     "1 ipAddress required string; 2 port required uint32"},
    {"CntlRadiusServerStatsResponse",
     "1 rspCode required ResponseCode; 2 ipAddress required string; 3 port required uint32"},
};
// Each enum: "NAME = number" per value, in declaration order, because values_text does not sort;
// moving a value fails the comparison even when its number stays. The order matters to readers
// too: in proto2 an unset enum field without a default reads as the first value declared, so an
// unset AuthServerStatus reads as DOWN and an unset Protocol as AUTH. Value names of file-level
// enums share one scope, so a name such as SUCCESS cannot be used again in another enum of the
// file.
const std::vector<std::pair<std::string, std::string>> kEnums = {
    {"RecordType",
     "UNKNOWN_RECORD_TYPE = 0, CNTL_CFG = 1, ONU_CFG = 2, ONU_STATE = 3, OLT_STATE = 4, "
     "CNTL_AUTH_STATE = 5, CNTL_ENGINE_STATE = 6, ONU_CPE_STATE = 7, STATS_CNTL = 8, STATS_OLT = 9, "
     "STATS_ONU = 10, RESET_PROTOCOL = 11, STATS_CPE = 12"},
    {"RecordSubType",
     "UNKNOWN_RECORD_SUB_TYPE = 0, ALL = 1, ONU_NNI_NETWORK_CFG = 2, ONU_PON_NETWORK_CFG = 3, "
     "ONU_RADIUS_CFG = 4, ONU_DHCP_CFG = 5, ONU_PPPOE_CFG = 6, RESET_COUNT = 7, CNTL_UMT_LOGGING = 8, "
     "CNTL_AUTH_LOGGING = 9, CNTL_STATS_RATE = 10, CNTL_RADIUS_CFG = 11"},
    {"MessageType",
     "UNKNOWN_MESSAGE_TYPE = 0, REQUEST = 1, RESPONSE = 2, UNSOLICITED = 3"},
    {"MessageProcessingType",
     "UNKNOWN_MESSAGE_PROCESSING_TYPE = 0, GET = 1, SET = 2, DELETE = 3, UNSOLICITED_STATE_CHANGE = 4, "
     "UNSOLICITED_STATS = 5, UNSOLICITED_RESET = 6"},
    {"NetworkNamespaceType",
     "NOT_SET = 0, MANAGEMENT = 1, ROUTE = 2"},
    {"SidecarLogLevels",
     "EMERG = 0, ALERT = 1, CRITICAL = 2, ERROR = 3, WARNING = 4, NOTICE = 5, INFO = 6, DEBUG = 7"},
    {"AuthServerStatus",
     "DOWN = 0, UP = 1"},
    {"SidecarPppoeState",
     "UNKNOWN_PPPOE_STATE = 0, PPPOE_DISC_INIT = 1, PPPOE_DISC_OFFER = 2, PPPOE_DISC_REQUEST = 3, "
     "PPPOE_DISC_SESSION = 4, PPPOE_DISC_TERMINATION = 5"},
    {"SidecarDhcpState",
     "UNKNOWN_DHCP_STATE = 0, DHCP_DISCOVER = 1, DHCP_REQUEST = 2, DHCP_OFFER = 3, DHCP_ACK = 4, "
     "DHCP_NAK = 5, DHCP_DECLINE = 6, DHCP_RELEASE = 7, DHCP_INFORM = 8, DHCP_FORCED_RENEW = 9, "
     "DHCP_EXPIRED = 10, DHCP_RESET = 11"},
    {"SidecarDhcpv6State",
     "UNKNOWN_DHCPV6_STATE = 0, DHCPV6_SOLICIT = 1, DHCPV6_REQUEST = 2, DHCPV6_CONFIRM = 3, "
     "DHCPV6_RENEW = 4, DHCPV6_REBIND = 5, DHCPV6_RELEASE = 6, DHCPV6_DECLINE = 7, DHCPV6_INFO_REQUEST = 8, "
     "DHCPV6_ADVERTISE = 9, DHCPV6_BOUND = 10, DHCPV6_RECONFIGURE = 11, DHCPV6_EXPIRED = 12, "
     "DHCPV6_RESET = 13, DHCPV6_RELEASED = 14, DHCPV6_DECLINED = 15"},
    {"SidecarAuthState",
     "UNKNOWN_AUTH_STATE = 0, AUTH_START = 1, AUTH_REQUEST = 2, AUTH_RESPONSE = 3, AUTH_SUCCESS = 4, "
     "AUTH_FAILURE = 5, AUTH_INITIATE = 6, AUTH_FINISH = 7, AUTH_LOGOFF = 8, AUTH_HELD = 9, "
     "AUTH_QUIET = 10"},
    {"Protocol",
     "AUTH = 0, DHCP = 1, DHCPV6 = 2, PPPoE = 3, RADIUS = 4"},
    {"ResponseCode",
     "UNKNOWN = 0, SUCCESS = 1, INVALID_ID = 2, MONGO_FAILURE = 3, INVALID_REQUEST = 4, "
     "ONLY_ALL_SUPPORTED = 5, MISSING_MESSAGE = 6, UNSUPPORTED_RECORD_TYPE = 7, "
     "UNSUPPORTED_RECORD_SUB_TYPE = 8, MISSING_RECORD_TYPE = 9, MISSING_RECORD_SUB_TYPE = 10, "
     "MISSING_DATA_FIELD = 11, DOCUMENT_NOT_FOUND = 12, PROCESSING = 13, UNSUPPORTED_RESET_PROTOCOL = 14"},
    {"ResetType",
     "RESET_AUTH = 0, RESET_DHCP = 1, RESET_PPPOE = 2"},
};

// Reaches the file through one of its generated messages; another message of the same file would
// lead to the same descriptor. Descriptors of generated code belong to protobuf and last as long
// as the program, so callers keep the raw pointer and never delete it.
const FileDescriptor* schema() { return SideCarMessage::descriptor()->file(); }

// Gives the label in the table's own words. Presence in a oneof does not show here, as such a
// field is labelled optional; the file test checks separately that there are no oneofs.
const char* label_of(const FieldDescriptor& f) {
  // Without a default case the compiler can point out a label that is not handled. A value outside
  // the three falls through to "?", which matches no row of the table and so fails the comparison.
  switch (f.label()) {
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    case FieldDescriptor::LABEL_OPTIONAL: return "optional";
    case FieldDescriptor::LABEL_REPEATED: return "repeated";
  }
  return "?";
}

// Gives the type as the table writes it: "SideCarHeader" for the header field, "RecordType" for
// recordType, "uint32" for sequenceNumber. The two accessors return null for a field of another
// kind, so what is left after both tests is a scalar.
std::string type_of(const FieldDescriptor& f) {
  // The full name includes the package and any enclosing message. It equals the bare name in the
  // table only because the schema has no package and no nested types; adding a package would make
  // every row with a message or enum field fail.
  if (f.message_type()) return f.message_type()->full_name();
  if (f.enum_type()) return f.enum_type()->full_name();
  // This is the type as declared in the schema, not the C++ type. Changing a uint32 to fixed32
  // would leave the C++ type alone but change the bytes, and it shows up here.
  return f.type_name();
}

// Renders a message in the form of a kMessages row, so that one string comparison covers the whole
// message: a field that is missing, added, renamed, renumbered, relabelled or retyped changes the
// text. A message without fields gives an empty string.
std::string fields_text(const Descriptor& d) {
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d.field_count(); ++i) fields.push_back(d.field(i));
  // field(i) follows the order of declaration while the table is in number order. Sorting by
  // number makes the comparison independent of where a field stands in the schema, which has no
  // effect on the wire format. Numbers are unique within a message, so there are no ties, and only
  // this local list of pointers is reordered.
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  std::string out;
  // out is empty only before the first field, so the separator stands between entries and not at
  // either end: "1 rspCode required ResponseCode; 2 onuId required string".
  for (const auto* f : fields)
    out += (out.empty() ? "" : "; ") + std::to_string(f->number()) + " " + f->name() + " " + label_of(*f) + " " +
           type_of(*f);
  return out;
}

// Renders an enum in the form of a kEnums row, for example "DOWN = 0, UP = 1". Values are taken as
// declared, and two names for one number would appear as two entries.
std::string values_text(const EnumDescriptor& e) {
  std::string out;
  for (int i = 0; i < e.value_count(); ++i)
    out += (out.empty() ? "" : ", ") + e.value(i)->name() + " = " + std::to_string(e.value(i)->number());
  return out;
}

TEST(SidecarSchema, TheFileIsProto2WithoutPackageAndHoldsExactlyTheTabledMessagesAndEnums) {
  const FileDescriptor* f = schema();
  // The name is the path under which the schema was given to protoc, so compiling it from another
  // root directory would change it.
  EXPECT_EQ(f->name(), "sidecar.proto");
  // With no package the generated classes are in the global namespace, which is why this test can
  // name them unqualified from inside kesta.
  EXPECT_EQ(f->package(), "");
  // The tables depend on proto2: it has the required label, and it tells a field set to zero from
  // one that is not set, which the encoder test below relies on.
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // The tests below look up table rows in the schema, not the other way round, so they alone would
  // miss a message added to the schema without a row. Equal counts here and for the table close
  // that gap, as long as no name is listed twice. A new message or enum needs both its row and a
  // new count.
  EXPECT_EQ(f->message_type_count(), 65);
  EXPECT_EQ(f->enum_type_count(), 14);
  // Extensions and services declared in the file would appear in neither table, so they are ruled
  // out here.
  EXPECT_EQ(f->extension_count(), 0);
  EXPECT_EQ(f->service_count(), 0);
  // Counts the rows of the tables themselves, so a row deleted by accident cannot quietly shorten
  // the tests that loop over them.
  ASSERT_EQ(kMessages.size(), 65u);
  ASSERT_EQ(kEnums.size(), 14u);
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    // Adds the message's name to a failure reported in this round of the loop; the checks below
    // would otherwise show only a number.
    SCOPED_TRACE(d->name());
    // message_type_count covers only the top level, so nested messages would escape the count of
    // 65. This also excludes map fields, for which protobuf creates a nested entry type.
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    // Membership in a oneof is not part of a row's text, since its fields are labelled optional
    // like others. It would change behaviour, though: setting one member clears the rest.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    // An extension range would let other files add fields that field_count does not report.
    EXPECT_EQ(d->extension_range_count(), 0);
    // A declared default is not part of a row's text either. It leaves the bytes as they are but
    // changes what a reader gets for an unset field, so two sides with different defaults would
    // disagree without any decoding error.
    for (int k = 0; k < d->field_count(); ++k) EXPECT_FALSE(d->field(k)->has_default_value()) << d->field(k)->name();
  }
}

TEST(SidecarSchema, EveryMessageHasTheTabledFieldNumbersNamesLabelsAndTypes) {
  for (const auto& [name, fields] : kMessages) {
    SCOPED_TRACE(name);
    // Looks among the file's top-level messages by bare name and returns null when there is none,
    // as after a rename.
    const Descriptor* d = schema()->FindMessageTypeByName(name);
    // Stops the whole test, not just this round, because the next line dereferences d; rows after
    // a missing message are not checked in that run.
    ASSERT_NE(d, nullptr);
    // The repeated fields in the table are strings or messages, neither of which can be packed, so
    // number, label and type are enough to settle how each field is encoded.
    EXPECT_EQ(fields_text(*d), fields);
  }
}

TEST(SidecarSchema, EveryEnumHasTheTabledValues) {
  for (const auto& [name, values] : kEnums) {
    SCOPED_TRACE(name);
    const EnumDescriptor* e = schema()->FindEnumTypeByName(name);
    // As with the messages, a missing enum ends the test here, before the pointer is used.
    ASSERT_NE(e, nullptr);
    // One text holds names, numbers and order, so a renumbered value is caught even when every
    // name is still there.
    EXPECT_EQ(values_text(*e), values);
  }
}

TEST(SidecarSchema, TheSkippedFieldNumbersStayFree) {
  // The other responses in the table carry rspCode as field 1; this one starts at 2. Renumbering
  // it to look like them would break the exchange with a peer, as protobuf matches fields by
  // number and not by name.
  const Descriptor* del = CntlEngineStateDelResponse::descriptor();
  // FindFieldByNumber returns null for a number that no field uses, so this fails as soon as a
  // field takes the free one.
  EXPECT_EQ(del->FindFieldByNumber(1), nullptr);
  EXPECT_EQ(del->FindFieldByNumber(2)->name(), "rspCode");
  EXPECT_EQ(del->FindFieldByNumber(3)->name(), "controllerMacAddress");
  const Descriptor* cpe = OnuCpeStateGetResponse::descriptor();
  // The second gap lies inside the message: 6 and 8 are taken and 7 is not. The neighbours are
  // checked as well, so closing the gap by moving the later fields down is noticed too.
  EXPECT_EQ(cpe->FindFieldByNumber(7), nullptr);
  EXPECT_EQ(cpe->FindFieldByNumber(6)->name(), "controllerVersion");
  EXPECT_EQ(cpe->FindFieldByNumber(8)->name(), "relayState");
  // The gap is on the wire too: rspCode of the delete response is tag 2.
  CntlEngineStateDelResponse m;
  // The C++ generator lower-cases field names in its accessors, so rspCode is set through
  // set_rspcode, while descriptors keep the spelling of the schema.
  m.set_rspcode(SUCCESS);
  m.set_controllermacaddress("a");
  // A tag is the field number shifted left by three, plus the wire type. 0x10 is field 2 as a
  // varint, followed by 1 for SUCCESS; 0x1a is field 3 with a length, followed by length 1 and the
  // letter. The literal is split before "a" because a hex escape takes in every hex digit after
  // it, and "a" is one.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x10\x01\x1a\x01" "a", 5));
}

// The smallest message the encoder accepts: a header with its five required fields and no payload.
// The tests below start from it and change one thing, so a refusal can be put down to that change.
SideCarMessage full_header() {
  SideCarMessage m;
  // mutable_header creates the header on first use and marks it present. The header belongs to m,
  // so h must not be used beyond it.
  SideCarHeader* h = m.mutable_header();
  h->set_recordtype(CNTL_AUTH_STATE);
  h->set_recordsubtype(CNTL_RADIUS_CFG);
  h->set_messagetype(UNSOLICITED);
  // This value is 0, the same as an unset field would read. Calling the setter still marks the
  // field present, which is what satisfies the required label.
  h->set_messageprocessingtype(UNKNOWN_MESSAGE_PROCESSING_TYPE);
  h->set_sequencenumber(1);
  return m;
}

// The expected bytes are two for the header's tag and length, then five pairs of tag and value.
// The tags 08, 10, 18, 20 and 28 (hex) are fields 1 to 5 as varints; their values are 5 for
// CNTL_AUTH_STATE, 11 (0b) for CNTL_RADIUS_CFG, 3 for UNSOLICITED, 0 and 1. The length 12 is
// passed explicitly because the zero byte would otherwise end the string early.
TEST(SidecarSchema, TheEncoderRefusesAMessageWithoutItsHeaderOrAHeaderFieldAndEncodesAWholeOne) {
  // Field 1 (header, length 10), then the header's five varints; a set
  // zero value is still written.
  EXPECT_EQ(encode_sidecar_message(full_header()),
            std::string("\x0a\x0a\x08\x05\x10\x0b\x18\x03\x20\x00\x28\x01", 12));

  SideCarMessage none;
  // The payload has its one required field, so the header is the only thing missing.
  none.mutable_cntlauthstategetrequest()->set_controllermacaddress("02:00:00:00:00:01");
  // IsInitialized asks whether every required field is set, also inside the submessages that are
  // present.
  EXPECT_FALSE(none.IsInitialized());
  EXPECT_THROW(encode_sidecar_message(none), std::invalid_argument);

  // Spelled as in the schema, since the names serve both for the descriptor lookup and for the
  // path expected in the error text.
  const std::vector<std::string> header_fields = {"recordType", "recordSubType", "messageType",
                                                  "messageProcessingType", "sequenceNumber"};
  for (const auto& field : header_fields) {
    SCOPED_TRACE(field);
    // A fresh message in each round, so that exactly one field is missing; reusing one would add
    // up the cleared fields.
    SideCarMessage m = full_header();
    const FieldDescriptor* f = SideCarHeader::descriptor()->FindFieldByName(field);
    // ClearField needs a real field, so a name that no longer exists in the schema stops the test
    // here.
    ASSERT_NE(f, nullptr);
    // Reflection clears a field chosen at run time, where the generated clear functions would need
    // one call per field. It removes the field's presence, not just its value; the header itself
    // stays present but incomplete.
    m.mutable_header()->GetReflection()->ClearField(m.mutable_header(), f);
    EXPECT_FALSE(m.IsInitialized());
    // A try block instead of EXPECT_THROW, because the text of the exception is examined too.
    try {
      encode_sidecar_message(m);
      // Records a failure without leaving the loop, so the remaining header fields are still
      // tried.
      ADD_FAILURE() << "encoded without " << field;
    } catch (const std::invalid_argument& e) {
      // The message has to name the missing field by its path from the outer message, such as
      // "header.recordType". Only this part is looked for, so the wording around it may change.
      EXPECT_NE(std::string(e.what()).find("header." + field), std::string::npos) << e.what();
    }
  }

  // A payload's own required field counts as well.
  SideCarMessage partial = full_header();
  // The header is whole and the address is set, but the response's required rspCode is not. A
  // payload is optional as a whole, so its required fields count only once it is present; that is
  // why full_header alone can be encoded.
  partial.mutable_cntlauthstategetresponse()->set_controllermacaddress("02:00:00:00:00:01");
  EXPECT_THROW(encode_sidecar_message(partial), std::invalid_argument);
}

}  // namespace
}  // namespace kesta
