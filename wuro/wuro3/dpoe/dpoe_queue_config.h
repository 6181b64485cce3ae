#pragma once
// Value classes for the DPoE attributes that size and shape a DPoE ONU's
// queues: the LLID and queue configuration, one Queue object's rate limits,
// and a link's report thresholds. Sizes are in 4 KB units, bursts in 256
// bytes, rates in kbit/s, thresholds in time quanta.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wuro {
namespace dpoe {
class Wuro_Dpoe_Messages;
}

inline constexpr int DFLT_NUM_ONU_LLIDS = 1;
inline constexpr int DFLT_NUM_LLID_QUEUES = 1;
inline constexpr int DFLT_NUM_UNI_PORTS = 1;
inline constexpr int DFLT_NUM_PORT_QUEUES = 1;
inline constexpr int DFLT_LLID_QUEUE_SIZE = 50;
inline constexpr int DFLT_NUM_QUEUE_SETS = 4;
inline constexpr int DFLT_NUM_REPORT_VALS = 1;

// How many queues each LLID and each user port has, and their sizes.
// A plain value: copies are independent. Owner thread only.
class DpoeLlidQueueConfig {
 public:
  using Queues = std::vector<int>;
  struct Params {
    int numLlids = DFLT_NUM_ONU_LLIDS;
    int numLlidQueues = DFLT_NUM_LLID_QUEUES;
    int llidQSize = DFLT_LLID_QUEUE_SIZE;
    std::optional<Queues> llidQueues;
    int numPorts = DFLT_NUM_UNI_PORTS;
    int numPortQueues = DFLT_NUM_PORT_QUEUES;
    int portQSize = DFLT_LLID_QUEUE_SIZE;
    std::optional<Queues> portQueues;
  };

  // One LLID with one queue of 50, one port with one queue of 50.
  DpoeLlidQueueConfig();
  // Nothing (after an ERROR) when a given queue list is empty.
  static std::optional<DpoeLlidQueueConfig> make(const Params& p);
  static std::optional<DpoeLlidQueueConfig> make();
  // From the transport's form: per LLID and per port [count, [sizes]]; the
  // counts are not used. Nothing when the lists are not of that form.
  static std::optional<DpoeLlidQueueConfig> fromEoamRep(const nlohmann::ordered_json& q_sizes,
                                                        const nlohmann::ordered_json& p_sizes);

  bool operator==(const DpoeLlidQueueConfig& o) const = default;

  int getNumLlids() const { return static_cast<int>(usConfig.size()); }
  int getNumPorts() const { return static_cast<int>(dsConfig.size()); }
  // (queue count, sizes); (0, []) after an ERROR when out of range.
  std::pair<int, Queues> getLlidQueues(int llidIndex = 0) const;
  std::pair<int, Queues> getPortQueues(int portIndex = 0) const;
  bool setLlidQueues(int llidIndex, const Queues& llidQueues);
  bool setPortQueues(int portIndex, const Queues& portQueues);
  bool addLlidQueues(const Queues& llidQueues);
  bool addPortQueues(const Queues& portQueues);
  // Keeps at least one LLID; the last port may go.
  bool removeLlidQueues();
  bool removePortQueues();

  // (per LLID [count, [sizes]], per port [count, [sizes]]): what
  // set_llid_and_queue_config takes.
  std::pair<nlohmann::ordered_json, nlohmann::ordered_json> toEoamRep() const;
  std::string dump() const;

 private:
  DpoeLlidQueueConfig(std::vector<Queues> us, std::vector<Queues> ds) : usConfig(std::move(us)), dsConfig(std::move(ds)) {}
  std::vector<Queues> usConfig;
  std::vector<Queues> dsConfig;
};

// One Queue object of an ONU: owner type (2 link, 3 user port), owner
// instance and queue number. Owner thread only.
class DpoeQueue {
 public:
  static constexpr int OWNER_LINK = 2;
  static constexpr int OWNER_PORT = 3;

