// The named counter groups: display name to branch and leaf.
#include "wuro/lib/paxu/wuro_paxu_messages.h"

namespace wuro::paxu {
namespace {

constexpr const char* kGate = "R3.2.0";

// The nine encryption counters the NNI port and the ETH channels share.
std::vector<PaxuCounter> encryption_counters() {
  return {
      {"TX Encrypted Frames", "Generic", "Stat Tx Encrypted", kGate},
      {"RX Encrypted Frames", "Generic", "Stat Rx Encrypted", kGate},
      {"TX Plain Frames", "Generic", "Stat Tx Plain", kGate},
      {"RX Plain Frames", "Generic", "Stat Rx Plain", kGate},
      {"RX Encrypted Octets", "Generic", "Stat Rx Encrypted Octets", kGate},
      {"RX Plain Octets", "Generic", "Stat Rx Plain Octets", kGate},
      {"RX Security Drops", "Generic", "Stat Rx Security Unmatched", kGate},
      {"RX Security Drop Octets", "Generic", "Stat Rx Security Drop Octets", kGate},
      {"RX Security Miss Octets", "Generic", "Stat Rx Security Miss Octets", kGate},
  };
}

// Branch of a PON port counter: OAM and OMCI counters share leaves with
// each other, so the name decides.
std::string pon_branch(const std::string& name) {
  if (name.find("OAM") != std::string::npos) return "OAM";
  if (name.find("OMCI") != std::string::npos) return "OMCI";
  if (name == "PON FEC Seconds") return "PON Port";
  return "Generic";
}

}  // namespace

const std::vector<PaxuCounter>& nni_port_counters() {
  static const std::vector<PaxuCounter> m = [] {
    std::vector<PaxuCounter> v{
        {"TX Frames 64", "Generic", "Stat Tx 64", ""},
        {"RX Frames 64", "Generic", "Stat Rx 64", ""},
        {"TX Frames 65-127", "Generic", "Stat Tx 65_127", ""},
        {"RX Frames 65-127", "Generic", "Stat Rx 65_127", ""},
        {"TX Frames 128-255", "Generic", "Stat Tx 128_255", ""},
        {"RX Frames 128-255", "Generic", "Stat Rx 128_255", ""},
        {"TX Frames 256-511", "Generic", "Stat Tx 256_511", ""},
        {"RX Frames 256-511", "Generic", "Stat Rx 256_511", ""},
        {"TX Frames 512-1023", "Generic", "Stat Tx 512_1023", ""},
        {"RX Frames 512-1023", "Generic", "Stat Rx 512_1023", ""},
        {"TX Frames 1024-1518", "Generic", "Stat Tx 1024_1518", ""},
        {"RX Frames 1024-1518", "Generic", "Stat Rx 1024_1518", ""},
        {"TX Frames 1519-Plus", "Generic", "Stat Tx 1519 Plus", ""},
        {"RX Frames 1519-Plus", "Generic", "Stat Rx 1519 Plus", ""},
        {"TX Unicast Octets", "Generic", "Stat Tx Unicast Octets", ""},
        {"TX Multicast Octets", "Generic", "Stat Tx Multicast Octets", ""},
        {"TX Broadcast Octets", "Generic", "Stat Tx Broadcast Octets", ""},
        {"TX Non-Control Octets", "Generic", "Stat Tx Non-Control Octets", ""},
        {"TX OAM Octets", "OAM", "Stat Tx Octets", ""},
        {"TX Frames Unicast", "Generic", "Stat Tx Unicast", ""},
        {"TX Frames Multicast", "Generic", "Stat Tx Multicast", ""},
        {"TX Frames Broadcast", "Generic", "Stat Tx Broadcast", ""},
        {"RX Frames Unicast", "Generic", "Stat Rx Unicast", ""},
        {"RX Frames Multicast", "Generic", "Stat Rx Multicast", ""},
        {"RX Frames Broadcast", "Generic", "Stat Rx Broadcast", ""},
        {"TX Cascading Packets", "Cascading", "Stat Tx", ""},
        {"TX OAM", "OAM", "Stat Tx", ""},
        {"TX Cascading Bytes", "Cascading", "Stat Tx Octets", ""},
        {"RX Unicast Octets", "Generic", "Stat Rx Unicast Octets", ""},
        {"RX Multicast Octets", "Generic", "Stat Rx Multicast Octets", ""},
        {"RX Broadcast Octets", "Generic", "Stat Rx Broadcast Octets", ""},
        {"RX Overflow Octets", "Generic", "Stat Rx Overflow Octets", ""},
        {"RX OAM Octets", "OAM", "Stat Rx Octets", ""},
        {"RX Mine Cascading Bytes", "Cascading", "Stat Rx Mine Octets", ""},
        {"RX Other Cascading Bytes", "Cascading", "Stat Rx Others Octets", ""},
        {"RX Filtered Frames", "Generic", "Stat Rx Filtered", ""},
        {"RX OAM", "OAM", "Stat Rx", ""},
        {"RX Mine Cascading Packets", "Cascading", "Stat Rx Mine", ""},
        {"RX Other Cascading Packets", "Cascading", "Stat Rx Others", ""},
        {"RX Overflow Drops", "Generic", "Stat Rx Overflow Drops", ""},
        {"RX Too Short Drops", "Generic", "Stat Rx Too Short Drops", ""},
        {"RX Too Long Drops", "Generic", "Stat Rx Too long Drops", ""},
        {"RX CRC32 Drops", "Generic", "Stat Rx CRC32", ""},
    };
    for (auto& c : encryption_counters()) v.push_back(c);
    const std::vector<PaxuCounter> mka{
        {"TX MKA Frames", "MKA", "Stat Tx", kGate},
        {"RX MKA Frames", "MKA", "Stat Rx", kGate},
        {"RX MKA Parse Failures", "MKA", "Stat Rx Parse Failure", kGate},
        {"RX MKA Underruns", "MKA", "Stat Rx Underrun", kGate},
        {"RX MKA CKN Mismatches", "MKA", "Stat Rx CKN Mismatch", kGate},
    };
    v.insert(v.end(), mka.begin(), mka.end());
    return v;
  }();
  return m;
}

const std::vector<PaxuCounter>& eth_chan_counters() {
  static const std::vector<PaxuCounter> m = [] {
    std::vector<PaxuCounter> v = encryption_counters();
    const std::vector<PaxuCounter> mka{
        {"TX MKA Frames", "MKA", "Stat Tx", kGate},
        {"RX MKA Frames", "MKA", "Stat Rx", kGate},
        {"TX MKA Failures", "MKA", "Stat Tx Failure", kGate},
        {"TX MKA Overflows", "MKA", "Stat Tx Overflow", kGate},
        {"RX MKA Expirations", "MKA", "Stat Rx Expiration", kGate},
        {"RX MKA Parse Successes", "MKA", "Stat Rx Parse Success", kGate},
        {"RX MKA Parse Failures", "MKA", "Stat Rx Parse Failure", kGate},
        {"RX MKA Duplicate MIs", "MKA", "Stat Rx Duplicate MI", kGate},
        {"RX MKA Unknown Peers", "MKA", "Stat Rx Unknown Peer", kGate},
        {"RX MKA Invalid MNs", "MKA", "Stat Rx Invalid MN", kGate},
        {"RX MKA Election Failures", "MKA", "Stat Rx Election Failure", kGate},
        {"RX MKA Invalid ICVs", "MKA", "Stat Rx Invalid ICV", kGate},
    };
    v.insert(v.end(), mka.begin(), mka.end());
    return v;
  }();
  return m;
}

const std::vector<PaxuCounter>& pon_port_counters() {
  static const std::vector<PaxuCounter> m = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"TX Frames 64", "Stat Tx 64"},
        {"RX Frames 64", "Stat Rx 64"},
        {"TX Frames 65-127", "Stat Tx 65_127"},
        {"RX Frames 65-127", "Stat Rx 65_127"},
        {"TX Frames 128-255", "Stat Tx 128_255"},
        {"RX Frames 128-255", "Stat Rx 128_255"},
        {"TX Frames 256-511", "Stat Tx 256_511"},
        {"RX Frames 256-511", "Stat Rx 256_511"},
        {"TX Frames 512-1023", "Stat Tx 512_1023"},
        {"RX Frames 512-1023", "Stat Rx 512_1023"},
        {"TX Frames 1024-1518", "Stat Tx 1024_1518"},
        {"RX Frames 1024-1518", "Stat Rx 1024_1518"},
        {"TX Frames 1519-Plus", "Stat Tx 1519 Plus"},
        {"RX Frames 1519-Plus", "Stat Rx 1519 Plus"},
        {"TX Unicast Octets", "Stat Tx Unicast Octets"},
        {"TX Multi/Broadcast Octets", "Stat Tx Broadcast Multicast Octets"},
        {"TX Plain Octets", "Stat Tx Plain Octets"},
        {"TX Encrypted Octets", "Stat Tx Encrypted Octets"},
        {"TX Frames Unicast", "Stat Tx Unicast"},
        {"TX Frames Multicast", "Stat Tx Multicast"},
        {"TX Frames Broadcast", "Stat Tx Broadcast"},
        {"TX OAM", "Stat Tx"},
        {"TX OMCI", "Stat Tx"},
        {"TX Plain Frames", "Stat Tx Plain"},
        {"TX Encrypted Frames", "Stat Tx Encrypted"},
        {"RX Unicast Octets", "Stat Rx Unicast Octets"},
        {"RX Multi/Broadcast Octets", "Stat Rx Broadcast Multicast Octets"},
        {"RX Plain Octets", "Stat Rx Plain Octets"},
        {"RX Encrypted Octets", "Stat Rx Encrypted Octets"},
        {"RX Overflow Octets", "Stat Rx Overflow Octets"},
        {"RX Overflow Drops", "Stat Rx Overflow Drops"},
        {"RX Too Short Drops", "Stat Rx Too Short Drops"},
        {"RX Too Long Drops", "Stat Rx Too long Drops"},
        {"RX CRC32 Drops", "Stat Rx CRC32"},
        {"RX OAM", "Stat Rx"},
        {"RX Plain Frames", "Stat Rx Plain"},
        {"RX Encrypted Frames", "Stat Rx Encrypted"},
        {"RX Filtered Frames", "Stat Rx Filtered"},
        {"RX OMCI", "Stat Rx"},
        {"OMCI MIC Errors", "Stat Failed MIC"},
        {"PON FEC Seconds", "PON FEC Seconds"},
    };
    std::vector<PaxuCounter> v;
    for (const auto& [name, leaf] : rows) v.push_back({name, pon_branch(name), leaf, ""});
    return v;
  }();
  return m;
}

