/*
 * Plays the PON port of an emulated OLT on top of a PaxuPersonality, which holds the leaf values
 * and the log of requests. A table gives the leaves with their modes, releases and power-on
 * values; the constructor writes the rows that apply into the personality, then hooks the leaves
 * that need behaviour. Host Sets and Gets run those hooks, while tests look at state, counters and
 * past requests, or plant faults, through the model's methods. The enable delay and the moment the
 * port turns operational are shared by both sides under m_. The personality must outlive the
 * model, whose destructor takes the hooks out again.
 */
#include "testing/emulator/olt_pon_port_model.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "testing/emulator/paxu_ec_reader.h"

namespace testkit::emu {
namespace {

using namespace pon_leaf;

// One bit per mode: pon_row_applies ands a row's mask with the numeric PonMode, so kBoth, 1 | 2,
// passes in either mode. The enum's values have to stay equal to these bits.
constexpr uint8_t kEpon = 1, kGpon = 2, kBoth = 3;

// assumption: the power-on values below are our choice within the documented
// ranges (MTU 1518, grant spacing at its lower bound, laser times 16, sync
// time 24, discovery period 1000 ms, key exchange 3600 s, learning limit 64,
// detection periods 100/50, FEC on, protection off); the documents give the
// leaves and ranges, not an OLT's defaults. The shared policer's defaults
// (enabled in GPON, disabled in EPON) are stated.
// assumption: a leaf the table has on the PON Port exists in the mode its
// branch belongs to (MPCP and OAM: EPON; PLOAM and OMCI: GPON; the others:
// both) from the release the library gates it at; a leaf it does not gate
// exists in every release.
// assumption: the OAM counters exist in both modes (the library reads TX OAM
// beside TX OMCI on GPON); the OMCI ones in GPON from R3.1.0.
const std::vector<PonLeafRow> kPonRows = {
    {kBranchPonPort, kAdminState, "PON Port", "Admin State", kBoth, "", "", false, "01 01"},
    {kBranchPonPort, kMtu, "PON Port", "MTU", kBoth, "", "", false, "02 05 ee"},
    {kBranchPonPort, kMacAddress, "PON Port", "MAC Address", kBoth, "", "", false, nullptr},
    {kBranchPonPort, kMaxLinks, "PON Port", "Max Links", kBoth, "", "", false, "02 04 00"},
    {kBranchPonPort, kOperState, "PON Port", "Operational State", kBoth, "", "", false, nullptr},
    {kBranchPonPort, kLinkAutoProvisioning, "PON Port", "Link Auto Provisioning", kBoth, "", "", false, "01 02"},
    {kBranchPonPort, kDataLinkAutoProvisioning, "PON Port", "Data Link Auto Provisioning", kGpon, "", "", false, "01 02"},
    {kBranchPonPort, kMaxRoundTripTime, "PON Port", "Max Round Trip Time", kBoth, "R2.2.0", "", false, "01 fa"},
    {kBranchPonPort, kPonFecSeconds, "PON Port", "PON FEC Seconds", kBoth, "", "", true, nullptr},
    {kBranchPonPort, kSfpTxDisableIgnore, "PON Port", "SFP Tx Disable Ignore", kBoth, "R4.1.0", "", false, "01 02"},
    {kBranchL2, kLearningLimit, "L2 Switching Domain", "Learning Limit", kBoth, "", "", false, "01 40"},

    {kBranchMpcp, kMpcpGrantSpacing, "MPCP", "Grant Spacing", kEpon, "", "", false, "01 08"},
    {kBranchMpcp, kLaserOnTime, "MPCP", "Laser ON time", kEpon, "", "", false, "01 10"},
    {kBranchMpcp, kLaserOffTime, "MPCP", "Laser OFF time", kEpon, "", "", false, "01 10"},
    {kBranchMpcp, kSyncTime, "MPCP", "Sync Time", kEpon, "", "", false, "01 18"},
    {kBranchMpcp, kMpcpDiscoveryState, "MPCP", "Discovery State", kEpon, "", "", false, "01 01"},
    {kBranchMpcp, kMpcpDiscoveryPeriod, "MPCP", "Discovery Period", kEpon, "", "", false, "02 03 e8"},
    {kBranchMpcp, kUsFecMode, "MPCP", "Upstream FEC Mode", kEpon, "", "", false, "01 01"},
    {kBranchMpcp, kMpcpDsFecMode, "MPCP", "Downstream FEC Mode", kEpon, "", "", false, "01 01"},
    {kBranchMpcp, kUnprovisionedMacTable, "MPCP", "Unprovisioned MAC Table", kEpon, "", "", false, "80"},
    {kBranchMpcp, kZeroOverhead, "MPCP", "Zero Overhead Admin State", kEpon, "", "", false, "01 02"},
    // Lists of {down, up} records: 10G/10G and 25G/25G can run, 10G/10G runs.
    {kBranchMpcp, kMpcpSpeedCapability, "MPCP", "Speed Capability", kEpon, "R4.0.0", "", false,
     "06 02 27 10 02 27 10 06 02 61 a8 02 61 a8"},
    {kBranchMpcp, kMpcpSpeedSelection, "MPCP", "Speed Selection", kEpon, "R4.0.0", "", false, "06 02 27 10 02 27 10"},
    {kBranchOam, kHbtxPeriod, "OAM", "HBTx Period", kEpon, "", "", false, "01 00"},
    {kBranchOam, kHbtxTemplate, "OAM", "HBTx Template", kEpon, "", "", false, "80"},

    {kBranchPloam, kKeyExchangePeriod, "PLOAM", "Key Exchange Period", kGpon, "", "", false, "02 0e 10"},
    {kBranchPloam, kPloamGrantSpacing, "PLOAM", "Grant Spacing", kGpon, "", "", false, "01 10"},
    {kBranchPloam, kPloamDiscoveryState, "PLOAM", "Discovery State", kGpon, "", "", false, "01 01"},
    {kBranchPloam, kPloamDiscoveryPeriod, "PLOAM", "Discovery Period", kGpon, "", "", false, "02 03 e8"},
    {kBranchPloam, kPloamDsFecMode, "PLOAM", "DS FEC Mode", kGpon, "", "", false, "01 01"},
    {kBranchPloam, kEncryptionMode, "PLOAM", "Encryption Mode", kGpon, "", "", false, "01 00"},
    // reading: the OLT comes up holding a PON ID of its own; 0 would read as
    // none.
    {kBranchPloam, kPonId, "PLOAM", "PON ID", kGpon, "", "", false, "01 05"},
    {kBranchPloam, kUnprovisionedOsnTable, "PLOAM", "Unprovisioned OSN Table", kGpon, "", "", false, "80"},
    {kBranchPloam, kSuperframeCounter, "PLOAM", "Superframe counter", kGpon, "", "", false, "04 12 34 56 78"},
    // assumption: all four profiles exist (the table marks 1-3 unsupported,
    // yet the library writes each by number); the patterns are fields from
    // R4.1.0, the release from which the library sends them.
    {kBranchPloam, kBurstProfile0, "PLOAM", "Burst Overhead Profile - 0", kGpon, "", "R4.1.0", false, "01 01 01 68 01 01"},
    {kBranchPloam, kBurstProfile0 + 1, "PLOAM", "Burst Overhead Profile - 1", kGpon, "", "R4.1.0", false, "01 02 01 68 01 01"},
    {kBranchPloam, kBurstProfile0 + 2, "PLOAM", "Burst Overhead Profile - 2", kGpon, "", "R4.1.0", false, "01 02 01 68 01 01"},
    {kBranchPloam, kBurstProfile0 + 3, "PLOAM", "Burst Overhead Profile - 3", kGpon, "", "R4.1.0", false, "01 02 01 68 01 01"},
    // reading: an OLT holds its default 10G patterns (those the
    // configuration's empty pattern stands for) until a host writes others.
    {kBranchPloam, kBurstProfile0, "PLOAM", "Burst Overhead Profile - 0", kGpon, "R4.1.0", "", false,
     "01 01 01 68 01 01 08 94 61 02 fc 66 ed 27 17 08 4b 63 e1 ac af 91 63 60"},
    {kBranchPloam, kBurstProfile0 + 1, "PLOAM", "Burst Overhead Profile - 1", kGpon, "R4.1.0", "", false,
     "01 02 01 68 01 01 08 94 61 02 fc 66 ed 27 17 08 4b 63 e1 ac af 91 63 60"},
    {kBranchPloam, kBurstProfile0 + 2, "PLOAM", "Burst Overhead Profile - 2", kGpon, "R4.1.0", "", false,
     "01 02 01 68 01 01 08 94 61 02 fc 66 ed 27 17 08 4b 63 e1 ac af 91 63 60"},
    {kBranchPloam, kBurstProfile0 + 3, "PLOAM", "Burst Overhead Profile - 3", kGpon, "R4.1.0", "", false,
     "01 02 01 68 01 01 08 94 61 02 fc 66 ed 27 17 08 4b 63 e1 ac af 91 63 60"},
    // The HEC pair of the thresholds exists from R3.1.1.
    {kBranchPloam, kDegradedOnuThreshold, "PLOAM", "Degraded ONU Threshold", kGpon, "", "R3.1.1", false, "01 14 01 64"},
    {kBranchPloam, kDegradedOnuThreshold, "PLOAM", "Degraded ONU Threshold", kGpon, "R3.1.1", "", false,
     "01 14 01 64 01 14 01 64"},
    {kBranchPloam, kPloamSpeedCapability, "PLOAM", "Speed Capability", kGpon, "R4.0.0", "", false, "06 02 27 10 02 27 10"},
    {kBranchPloam, kPloamSpeedSelection, "PLOAM", "Speed Selection", kGpon, "R4.0.0", "", false, "06 02 27 10 02 27 10"},
    {kBranchPloam, kPonTag, "PLOAM", "PON Tag", kGpon, "R4.1.0", "", false, "08 00 00 00 00 00 00 00 00"},

    {kBranchProtection, kProtectionAdmin, "Protection Switching", "Admin State", kBoth, "R2.2.0", "", false, "01 02"},
    {kBranchProtection, kProtectionMode, "Protection Switching", "Mode", kBoth, "R2.2.0", "", false, "01 02"},
    {kBranchProtection, kDetectionLogicState, "Protection Switching", "Detection Logic State", kBoth, "R2.3.0", "", false, "01 02"},
    {kBranchProtection, kDetectionLogicPeriod, "Protection Switching", "Detection Logic Period", kBoth, "R2.3.0", "", false,
     "01 64 01 32"},
    {kBranchProtection, kTriggerState, "Protection Switching", "Trigger State", kBoth, "R2.3.0", "", false, "01 02"},
    {kBranchProtection, kClusterFail, "Protection Switching", "Cluster Fail", kBoth, "R5.0.0", "", false, "01 00 01 00"},
    {kBranchProtection, kHoldoverState, "Protection Switching", "Holdover State", kBoth, "R5.0.0", "", false, "01 02"},
    {kBranchProtection, kAlarmInactivity, "Protection Switching", "Alarm Inactivity", kBoth, "R2.2.0", "", false, "01 02"},
    {kBranchPriorityMap, kSharedPolicer, "Priority Map", "Shared Policer", kEpon, "R3.1.0", "", false, "01 02"},
    {kBranchPriorityMap, kSharedPolicer, "Priority Map", "Shared Policer", kGpon, "R3.1.0", "", false, "01 01"},

    // Counters of the PON Port object, in table order.
    {0x6E, 0x5001, "Generic", "Stat Rx Filtered", kBoth, "", "", true, nullptr},
    {0x6E, 0x5002, "Generic", "Stat Rx CRC32", kBoth, "", "", true, nullptr},
    {0x6E, 0x5003, "Generic", "Stat Rx Too long Drops", kBoth, "", "", true, nullptr},
    {0x6E, 0x5004, "Generic", "Stat Rx Too Short Drops", kBoth, "", "", true, nullptr},
    {0x6E, 0x5005, "Generic", "Stat Rx Overflow Drops", kBoth, "", "", true, nullptr},
    {0x6E, 0x5006, "Generic", "Stat Rx Line Code Errors", kBoth, "", "", true, nullptr},
    {0x6E, 0x5007, "Generic", "Stat Tx Encrypted", kBoth, "", "", true, nullptr},
    {0x6E, 0x5008, "Generic", "Stat Rx Encrypted", kBoth, "", "", true, nullptr},
    {0x6E, 0x5009, "Generic", "Stat Tx Plain", kBoth, "", "", true, nullptr},
    {0x6E, 0x500A, "Generic", "Stat Rx Plain", kBoth, "", "", true, nullptr},
    {0x6E, 0x500B, "Generic", "Stat Tx Unicast Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x500C, "Generic", "Stat Rx Unicast Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x5011, "Generic", "Stat Tx Broadcast Multicast Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x5012, "Generic", "Stat Rx Broadcast Multicast Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x5013, "Generic", "Stat Tx Encrypted Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x5014, "Generic", "Stat Rx Encrypted Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x5015, "Generic", "Stat Tx Plain Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x5016, "Generic", "Stat Rx Plain Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x5017, "Generic", "Stat Rx Overflow Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x501B, "Generic", "Stat Tx 64", kBoth, "", "", true, nullptr},
    {0x6E, 0x501C, "Generic", "Stat Rx 64", kBoth, "", "", true, nullptr},
    {0x6E, 0x501D, "Generic", "Stat Tx 65_127", kBoth, "", "", true, nullptr},
    {0x6E, 0x501E, "Generic", "Stat Rx 65_127", kBoth, "", "", true, nullptr},
    {0x6E, 0x501F, "Generic", "Stat Tx 128_255", kBoth, "", "", true, nullptr},
    {0x6E, 0x5020, "Generic", "Stat Rx 128_255", kBoth, "", "", true, nullptr},
    {0x6E, 0x5021, "Generic", "Stat Tx 256_511", kBoth, "", "", true, nullptr},
    {0x6E, 0x5022, "Generic", "Stat Rx 256_511", kBoth, "", "", true, nullptr},
    {0x6E, 0x5023, "Generic", "Stat Tx 512_1023", kBoth, "", "", true, nullptr},
    {0x6E, 0x5024, "Generic", "Stat Rx 512_1023", kBoth, "", "", true, nullptr},
    {0x6E, 0x5025, "Generic", "Stat Tx 1024_1518", kBoth, "", "", true, nullptr},
    {0x6E, 0x5026, "Generic", "Stat Rx 1024_1518", kBoth, "", "", true, nullptr},
    {0x6E, 0x5027, "Generic", "Stat Tx 1519 Plus", kBoth, "", "", true, nullptr},
    {0x6E, 0x5028, "Generic", "Stat Rx 1519 Plus", kBoth, "", "", true, nullptr},
    {0x6E, 0x5029, "Generic", "Stat Tx Unicast", kBoth, "", "", true, nullptr},
    {0x6E, 0x502B, "Generic", "Stat Tx Multicast", kBoth, "", "", true, nullptr},
    {0x6E, 0x502D, "Generic", "Stat Tx Broadcast", kBoth, "", "", true, nullptr},
    {0x6E, 0x502F, "Generic", "Stat Tx Control Octets", kBoth, "", "", true, nullptr},
    {0x6E, 0x5030, "Generic", "Stat Rx Control Octets", kBoth, "", "", true, nullptr},
    {kBranchOam, 0x5001, "OAM", "Stat Tx", kBoth, "", "", true, nullptr},
    {kBranchOam, 0x5002, "OAM", "Stat Rx", kBoth, "", "", true, nullptr},
    {kBranchOam, 0x5003, "OAM", "Stat Tx Octets", kBoth, "", "", true, nullptr},
    {kBranchOam, 0x5004, "OAM", "Stat Rx Octets", kBoth, "", "", true, nullptr},
    {kBranchOmci, 0x5001, "OMCI", "Stat Tx", kGpon, "R3.1.0", "", true, nullptr},
    {kBranchOmci, 0x5002, "OMCI", "Stat Rx", kGpon, "R3.1.0", "", true, nullptr},
    {kBranchOmci, 0x5003, "OMCI", "Stat Failed MIC", kGpon, "R3.1.0", "", true, nullptr},
    {kBranchMpcp, 0x5001, "MPCP", "Stat Tx Grants", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x5002, "MPCP", "Stat Rx Reports", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x5003, "MPCP", "Stat Tx", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x5004, "MPCP", "Stat Rx", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x5005, "MPCP", "Stat Rx MAC CTL", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x5006, "MPCP", "Stat Rx Empty Slots", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x5007, "MPCP", "Stat Rx Good FEC Blocks", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x5008, "MPCP", "Stat Rx Corrected FEC Blocks", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x5009, "MPCP", "Stat Rx Bad FEC Blocks", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x500A, "MPCP", "Stat Rx Bad ICV Drops", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x500B, "MPCP", "Stat Rx CRC8", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x500C, "MPCP", "Stat Tx Octets", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x500D, "MPCP", "Stat Rx Octets", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x500E, "MPCP", "Stat Tx Granted TQ", kEpon, "", "", true, nullptr},
    {kBranchMpcp, 0x500F, "MPCP", "Stat Rx FEC corrections", kEpon, "", "", true, nullptr},
    {kBranchPloam, 0x5001, "PLOAM", "Stat Tx Bandwidth Allocations", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5002, "PLOAM", "Stat Rx Bandwidth Requests", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5003, "PLOAM", "Stat Tx", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5004, "PLOAM", "Stat Rx", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5005, "PLOAM", "Stat Rx HEC", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5006, "PLOAM", "Stat Rx Empty Slots", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5007, "PLOAM", "Stat Rx Good BIP Blocks", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5008, "PLOAM", "Stat Rx Bad BIP Blocks", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5009, "PLOAM", "Stat Rx Good FEC Blocks", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x500A, "PLOAM", "Stat Rx Corrected FEC Blocks", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x500B, "PLOAM", "Stat Rx Bad FEC Blocks", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x500C, "PLOAM", "Stat Rx CRC8", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x500D, "PLOAM", "Stat Tx Idle Octets", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x500E, "PLOAM", "Stat Rx Idle Octets", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x500F, "PLOAM", "Stat Tx Granted", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5010, "PLOAM", "Stat Rx FEC Corrections", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5011, "PLOAM", "Stat Rx BIP Errors", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5014, "PLOAM", "Stat Failed MIC", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5017, "PLOAM", "Stat Rx FS Good", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5018, "PLOAM", "Stat Rx FS Bad", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5019, "PLOAM", "Stat Rx DBR Good", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5020, "PLOAM", "Stat Rx DBR Bad", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5021, "PLOAM", "Stat Rx XGEM Good", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5022, "PLOAM", "Stat Rx BWM Good", kGpon, "", "", true, nullptr},
    {kBranchPloam, 0x5023, "PLOAM", "Stat Rx BWM Bad", kGpon, "", "", true, nullptr},
};

// A row holds from since, inclusive, up to until, exclusive. That lets two rows share a leaf
// without overlapping: at R3.1.1 the short Degraded ONU Threshold row has just ended and the long
// one begins, so exactly one of them applies.
bool pon_row_applies(const PonLeafRow& row, PonMode mode, const std::string& release) {
  if (!(row.modes & static_cast<uint8_t>(mode))) return false;
  // An ungated row passes its empty since straight on, so release_at_least has to count the empty
  // string as reached; otherwise the ungated leaves would vanish from the model.
  if (!release_at_least(release, row.since)) return false;
  // An empty until means no end and is tested first. Handed to release_at_least as a release
  // already reached, it would close the row at once.
  return row.until[0] == '\0' || !release_at_least(release, row.until);
}

// The port is always instance 0 here, the same instance the constructor adds and read_counts and
// writes filter on.
PaxuAttrKey pon_key(uint8_t branch, uint16_t leaf) { return PaxuAttrKey{paxu::obj::kPonPort, 0, branch, leaf}; }

// Accepts a value made of one unsigned integer and nothing else. Absent and malformed values both
// give nullopt, and since nullopt == 1u is false, the callers that compare with 1u read either
// case as disabled.
std::optional<uint64_t> pon_uint(const std::optional<Bytes>& v) {
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  auto n = r.next_uint();
  if (!n || !r.finish()) return std::nullopt;
  return n;
}

}  // namespace

// The whole table, not filtered by mode or release. A branch and leaf pair can occur twice (burst
// profiles, degraded thresholds, shared policer), so it is no unique key here; leaves() gives the
// rows of one model.
const std::vector<PonLeafRow>& pon_port_leaf_table() { return kPonRows; }

// enable_delay_ is read from o_ because o has been moved from by then, which needs o_ declared
// before it in the class. release_ is taken once: leaves() keeps using it, whereas hooks that
// depend on the release ask st.release() at the time of the call.
OltPonPortModel::OltPonPortModel(PaxuPersonality& p, PonPortOptions o)
    : p_(p), o_(std::move(o)), release_(p.running_firmware().release), enable_delay_(o_.enable_delay) {
  // This check and the device check below come before the first write to the personality, so a
  // constructor that throws leaves no values or hooks behind.
  const auto known = PaxuPersonality::releases();
  if (std::find(known.begin(), known.end(), release_) == known.end())
    throw std::invalid_argument("PON port model: the personality runs no known release (\"" + release_ + "\")");
  // A MAC given in the options wins, and the personality then needs no device.
  if (o_.mac) {
    mac_ = *o_.mac;
  } else {
    const Device* dev = p.device();
    if (!dev) throw std::invalid_argument("PON port model: the personality is attached to no device");
    // assumption: the PON port's MAC is the OLT's plus one.
    mac_ = dev->mac();
    // Adds one with carry, from the last byte backwards: a byte that wraps to 0 passes the carry
    // on, the first that does not ends the loop. Last bytes 44 ff become 45 00; six ff bytes wrap
    // to all zeros and the loop ends at i = -1.
    for (int i = 5; i >= 0 && ++mac_[static_cast<size_t>(i)] == 0; --i) {
    }
  }
  // The mode is a leaf of the device, not of the port. It goes into the running and the persistent
  // store alike, so that both name the same mode from the start.
  const PaxuAttrKey pon_mode{paxu::obj::kDevice, 0, paxu::kBranchDevice, 0x0002};
  p.set(PaxuStore::Ram, pon_mode, paxu::ec::ui(static_cast<uint64_t>(o_.mode)));
  p.set(PaxuStore::Pers, pon_mode, paxu::ec::ui(static_cast<uint64_t>(o_.mode)));
  p.add_object(paxu::obj::kPonPort, 0);

  // Counters start at distinct values (the NNI's start at 1001), numbered
  // over the whole table so a value names its counter in either mode.
  // assumption: as the NNI's, a reset returns them to these values; and SAVE
  // and PERS hold nothing until the host writes there.
  uint64_t seed = 2000;
  for (const auto& row : kPonRows) {
    // Counted before the filter below, so skipped rows use up numbers too. PON FEC Seconds gets
    // 2001 and Stat Rx Filtered 2002; MPCP Stat Tx Grants gets 2047 on EPON although the three
    // OMCI counters before it were skipped there. A counter row inserted in the table shifts the
    // start value of the ones after it.
    if (row.counter) ++seed;
    if (!pon_row_applies(row, o_.mode, release_)) continue;
    const PaxuAttrKey k = pon_key(row.branch, row.leaf);
    // The order of the cases matters: counters have no value in the table, and Admin State has one
    // that the options must override. A row that fits no case, such as Operational State, is left
    // unset, as its hook works out the answer.
    if (row.counter) {
      p.set(PaxuStore::Ram, k, paxu::ec::ui(seed));
    } else if (row.leaf == kMacAddress && row.branch == kBranchPonPort) {
      // Leaf numbers repeat between branches (0x5001 stands under five of them), which is why the
      // special cases test the branch as well as the leaf.
      p.set(PaxuStore::Ram, k, paxu::ec::mac(mac_));
      p.set(PaxuStore::Syst, k, paxu::ec::mac(mac_));
    } else if (row.leaf == kAdminState && row.branch == kBranchPonPort) {
      // 1 is enabled and 2 disabled, the same coding admin_set accepts. A port that starts enabled
      // does not pass through admin_set, so no enable delay is started for it here.
      p.set(PaxuStore::Ram, k, paxu::ec::ui(o_.enabled ? 1 : 2));
    } else if (row.value) {
      p.set(PaxuStore::Ram, k, from_hex(row.value));
    }
  }

  // The three lambdas capture this, so they must be gone from the personality before the model is;
  // the destructor sees to that.
  p.on_set(paxu::obj::kPonPort, kBranchPonPort, kAdminState,
           [this](PaxuHookStores& st, PaxuSetCall& c) { return admin_set(st, c); });
  p.on_get(paxu::obj::kPonPort, kBranchPonPort, kOperState,
           [this](PaxuHookStores& st, PaxuGetCall& c) { return oper_get(st, c); });
  p.on_get(paxu::obj::kPonPort, kBranchPonPort, kPonFecSeconds,
           [this](PaxuHookStores& st, PaxuGetCall& c) { return fec_seconds_get(st, c); });
  install_phy_hooks();
}

// Takes the hooks out but leaves the object and its values in the personality. m_ must not be held
// here: a running hook may be waiting for m_ while the removal waits for that hook, and neither
// would go on.
OltPonPortModel::~OltPonPortModel() {
  // Each removal waits for a running hook: the personality's lock is held while it runs.
  p_.on_set(paxu::obj::kPonPort, kBranchPonPort, kAdminState, nullptr);
  p_.on_get(paxu::obj::kPonPort, kBranchPonPort, kOperState, nullptr);
  p_.on_get(paxu::obj::kPonPort, kBranchPonPort, kPonFecSeconds, nullptr);
  // These hooks are free functions without a pointer to the model; removing them ends its rules
  // for those leaves.
  remove_phy_hooks();
}

// The rows this model's mode and release select, as copies in table order. Where the table has two
// rows for a burst profile, the thresholds or the shared policer, their releases or modes exclude
// each other, so at most one of the two comes out.
std::vector<PonLeafRow> OltPonPortModel::leaves() const {
  std::vector<PonLeafRow> out;
  for (const auto& row : kPonRows)
    if (pon_row_applies(row, o_.mode, release_)) out.push_back(row);
  return out;
}

// Goes by the row's counter flag, not by the leaf number, so PON FEC Seconds is included although
// its leaf lies outside the statistics range.
std::vector<PonLeafRow> OltPonPortModel::counter_leaves() const {
  std::vector<PonLeafRow> out;
  for (const auto& row : leaves())
    if (row.counter) out.push_back(row);
  return out;
}

// Checks the value for whichever store is addressed, so a bad one is refused in SAVE and PERS too.
// Disabling leaves oper_up_at_ alone: the operational state also tests the admin state, so the
// port goes down without a delay.
uint8_t OltPonPortModel::admin_set(PaxuHookStores& st, PaxuSetCall& c) {
  paxu::EcReader r(c.value);
  const std::optional<uint64_t> v = r.next_uint();
  if (!v || !r.finish() || (*v != 1 && *v != 2)) return paxu::rc::kBadParameters;
  // Only the running value moves the port; SAVE and PERS wait for a reset.
  if (c.store != PaxuStore::Ram) return paxu::rc::kNoError;
  // The hook runs before the new value is stored, so this still reads the old state. Without it, a
  // repeated enable would push oper_up_at_ forward and take a working port down for the length of
  // the delay.
  const bool was_enabled = pon_uint(st.get(PaxuStore::Ram, c.key)) == 1u;
  std::lock_guard g(m_);
  if (*v == 1 && !was_enabled) {
    // assumption: the port turns operational when the slow enable is
    // answered, and an enable of an enabled port is answered at once.
    c.delay = enable_delay_;
    // The same delay holds back the answer and the operational state. With a delay of 2 s, an
    // enable at 10 s makes the port operational at 12 s.
    oper_up_at_ = st.clock().now() + enable_delay_;
  }
  return paxu::rc::kNoError;
}

// Works the state out on each read instead of storing it, so no timer is needed. For a store other
// than RAM it gives no answer of its own.
std::optional<PaxuGetAnswer> OltPonPortModel::oper_get(PaxuHookStores& st, PaxuGetCall& c) {
  if (c.store != PaxuStore::Ram) return std::nullopt;
  const bool admin = pon_uint(st.get(PaxuStore::Ram, pon_key(kBranchPonPort, kAdminState))) == 1u;
  std::lock_guard g(m_);
  // Both conditions are needed: after a disable oper_up_at_ still lies in the past, and during a
  // slow enable the admin state alone would say up too early. With oper_up_at_ at 12 s, a read at
  // 11 s gives 2 and one at 12 s gives 1.
  const bool up = admin && st.clock().now() >= oper_up_at_;
  return PaxuGetAnswer{paxu::ec::ui(up ? 1 : 2), paxu::rc::kNoError};
}

std::optional<PaxuGetAnswer> OltPonPortModel::fec_seconds_get(PaxuHookStores& st, PaxuGetCall& c) {
  // assumption: PON FEC Seconds counts like a statistic although its leaf
  // lies outside the statistics range: cleared on read, kept by the keep bit
  // from R2.3.0 (the library always reads it with clearing).
  std::optional<Bytes> v = st.get(c.store, c.key);
  if (!v) return std::nullopt;
  // v was fetched before the store is zeroed, so the answer carries the old count: a first
  // clearing read gives 2001, the next 0. Before R2.3.0 the keep bit has no effect and the value
  // is cleared all the same.
  if (!(c.keep && release_at_least(st.release(), "R2.3.0"))) st.set(c.store, c.key, paxu::ec::ui(0));
  return PaxuGetAnswer{std::move(v), paxu::rc::kNoError};
}

bool OltPonPortModel::admin_enabled() const {
  return pon_uint(p_.get(PaxuStore::Ram, pon_key(kBranchPonPort, kAdminState))) == 1u;
}

// The test's view of what oper_get tells the host, by the same rule. The two must change together.
bool OltPonPortModel::oper_enabled() const {
  // The admin state and the time are fetched before m_ is taken. Hooks take m_ while the
  // personality's lock is held, so calling into p_ with m_ held could take the two locks in the
  // opposite order and deadlock.
  const bool admin = admin_enabled();
  const auto now = p_.clock().now();
  std::lock_guard g(m_);
  return admin && now >= oper_up_at_;
}

// Counts from the next enable onwards; one already under way keeps the oper_up_at_ computed with
// the old delay.
void OltPonPortModel::set_enable_delay(common::Clock::duration d) {
  std::lock_guard g(m_);
  enable_delay_ = d;
}

// Reads the running store and does not clear it, unlike a host's clearing read of PON FEC Seconds.
// A counter the mode or release leaves out was never given a value, so it yields nullopt unless a
// test has set it.
std::optional<uint64_t> OltPonPortModel::counter(uint8_t branch, uint16_t leaf) const {
  return pon_uint(p_.get(PaxuStore::Ram, pon_key(branch, leaf)));
}

// Does not consult the table, so a leaf the current mode lacks gets a value as well;
// counter_leaves() lists those that belong.
void OltPonPortModel::set_counter(uint8_t branch, uint16_t leaf, uint64_t v) {
  p_.set(PaxuStore::Ram, pon_key(branch, leaf), paxu::ec::ui(v));
}

// The two flags in the fault choose the side: here Sets are answered with code, while fail_get has
// them the other way round and hits Gets.
void OltPonPortModel::refuse_set(uint8_t branch, uint16_t leaf, uint8_t code, int times) {
  p_.set_attr_fault(pon_key(branch, leaf), PaxuAttrFault{code, false, true, times, ""});
}

// Names just the leaf and no side, so it is also the call to use after fail_get.
void OltPonPortModel::clear_refusal(uint8_t branch, uint16_t leaf) {
  p_.clear_attr_fault(pon_key(branch, leaf));
}

// The raw encoded bytes in one store, or nullopt if it holds none. SAVE and PERS start out that
// way for the port's leaves.
std::optional<Bytes> OltPonPortModel::stored(PaxuStore s, uint8_t branch, uint16_t leaf) const {
  return p_.get(s, pon_key(branch, leaf));
}

// nullopt may mean nothing stored or something other than a single integer; stored() tells the two
// apart.
std::optional<uint64_t> OltPonPortModel::stored_uint(PaxuStore s, uint8_t branch, uint16_t leaf) const {
  return pon_uint(stored(s, branch, leaf));
}

// Tallies Get items for this port from the personality's request log. A leaf named twice in one
// request counts twice, a leaf not read has no entry, and how the request was answered plays no
// part.
std::map<std::pair<uint8_t, uint16_t>, int> OltPonPortModel::read_counts() const {
  std::map<std::pair<uint8_t, uint16_t>, int> out;
  for (const auto& r : p_.requests()) {
    if (r.kind != PaxuRequestKind::Get) continue;
    // Object context items and items for other objects or instances are passed over, so they do
    // not show up as leaf reads.
    for (const auto& it : r.items)
      if (it.branch != paxu::kBranchObjectContext && it.object_type == paxu::obj::kPonPort && it.instance == 0)
        ++out[{it.branch, it.leaf}];
  }
  return out;
}

// The values sent to this port, in log order, with the store they were addressed to. The outcome
// is not looked at, so an entry does not prove that the value was taken; stored() shows what the
// OLT holds.
std::vector<OltPonPortModel::Write> OltPonPortModel::writes() const {
  std::vector<Write> out;
  for (const auto& r : p_.requests()) {
    if (r.kind != PaxuRequestKind::Set) continue;
    for (const auto& v : r.values)
      if (v.key.object_type == paxu::obj::kPonPort && v.key.instance == 0)
        out.push_back(Write{r.store, v.key.branch, v.key.leaf, v.value});
  }
  return out;
}

// ---- PON PHY settings ----

namespace {

// Leaves the OLT takes only while the PON port is disabled.
constexpr std::pair<uint8_t, uint16_t> kDisabledOnly[] = {
    {kBranchPloam, kPloamGrantSpacing}, {kBranchMpcp, kMpcpGrantSpacing}, {kBranchMpcp, kLaserOnTime},
    {kBranchMpcp, kLaserOffTime},       {kBranchMpcp, kSyncTime},
};
// One leaf per mode, with the same range rule for both.
constexpr std::pair<uint8_t, uint16_t> kDiscoveryPeriods[] = {
    {kBranchPloam, kPloamDiscoveryPeriod}, {kBranchMpcp, kMpcpDiscoveryPeriod}};

// The default 10G upstream burst patterns, written out from the documents.
const Bytes kDefaultPreamble{0x94, 0x61, 0x02, 0xfc, 0x66, 0xed, 0x27, 0x17};
// The burst profile rows from R4.1.0 spell out these same two patterns. Change them together, or a
// profile set with empty patterns would differ from the one held at power-on.
const Bytes kDefaultDelimiter{0x4b, 0x63, 0xe1, 0xac, 0xaf, 0x91, 0x63, 0x60};

// Goes by the running admin state and does not consult the operational one. Being a free function
// over st, it needs neither the model nor m_.
bool phy_port_enabled(const PaxuHookStores& st) {
  return pon_uint(st.get(PaxuStore::Ram, pon_key(kBranchPonPort, kAdminState))) == 1u;
}

// The same strict rule as pon_uint, applied to the bytes of a Set before they are stored.
std::optional<uint64_t> phy_set_uint(const PaxuSetCall& c) {
  paxu::EcReader r(c.value);
  auto v = r.next_uint();
  if (!v || !r.finish()) return std::nullopt;
  return v;
}

// reading: a Set to SAVE of a leaf the host may also set in RAM runs at once
// and survives a reset; only the leaves the OLT keeps in PERS wait for the
// reset. The documents mark grant spacing, the EPON times and the degraded
// thresholds "saved" and describe them as effective at once.
uint8_t save_runs_now(PaxuHookStores& st, PaxuSetCall& c) {
  // Just the copy into RAM is made here; the SAVE entry itself is left to the normal storing that
  // follows a hook. A Set to RAM or PERS passes through unchanged.
  if (c.store == PaxuStore::Save) st.set(PaxuStore::Ram, c.key, c.value);
  return paxu::rc::kNoError;
}

uint8_t disabled_only_set(PaxuHookStores& st, PaxuSetCall& c) {
  // Tested before save_runs_now, so that a refused SAVE cannot change the running value. It
  // applies to whichever store is addressed: the port must be disabled first, even to write SAVE.
  if (phy_port_enabled(st)) return paxu::rc::kInvalidState;
  return save_runs_now(st, c);
}

// Accepts a fixed list of values, not a range, and the list grows with the release: 350 is refused
// on R3.1.1 and accepted from R4.0.0, 650 from R5.0.0.
uint8_t max_rtt_set(PaxuHookStores& st, PaxuSetCall& c) {
  const std::optional<uint64_t> v = phy_set_uint(c);
  if (!v) return paxu::rc::kBadParameters;
  std::vector<uint64_t> valid{150, 250, 450};
  if (release_at_least(st.release(), "R4.0.0")) valid.push_back(350);
  if (release_at_least(st.release(), "R5.0.0")) {
    valid.push_back(650);
    valid.push_back(40450);
  }
  return std::find(valid.begin(), valid.end(), *v) == valid.end() ? paxu::rc::kBadParameters : paxu::rc::kNoError;
}

uint8_t discovery_period_set(PaxuHookStores& st, PaxuSetCall& c) {
  const std::optional<uint64_t> v = phy_set_uint(c);
  // Both bounds are inclusive, and R2.3.0 lowers the lower one: a period of 500 is refused on
  // R2.2.0 and accepted on R2.3.0.
  const uint64_t lo = release_at_least(st.release(), "R2.3.0") ? 100 : 1000;
  return v && *v >= lo && *v <= 10000 ? paxu::rc::kNoError : paxu::rc::kBadParameters;
}

// reading: an empty Preamble or Delimiter in a profile Set stands for the
// OLT's default pattern, which the OLT then holds (and reports).
uint8_t burst_profile_set(PaxuHookStores& st, PaxuSetCall& c) {
  // next() stops yielding items at the end of the value; finish() then has to confirm that reading
  // ended properly before the items are counted.
  paxu::EcReader r(c.value);
  std::vector<paxu::EcItem> items;
  while (auto it = r.next()) items.push_back(std::move(*it));
  // Three fields are the least a profile has. A fourth and fifth, at indexes 3 and 4, are the
  // preamble and the delimiter.
  if (!r.finish() || items.size() < 3) return paxu::rc::kBadParameters;
  if (items.size() < 5) return paxu::rc::kNoError;  // a profile without patterns
  // With both patterns given there is nothing to fill in, and the value is stored as sent.
  if (!items[3].empty && !items[4].empty) return paxu::rc::kNoError;
  std::vector<Bytes> children;
  // Rebuilds the record field by field. An empty pattern becomes its default, while the other
  // fields keep their content, including an empty field elsewhere or fields after the fifth. A Set
  // with its own preamble and an empty delimiter thus keeps the first and gets the default for the
  // second.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].empty && (i == 3 || i == 4))
      children.push_back(paxu::ec::octets(i == 3 ? kDefaultPreamble : kDefaultDelimiter));
    else
      children.push_back(items[i].empty ? paxu::ec::empty() : paxu::ec::wrap(items[i].data));
  }
  st.set(c.store, c.key, paxu::ec::record(children));
  // The completed record has just been written to the addressed store. Left on, the normal storing
  // would replace it with the host's bytes and their empty patterns.
  c.store_value = false;
  return paxu::rc::kNoError;
}

}  // namespace

// Hooks the leaves of both modes whatever mode the port runs in. A hook added here needs its
// counterpart in remove_phy_hooks, or it stays in the personality after the model is gone.
void OltPonPortModel::install_phy_hooks() {
  for (const auto& [b, l] : kDisabledOnly) p_.on_set(paxu::obj::kPonPort, b, l, disabled_only_set);
  // Unlike the leaves above, the thresholds may be set while the port is enabled, so they take the
  // copy to RAM without the state check.
  p_.on_set(paxu::obj::kPonPort, kBranchPloam, kDegradedOnuThreshold, save_runs_now);
  p_.on_set(paxu::obj::kPonPort, kBranchPonPort, kMaxRoundTripTime, max_rtt_set);
  for (const auto& [b, l] : kDiscoveryPeriods) p_.on_set(paxu::obj::kPonPort, b, l, discovery_period_set);
  // The four profiles occupy consecutive leaves starting at kBurstProfile0, so the profile number
  // is the offset.
  for (uint16_t n = 0; n < 4; ++n) p_.on_set(paxu::obj::kPonPort, kBranchPloam, kBurstProfile0 + n, burst_profile_set);
}

void OltPonPortModel::remove_phy_hooks() {
  for (const auto& [b, l] : kDisabledOnly) p_.on_set(paxu::obj::kPonPort, b, l, nullptr);
  p_.on_set(paxu::obj::kPonPort, kBranchPloam, kDegradedOnuThreshold, nullptr);
  p_.on_set(paxu::obj::kPonPort, kBranchPonPort, kMaxRoundTripTime, nullptr);
  for (const auto& [b, l] : kDiscoveryPeriods) p_.on_set(paxu::obj::kPonPort, b, l, nullptr);
  for (uint16_t n = 0; n < 4; ++n) p_.on_set(paxu::obj::kPonPort, kBranchPloam, kBurstProfile0 + n, nullptr);
}

// The counterpart of refuse_set for Gets: reads of the leaf are answered with code, and times is
// handed on to the fault.
void OltPonPortModel::fail_get(uint8_t branch, uint16_t leaf, uint8_t code, int times) {
  p_.set_attr_fault(pon_key(branch, leaf), PaxuAttrFault{code, true, false, times, ""});
}

// Deactivation is seen through the request log alone, as the table has no row for this leaf. The
// IDs come in the order sent, repeats included and whichever store was addressed; a value that is
// not a single integer is skipped.
std::vector<uint64_t> OltPonPortModel::deactivated_onu_ids() const {
  std::vector<uint64_t> out;
  for (const Write& w : writes())
    if (w.branch == kBranchPloam && w.leaf == kDeactivateOnuId)
      if (auto id = pon_uint(w.value)) out.push_back(*id);
  return out;
}

}  // namespace testkit::emu
