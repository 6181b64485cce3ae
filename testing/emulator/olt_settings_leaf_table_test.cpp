// The device and cascading models' leaves, written by hand, against the
// library's dictionary, written by hand too: a slip on either side shows
// here. The library is only consulted, never used to build what the
// emulator sends.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/emulator/olt_cascading_model.h"
#include "testing/emulator/olt_device_model.h"
#include "wuro/lib/paxu/paxu_lookup.h"

namespace testkit::emu {
namespace {

// Pairs the strings the library is asked about with the numbers the emulator's models use. The two
// names are lookup keys only; branch and leaf are the expected results, so a row passes only when
// both sides hold the same numbers.
struct SettingsLeafRow {
  const char* branch_name;
  const char* name;
  uint8_t branch;
  uint16_t leaf;
};

// Walks one flat table and asks the library for the branch id and the attribute id of each row. A
// leaf that has no row is not compared, so a leaf added to one of the models needs a row of its
// own here.
TEST(SettingsLeafTable, AgreesWithTheLibraryDictionary) {
  namespace dl = dev_leaf;
  namespace cl = casc_leaf;
  // Leaf names repeat between branches: Admin State and Operational State stand under both Timing
  // and Cascading, with separate constants. That is why a row needs the branch name as part of its
  // key.
  const SettingsLeafRow rows[] = {
      {"Device", "Management VID", paxu::kBranchDevice, dl::kMgmtVid},
      {"Device", "Management TPID", paxu::kBranchDevice, dl::kMgmtTpid},
      {"Device", "Remote CLI State", paxu::kBranchDevice, dl::kRemoteCliState},
      {"Device", "Hardware Failure", paxu::kBranchDevice, dl::kHardwareFailure},
      {"Device", "Failed Boot Log", paxu::kBranchDevice, dl::kFailedBootLog},
      {"Device", "Warranty Seal", paxu::kBranchDevice, dl::kWarrantySeal},
      {"Environment and Sensors", "Transceiver Temperature", dl::kBranchEnv, dl::kTransceiverTemp},
      {"Environment and Sensors", "VCC", dl::kBranchEnv, dl::kVcc},
      {"Environment and Sensors", "Transmit Bias", dl::kBranchEnv, dl::kTransmitBias},
      {"Environment and Sensors", "Receive Power", dl::kBranchEnv, dl::kReceivePower},
      {"Environment and Sensors", "Transmit Power", dl::kBranchEnv, dl::kTransmitPower},
      {"Environment and Sensors", "Laser Temperature", dl::kBranchEnv, dl::kLaserTemp},
      {"Environment and Sensors", "TEC Current", dl::kBranchEnv, dl::kTecCurrent},
      {"Environment and Sensors", "ASIC Temperature", dl::kBranchEnv, dl::kAsicTemp},
      {"Environment and Sensors", "Alert Flags", dl::kBranchEnv, dl::kAlertFlags},
      {"Timing", "Admin State", dl::kBranchTiming, dl::kTimingAdmin},
      {"Timing", "Operational State", dl::kBranchTiming, dl::kTimingOper},
      {"L2 Switching Domain", "Aging Limit", dl::kBranchL2, dl::kAgingLimit},
      {"L2 Switching Domain", "Mac Move State", dl::kBranchL2, dl::kMacMoveState},
      {"L2 Switching Domain", "Campus Switching Mode Enable", dl::kBranchL2, dl::kCampusMode},
      {"Cascading", "Admin State", cl::kBranchCascading, cl::kAdminState},
      {"Cascading", "Operational State", cl::kBranchCascading, cl::kOperState},
      {"Cascading", "VLAN", cl::kBranchCascading, cl::kVlan},
      {"Cascading", "Multicast Mac Address", cl::kBranchCascading, cl::kMcastMac},
      {"Cascading", "ID", cl::kBranchCascading, cl::kId},
      {"Cascading", "Request Period", cl::kBranchCascading, cl::kRequestPeriod},
      {"Cascading", "Response Timeout", cl::kBranchCascading, cl::kResponseTimeout},
      {"Cascading", "Inactivity Timeout", cl::kBranchCascading, cl::kInactivityTimeout},
      {"Cascading", "Slaves", cl::kBranchCascading, cl::kSlaves},
      {"Cascading", "Traffic Control Reference Table", cl::kBranchCascading, cl::kTrafficControlRefs},
      {"Cascading", "Faulty Slaves", cl::kBranchCascading, cl::kFaultySlaves},
      {"Cascading", "Duplicate Master", cl::kBranchCascading, cl::kDuplicateMaster},
      {"Cascading", "Slave Delays", cl::kBranchCascading, cl::kSlaveDelays},
  };
  const wuro::paxu::PaxuLookup lookup;
  // The checks are expectations, not assertions, so a mismatch does not end the loop and one run
  // reports each row that disagrees.
  for (const auto& row : rows) {
    // Both names go into the message, since the leaf name alone would not tell a Timing row from a
    // Cascading one.
    const std::string what = std::string(row.branch_name) + " / " + row.name;
    EXPECT_EQ(lookup.get_branch_id(row.branch_name), row.branch) << what;
    // Looked up by the two names and not by the branch id just compared, so a wrong branch number
    // does not cause a second failure here.
    EXPECT_EQ(lookup.get_attribute_id(row.branch_name, row.name), row.leaf) << what;
  }
}

}  // namespace
}  // namespace testkit::emu