const std::vector<PaxuCounter>& ploam_counters() {
  static const std::vector<PaxuCounter> m = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"TX MPCP/PLOAM", "Stat Tx"},
        {"TX Bandwidth Reqs", "Stat Tx Bandwidth Allocations"},
        {"TX Idle Octets", "Stat Tx Idle Octets"},
        {"RX Idle Octets", "Stat Rx Idle Octets"},
        {"RX CRC8 Errors", "Stat Rx CRC8"},
        {"RX HEC Errors", "Stat Rx HEC"},
        {"RX Errored BIP Bits", "Stat Rx BIP Errors"},
        {"RX MPCP/PLOAM", "Stat Rx"},
        {"RX Empty Slots", "Stat Rx Empty Slots"},
        {"RX Bandwidth Reqs", "Stat Rx Bandwidth Requests"},
        {"RX Good BIP Blocks", "Stat Rx Good BIP Blocks"},
        {"RX Errored BIP Blocks", "Stat Rx Bad BIP Blocks"},
        {"RX FEC Good Blocks", "Stat Rx Good FEC Blocks"},
        {"RX FEC Corrected Blocks", "Stat Rx Corrected FEC Blocks"},
        {"RX FEC Uncorrectable Blocks", "Stat Rx Bad FEC Blocks"},
        {"RX FEC Corrections", "Stat Rx FEC Corrections"},
        {"RX PLOAM MIC Errors", "Stat Failed MIC"},
        {"Good Key Exchanges", "Stat Success Key Exchanges"},
        {"Bad Key Exchanges", "Stat Failed Key Exchanges"},
        {"TX PLOAM DS Ranging Time", "Stat Ranging Distributions"},
        {"PLOAM Timeouts", "Stat Ploam Timeouts"},
    };
    std::vector<PaxuCounter> v;
    for (const auto& [name, leaf] : rows) v.push_back({name, "PLOAM", leaf, ""});
    return v;
  }();
  return m;
}

