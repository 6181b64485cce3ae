#pragma once
// One Ethernet channel of the OLT's NNI port (PAXU "ETH Channel"): its
// MACsec protection (security mode, the TX and RX secure channel ids, the
// TX key and the RX keys A and B, packet numbers), its MKA participation and
// connectivity-association state, and its accumulated counters.
//
// Key values are the operator's secrets: they go only into the PAXU request
// and the in-memory cache. No log line, trace or dump holds one.
//
// Operations never throw: they log on the "WURO" logger and return false or
// nullopt. Invalid arguments are refused before any traffic.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "wuro/lib/code_map.h"
#include "wuro/wuro3/counter_accumulator.h"

namespace wuro {

class Olt;

// The modes offered to callers, and their reverse.
extern const CodeToName SecurityModeEnum;  // 0 "Disabled", 1 "Integrity", 2 "Encrypted"
extern const NameToCode SecurityModes;

// The 21 channel counter names in display order.
const std::vector<std::string>& initEthChanCtrs();

// One key record as the OLT holds it. Holds a secret: never log, trace or
// store it in a document. A value, copied whole.
struct EthChanKey {
  int keySelect = 0;         // association number 0..3
  std::string keyValue;      // lower-case hex
  std::uint64_t firstPktNum = 0;
  bool operator==(const EthChanKey&) const = default;
};

// Owner thread only (the OLT's worker or one library user at a time): no
// thread and no lock of its own.
class EthChan {
 public:
  // Nothing is read here; the OLT is reached through a weak reference.
  EthChan(Olt& olt, std::uint32_t cid);
  EthChan(const EthChan&) = delete;
  EthChan& operator=(const EthChan&) = delete;

  // Forced reads of every setting, in a fixed order; false at the first
  // one that gives nothing.
  bool initAttributes();

  std::uint32_t chanId() const { return chanId_; }
  const std::string& log_ctxt() const { return log_ctxt_; }

  // "Disabled", "Encrypted" or "Integrity"; nullopt for the OLT's other
  // encryption modes and without an answer.
  std::optional<std::string> getSecurityMode(bool forceUpdate = false);
  bool setSecurityMode(const std::string& secMode = "Disabled");

  std::optional<bool> getMkaAdminState(bool forceUpdate = false);
  bool setMkaAdminState(bool state = true);
  // Always read: "Unknown", "Unsecured", "Keys Loaded" or "Secured".
  std::optional<std::string> getConnectivityAssociationState();

  // Eight lower-case hex pairs joined by ":".
  std::optional<std::string> getTxSci(bool forceUpdate = false);
  // 16 hex digits, with or without colons; cached as given.
  bool setTxSci(const std::string& sci);
  std::optional<std::string> getRxSci(bool forceUpdate = false);
  bool setRxSci(const std::string& sci);

  // Always read.
  std::optional<std::uint64_t> getTxPktNum();
  // keyId 0 (key A) or 1 (key B).
  std::optional<std::uint64_t> getRxPktNum(int keyId = 0);

  // Library API only: hands the operator's key to the caller. No
  // controller document may hold what these return.
  std::optional<EthChanKey> getTxKey(bool forceUpdate = false);
  std::optional<EthChanKey> getRxKey(bool forceUpdate = false, int keyId = 0);
  // keySelect 0..3; keyValue exactly 32 hex digits (a 16-byte key);
  // firstPktNum at most 0xFFFFFFFF.
  bool setTxKey(int keySelect, const std::string& keyValue, std::uint64_t firstPktNum = 0);
  bool setRxKey(int keySelect, const std::string& keyValue, std::uint64_t firstPktNum = 0, int keyId = 0);

  nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false,
                                        bool passthru = false);
  bool clearCounters();
  const CounterAccumulator& ethChanCtrs() const { return ctrs_; }

  // Channel id, modes, SCIs and each key's select and first packet number;
  // never a key value.
  std::string dumpText() const;
  void dump() const;

 private:
  enum class KeySlot { tx, rx_a, rx_b };
  bool fw(const char* release) const;
  bool transport_or_log() const;
  common::ReadResult read(const char* branch, const char* leaf, const CodeToName* e = nullptr) const;
  std::optional<std::string> get_sci(const char* leaf, std::optional<std::string>& cache, bool forceUpdate);
  bool set_sci(const char* leaf, const char* what, const std::string& sci, std::optional<std::string>& cache);
  std::optional<EthChanKey> get_key(KeySlot slot, bool forceUpdate);
  bool set_key(KeySlot slot, int keySelect, const std::string& keyValue, std::uint64_t firstPktNum);
  std::optional<EthChanKey>& key_cache(KeySlot slot);

  const std::uint32_t chanId_;
  const std::string olt_address_;
  const std::string log_ctxt_;
  const std::weak_ptr<Olt> olt_;  // non-owning: the OLT owns its ports and channels
  std::optional<std::string> secMode_;
  std::optional<bool> mkaAdminState_;
  std::optional<std::string> tx_sci_;
  std::optional<std::string> rx_sci_;
  std::optional<EthChanKey> tx_key_;
  std::optional<EthChanKey> rx_key_a_;
  std::optional<EthChanKey> rx_key_b_;
  CounterAccumulator ctrs_;
};

}  // namespace wuro