  // The instance is packed into 8 bits of the object id: an instance above
  // 255 (or below 0) is refused with an ERROR rather than aliasing another
  // owner's queue.
  static std::optional<DpoeQueue> make(std::shared_ptr<dpoe::Wuro_Dpoe_Messages> transport,
                                       const std::string& onu_log_ctxt, int obj_type, int obj_inst = 0,
                                       int q_num = 0);

  std::uint32_t objectId() const;
  // (commit_burst, cir); (nullopt, nullopt) without a value. dev_rc = rc.
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> getCIR();
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> getEIR();
  // Out-of-range values send nothing. dev_rc is left as it is.
  bool setCIR(std::int64_t burst_size = 0, std::int64_t cir = 0);
  bool setEIR(std::int64_t burst_size = 0, std::int64_t eir = 0);
  int getDevRc() const { return dev_rc; }
  const std::string& logCtxt() const { return log_ctxt; }

 private:
  DpoeQueue() = default;
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> getRate(const char* leaf, const char* burst,
                                                                             const char* rate);
  bool setRate(const char* leaf, const char* burst, const char* rate, const char* rate_text,
               std::int64_t burst_size, std::int64_t value);

  // Shared: the ONU owns the transport; a queue is a short-lived view on it.
  std::shared_ptr<dpoe::Wuro_Dpoe_Messages> transport;
  int obj_type = OWNER_LINK;
  int obj_inst = 0;
  int q_num = 0;
  int dev_rc = 0x80;
  std::string log_ctxt;
};

// A link's report thresholds: queue sets, each a list of values. A plain
// value: copies are independent. Owner thread only.
class DpoeReportThresholds {
 public:
  using Sets = std::vector<std::vector<int>>;

  DpoeReportThresholds() = default;  // no queue sets
  // Nothing (after an ERROR) when a non-empty list does not have
  // numQueueSets entries of reportVals values each.
  static std::optional<DpoeReportThresholds> make(int numQueueSets = DFLT_NUM_QUEUE_SETS,
                                                  int reportVals = DFLT_NUM_REPORT_VALS, const Sets& values = {});
  virtual ~DpoeReportThresholds() = default;

  bool operator==(const DpoeReportThresholds& o) const { return values == o.values; }

  // False (after an ERROR, nothing changed) on a count mismatch.
  bool updateValues(int numQueueSets, int reportVals, const Sets& reportThresholds);
  // 0 when out of range.
  int getReportThreshVal(int queueSet = 0, int reportThresh = 0) const;
  void setReportThreshVal(int queueSet, int reportThresh, std::optional<int> value);
  int numQueueSets() const { return static_cast<int>(values.size()); }
  const Sets& getValues() const { return values; }
  std::string dump() const;

 protected:
  // The error text of a mismatch, empty when the list fits.
  static std::string check(int numQueueSets, int reportVals, const Sets& s);
  Sets values;
  int reportVals = DFLT_NUM_REPORT_VALS;
};

// Four queue sets of one threshold each. Owner thread only.
class DpoeSimpleReportThresholds : public DpoeReportThresholds {
 public:
  // [2048, 4096, 6144, 8192].
  DpoeSimpleReportThresholds();
  // A list of other than four entries leaves it empty (after an ERROR);
  // nothing when an entry is not a number (the count check then fails).
  static std::optional<DpoeSimpleReportThresholds> make(const nlohmann::ordered_json& reportThresholds);

  std::vector<int> getListofThresholds() const;
  // False and nothing changed for a list that would not make four sets.
  bool setListofThresholds(const nlohmann::ordered_json& reportThresholds);

 private:
  // The sets of a list, or nothing with the reason logged; `empty` is set
  // when the list's length is wrong (the object is then left empty).
  static std::optional<Sets> parse(const nlohmann::ordered_json& list, bool& wrong_length);
};

}  // namespace wuro