const std::vector<PaxuCounter>& mpcp_counters() {
  static const std::vector<PaxuCounter> m = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"TX MPCP/PLOAM", "Stat Tx"},
        {"TX Grant UPS Tq", "Stat Tx Granted TQ"},
        {"TX Bandwidth Reqs", "Stat Tx Grants"},
        {"TX MPCP Octets", "Stat Tx Octets"},
        {"RX CRC8 Errors", "Stat Rx CRC8"},
        {"RX MPCP/PLOAM", "Stat Rx"},
        {"RX Empty Slots", "Stat Rx Empty Slots"},
        {"RX Bandwidth Reqs", "Stat Rx Reports"},
        {"RX MPCP Octets", "Stat Rx Octets"},
        {"RX Bad ICV Drops", "Stat Rx Bad ICV Drops"},
        {"RX FEC Good Blocks", "Stat Rx Good FEC Blocks"},
        {"RX FEC Corrected Blocks", "Stat Rx Corrected FEC Blocks"},
        {"RX FEC Uncorrectable Blocks", "Stat Rx Bad FEC Blocks"},
        {"RX FEC Corrections", "Stat Rx FEC corrections"},
    };
    std::vector<PaxuCounter> v;
    for (const auto& [name, leaf] : rows) v.push_back({name, "MPCP", leaf, ""});
    return v;
  }();
  return m;
}

}  // namespace wuro::paxu
