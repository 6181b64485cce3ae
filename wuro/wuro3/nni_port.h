#pragma once
// The OLT's network-side Ethernet port (number 1, PAXU "ETH Port" 0): plain
// caches of its settings (MTU, LLDP capture and notification, the link-MAC
// capture VLAN, speeds, the SFP RX LOS toggle), the LLDP information the OLT
// learnt from the upstream switch, its Ethernet channels and the
// accumulated counters with the OLT transport's message statistics.
//
// Operations never throw: they log on the "WURO" logger and return false or
// nullopt. Range and TPID/VID checks come before any traffic.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "wuro/lib/code_map.h"
#include "wuro/lib/paxu/paxu_transport.h"
#include "wuro/wuro3/counter_accumulator.h"
#include "wuro/wuro3/eth_chan.h"

namespace wuro {

class Olt;

// The 69 NNI counter names in display order.
const std::vector<std::string>& initNniPortCtrs();

// Owner thread only (the OLT's worker, and its protection code): no thread
// and no lock of its own. Created by the OLT's refresh, which replaces it
// on the next one, so the counters and the channel list restart there.
class NniPort {
 public:
  static constexpr int MIN_MTU = 1518;
  static constexpr int MAX_MTU_ETH_EPON = 12500;
  static constexpr int MAX_MTU_ETH_GPON = 9600;

  // Nothing is read here. The port reaches its OLT through a weak
  // reference: an Olt not owned by a shared_ptr leaves it without transport.
  explicit NniPort(Olt& olt, int number = 1);
  // Virtual: refresh tests stand in for the port's reads.
  virtual ~NniPort();
  NniPort(const NniPort&) = delete;
  NniPort& operator=(const NniPort&) = delete;

  // A forced MTU read must give a non-zero value; then, from R2.1.0, the
  // channel list.
  virtual bool initAttributes();

  int number() const { return number_; }
  int getPortNumber() const { return number_; }
  std::shared_ptr<Olt> getOlt() const { return olt_.lock(); }
  std::string getOltAddress() const { return olt_address_; }
  const std::string& log_ctxt() const { return log_ctxt_; }
  bool operator==(const NniPort& o) const { return number_ == o.number_; }

  // {"Number", "OLT", "MTU" (cached)}.
  nlohmann::ordered_json getInfo() const;
  std::string dumpText() const;
  void dump() const;

  // Ethernet channels in the order the OLT lists them. Shared: the
  // application holds the channels it asked for.
  std::vector<std::shared_ptr<EthChan>> getEthChans() const { return ethChanList_; }
  // Reads the ETH Chan Table and builds a channel per id; a channel whose
  // attributes cannot be read is left out.
  void updateEthChanList();

  std::optional<int> getMtu(bool forceUpdate = false);
  // An equal value is skipped before the range is checked.
  bool setMtu(int mtu);

  std::optional<bool> getLldpCaptureState(bool forceUpdate = false);
  bool setLldpCaptureState(bool state = true);
  std::optional<bool> getLldpNotificationState(bool forceUpdate = false);
  bool setLldpNotificationState(bool state = true);
  // Always read; never cached.
  std::optional<std::string> getLldpDestinationAddress();

  // The link-MAC capture VLAN (TPID 0: off; VID 0: not programmed). nullopt
  // while the OLT has not answered: a guess here would make a later write
  // look unchanged or carry a VID the OLT never held.
  std::optional<int> getLinkMacCaptureTpid(bool forceUpdate = false);
  std::optional<int> getLinkMacCaptureVid(bool forceUpdate = false);
  // 0, 0x88A8 or 0x8100; 0 removes the capture VLAN. A non-zero TPID is
  // refused while the VID is unknown.
  bool setLinkMacCaptureTpid(int tpid = 0);
  // 1..4094. With no TPID set only the cached VID changes; it goes out
  // with the next TPID.
  bool setLinkMacCaptureVid(int vid = 0);

  // The host switch's LLDP TLVs by TLV name; a copy of the cache.
  nlohmann::ordered_json getHostSwitchInfo(bool forceUpdate = false);

  std::optional<std::vector<std::string>> getSupportedSpeeds(bool forceUpdate = false);
  // "" (cached) for a speed the library does not know.
  std::optional<std::string> getSpeed(bool forceUpdate = false);

  // Milliseconds; 0 (off) or 10..1000.
  std::optional<int> getSfpRxLosToggle(bool forceUpdate = false);
  bool setSfpRxLosToggle(int toggle = 0);

  nlohmann::ordered_json getPktCounters(bool clear_on_read = false, bool passthru = false);
  // The 69 counters; the nine "PAXU" ones are the OLT transport's message
  // statistics: counts as deltas since the last read, times as the
  // transport's current values.
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false,
                                        bool passthru = false);
  bool clearCounters();
  const CounterAccumulator& nniPortCtrs() const { return ctrs_; }

 private:
  bool fw(const char* release) const;
  bool is_gpon() const;
  // Reads one ETH Port attribute; `retry` through paxu_get (3 tries).
  common::ReadResult read(const char* branch, const char* leaf, const CodeToName* e, bool retry = true) const;
  // One Set; the ERROR names the first code.
  bool write_once(const char* branch, const char* leaf, const nlohmann::ordered_json& value,
                  paxu::PaxuStore config, const std::string& failed_what);
  bool read_link_capture(bool tpid);
  bool write_link_capture(int tpid, int vid, const char* what);
  std::optional<bool> lldp_state(const char* leaf, const char* gate, bool fallback, const char* what,
                                 std::optional<bool>& cache, bool forceUpdate);
  bool set_lldp_state(const char* leaf, const char* gate, bool state, paxu::PaxuStore config, const char* what,
                      std::optional<bool>& cache);

  const int number_;
  const std::string olt_address_;
  const std::string log_ctxt_;
  const std::weak_ptr<Olt> olt_;  // non-owning: the OLT owns its ports
  std::optional<int> mtu_;
  std::vector<std::shared_ptr<EthChan>> ethChanList_;
  std::optional<bool> lldp_capture_;
  std::optional<bool> lldp_notify_;
  std::optional<nlohmann::ordered_json> lldp_tlvs_;
  std::optional<int> link_capture_tpid_;
  std::optional<int> link_capture_vid_;
  std::vector<std::string> supported_speeds_;
  std::string speed_;
  std::optional<int> toggle_;
  CounterAccumulator ctrs_;
  // The transport's message counts at the last read: they are cumulative
  // until a clearing read, so only the growth since then is added.
  std::uint64_t paxu_requests_seen_ = 0;
  std::uint64_t paxu_responses_seen_ = 0;
  std::uint64_t paxu_timeouts_seen_ = 0;
};

}  // namespace wuro
