/*
 * Builds and edits the queue layout and report thresholds as plain values, and reads or sets a
 * queue's rates through the ONU's transport. Layouts start from counts or from the transport's
 * nested lists, and toEoamRep turns them back into that nested form. Report threshold lists pass a
 * shared count check before they replace the stored sets. DpoeQueue packs its owner and number
 * into an object id that addresses its get and set requests. Bad input is mostly answered with an
 * ERROR and a false or empty result, leaving the stored state alone.
 */
#include "wuro/wuro3/dpoe/dpoe_queue_config.h"

#include <fmt/format.h>

#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Makes one entry per LLID or port. A given list is copied whole into every entry and overrides
// queues and size; otherwise an entry is size repeated queues times, so count 3, queues 2, size 10
// gives three lists of [10, 10]. A zero or negative count yields no entries, and std::max keeps a
// negative queue count from turning into a huge unsigned length.
std::vector<DpoeLlidQueueConfig::Queues> entries(int count, int queues, int size,
                                                 const std::optional<DpoeLlidQueueConfig::Queues>& given) {
  std::vector<DpoeLlidQueueConfig::Queues> out;
  for (int i = 0; i < count; ++i) out.push_back(given ? *given : DpoeLlidQueueConfig::Queues(std::max(queues, 0), size));
  return out;
}

// The sign test has to come first: cast to size_t, -1 would become the largest value instead of a
// negative one.
bool in_range(int index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; }

// The sizes lists of [count, [sizes]] entries.
std::optional<std::vector<DpoeLlidQueueConfig::Queues>> sizes_of(const json& rep) {
  // One malformed entry rejects the whole input, so a caller never gets a partly converted list.
  if (!rep.is_array()) return std::nullopt;
  std::vector<DpoeLlidQueueConfig::Queues> out;
  for (const auto& e : rep) {
    // The size test guards the e[1] access that follows it. e[0], the count, is not examined.
    if (!e.is_array() || e.size() != 2 || !e[1].is_array()) return std::nullopt;
    DpoeLlidQueueConfig::Queues q;
    for (const auto& v : e[1]) {
      if (!v.is_number_integer()) return std::nullopt;
      q.push_back(v.get<int>());
    }
    out.push_back(std::move(q));
  }
  return out;
}

json rep_of(const std::vector<DpoeLlidQueueConfig::Queues>& lists) {
  // Starting from an array makes an empty layout come out as [] rather than null, which sizes_of
  // would refuse on the way back.
  json out = json::array();
  for (const auto& q : lists) out.push_back(json::array({q.size(), q}));
  return out;
}

}  // namespace

// ---- DpoeLlidQueueConfig ----

DpoeLlidQueueConfig::DpoeLlidQueueConfig()
    : usConfig(entries(DFLT_NUM_ONU_LLIDS, DFLT_NUM_LLID_QUEUES, DFLT_LLID_QUEUE_SIZE, std::nullopt)),
      dsConfig(entries(DFLT_NUM_UNI_PORTS, DFLT_NUM_PORT_QUEUES, DFLT_LLID_QUEUE_SIZE, std::nullopt)) {}

std::optional<DpoeLlidQueueConfig> DpoeLlidQueueConfig::make() { return make(Params{}); }

// Just the given lists are checked for emptiness here. A numPorts of 0 is accepted and gives a
// layout without ports.
std::optional<DpoeLlidQueueConfig> DpoeLlidQueueConfig::make(const Params& p) {
  if (p.llidQueues && p.llidQueues->empty()) {
    ERROR("llidQueues list is empty");
    return std::nullopt;
  }
  if (p.portQueues && p.portQueues->empty()) {
    ERROR("portQueues list is empty");
    return std::nullopt;
  }
  return DpoeLlidQueueConfig(entries(p.numLlids, p.numLlidQueues, p.llidQSize, p.llidQueues),
                             entries(p.numPorts, p.numPortQueues, p.portQSize, p.portQueues));
}

// Both lists must convert, otherwise neither is used. An empty outer list is valid and means no
// LLIDs or no ports. Unlike make, a refusal here logs nothing.
std::optional<DpoeLlidQueueConfig> DpoeLlidQueueConfig::fromEoamRep(const json& q_sizes, const json& p_sizes) {
  auto us = sizes_of(q_sizes);
  auto ds = sizes_of(p_sizes);
  if (!us || !ds) return std::nullopt;
  return DpoeLlidQueueConfig(std::move(*us), std::move(*ds));
}

// The sizes come back as a copy, so editing them does not change the layout; setLlidQueues does
// that.
std::pair<int, DpoeLlidQueueConfig::Queues> DpoeLlidQueueConfig::getLlidQueues(int llidIndex) const {
  if (!in_range(llidIndex, usConfig.size())) {
    ERROR("llidIndex {} is out of range", llidIndex);
    return {0, {}};
  }
  const auto& q = usConfig[static_cast<std::size_t>(llidIndex)];
  return {static_cast<int>(q.size()), q};
}

std::pair<int, DpoeLlidQueueConfig::Queues> DpoeLlidQueueConfig::getPortQueues(int portIndex) const {
  if (!in_range(portIndex, dsConfig.size())) {
    ERROR("portIndex {} is out of range", portIndex);
    return {0, {}};
  }
  const auto& q = dsConfig[static_cast<std::size_t>(portIndex)];
  return {static_cast<int>(q.size()), q};
}

// Replaces the whole list of an existing LLID, so the number of queues may change too. It never
// grows the layout: a new LLID needs addLlidQueues. Emptiness is tested before the index, so an
// empty list with a bad index logs the emptiness error.
bool DpoeLlidQueueConfig::setLlidQueues(int llidIndex, const Queues& llidQueues) {
  if (llidQueues.empty()) {
    ERROR("llidQueues is empty");
    return false;
  }
  if (!in_range(llidIndex, usConfig.size())) {
    ERROR("llidIndex {} is out of range", llidIndex);
    return false;
  }
  usConfig[static_cast<std::size_t>(llidIndex)] = llidQueues;
  return true;
}

bool DpoeLlidQueueConfig::setPortQueues(int portIndex, const Queues& portQueues) {
  if (portQueues.empty()) {
    ERROR("portQueues is empty");
    return false;
  }
  if (!in_range(portIndex, dsConfig.size())) {
    ERROR("portIndex {} is out of range", portIndex);
    return false;
  }
  dsConfig[static_cast<std::size_t>(portIndex)] = portQueues;
  return true;
}

// The new LLID takes the next index: added to the default layout, it becomes LLID 1.
bool DpoeLlidQueueConfig::addLlidQueues(const Queues& llidQueues) {
  if (llidQueues.empty()) {
    ERROR("llidQueues is empty");
    return false;
  }
  usConfig.push_back(llidQueues);
  return true;
}

bool DpoeLlidQueueConfig::addPortQueues(const Queues& portQueues) {
  if (portQueues.empty()) {
    ERROR("portQueues is empty");
    return false;
  }
  dsConfig.push_back(portQueues);
  return true;
}

// Drops the LLID with the highest index, so the remaining ones keep their indexes. The empty case
// is tested apart from the last-one case because a layout can be built with no LLIDs, and pop_back
// on an empty vector is undefined.
bool DpoeLlidQueueConfig::removeLlidQueues() {
  if (usConfig.empty()) {
    ERROR("LLID queues is empty");
    return false;
  }
  if (usConfig.size() == 1) {
    ERROR("Cannot remove the last LLID queue");
    return false;
  }
  usConfig.pop_back();
  return true;
}

// Unlike the LLID side, this may go down to zero ports; just an already empty list is refused.
bool DpoeLlidQueueConfig::removePortQueues() {
  if (dsConfig.empty()) {
    ERROR("Port queues is empty");
    return false;
  }
  dsConfig.pop_back();
  return true;
}

std::pair<json, json> DpoeLlidQueueConfig::toEoamRep() const { return {rep_of(usConfig), rep_of(dsConfig)}; }

std::string DpoeLlidQueueConfig::dump() const {
  std::string out = fmt::format("# of LLIDs: {}\n", usConfig.size());
  for (std::size_t l = 0; l < usConfig.size(); ++l) {
    out += fmt::format("  # of Queues for LLID {}: {}\n", l, usConfig[l].size());
    for (std::size_t q = 0; q < usConfig[l].size(); ++q) out += fmt::format("    Queue {} Size: {}\n", q, usConfig[l][q]);
  }
  out += fmt::format("# of Ports: {}\n", dsConfig.size());
  for (std::size_t p = 0; p < dsConfig.size(); ++p) {
    out += fmt::format("  # of Queues for Port {}: {}\n", p, dsConfig[p].size());
    for (std::size_t q = 0; q < dsConfig[p].size(); ++q) out += fmt::format("    Queue {} Size: {}\n", q, dsConfig[p][q]);
  }
  return out + "\n";
}

// ---- DpoeQueue ----

std::optional<DpoeQueue> DpoeQueue::make(std::shared_ptr<dpoe::Wuro_Dpoe_Messages> transport,
                                         const std::string& onu_log_ctxt, int obj_type, int obj_inst, int q_num) {
  // Every owner type other than OWNER_LINK is logged as a UNI port. The text is appended directly,
  // so onu_log_ctxt must bring its own trailing space.
  const bool link = obj_type == OWNER_LINK;
  std::string ctxt = onu_log_ctxt + (link ? fmt::format("LIDX {}", obj_inst) : fmt::format("UNI Port {}", obj_inst));
  // The instance has one byte between owner type and queue number. With type 2, instance 256 would
  // shift to 0x10000 and merge with 0x20000 into 0x30000, which is the id of port 0's queue 0.
  if (obj_inst < 0 || obj_inst > 0xFF) {
    ERROR("{} Queue owner instance {} does not fit the Queue object id", ctxt, obj_inst);
    return std::nullopt;
  }
  DpoeQueue q;
  q.transport = std::move(transport);
  q.obj_type = obj_type;
  q.obj_inst = obj_inst;
  q.q_num = q_num;
  q.log_ctxt = std::move(ctxt);
  return q;
}

// Owner type goes from bit 16 up, instance in bits 8-15, queue number in bits 0-7: type 2,
// instance 5, queue 1 gives 0x00020501. The mask keeps the queue number from spilling into the
// instance byte; make has already bounded the instance.
std::uint32_t DpoeQueue::objectId() const {
  return static_cast<std::uint32_t>(obj_type) << 16 | static_cast<std::uint32_t>(obj_inst) << 8 |
         (static_cast<std::uint32_t>(q_num) & 0xFF);
}

// Shared by getCIR and getEIR, which differ in the attribute and its two field names. Both numbers
// are returned or neither is.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> DpoeQueue::getRate(const char* leaf,
                                                                                       const char* burst,
                                                                                       const char* rate) {
  if (!transport) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return {};
  }
  auto r = transport->get_attribute("DPoE Attributes", leaf, "Queue", objectId());
  // Stored before the value is looked at, so getDevRc tells why a read gave nothing. Without a
  // transport this is not reached and the earlier code stays.
  dev_rc = r.rc;
  if (!r.value.has_value()) return {};
  const json& v = r.value.value();
  // contains must come before the lookups: operator[] on a const json object is undefined for a
  // missing key.
  if (!v.is_object() || !v.contains(burst) || !v.contains(rate) || !v[burst].is_number_integer() ||
      !v[rate].is_number_integer())
    return {};
  return {v[burst].get<std::int64_t>(), v[rate].get<std::int64_t>()};
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> DpoeQueue::getCIR() {
  return getRate("Queue Committed Information Rate", "commit_burst", "cir");
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> DpoeQueue::getEIR() {
  return getRate("Queue Excess Information Rate", "excess_burst", "eir");
}

// The ranges are those of an unsigned 16-bit burst and an unsigned 32-bit rate, both ends
// included. They are tested ahead of the transport, so a bad value is reported as such even when
// no transport is set.
bool DpoeQueue::setRate(const char* leaf, const char* burst, const char* rate, const char* rate_text,
                        std::int64_t burst_size, std::int64_t value) {
  if (burst_size < 0 || burst_size > 0xFFFF) {
    ERROR("{} Value for Burst Size ({}) must be between {}-{}", log_ctxt, burst_size, 0, 0xFFFF);
    return false;
  }
  if (value < 0 || value > 0xFFFFFFFFLL) {
    ERROR("{} Value for {} ({}) must be between {}-{}", log_ctxt, rate_text, value, 0, 0xFFFFFFFFLL);
    return false;
  }
  if (!transport) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return false;
  }
  // Two pairs that each start with a string make a JSON object, and ordered_json keeps the burst
  // ahead of the rate.
  json v = {{burst, burst_size}, {rate, value}};
  return transport->set_attribute("DPoE Attributes", leaf, v, "Queue", objectId()).ok();
}

bool DpoeQueue::setCIR(std::int64_t burst_size, std::int64_t cir) {
  return setRate("Queue Committed Information Rate", "commit_burst", "cir", "Committed Information Rate", burst_size,
                 cir);
}

bool DpoeQueue::setEIR(std::int64_t burst_size, std::int64_t eir) {
  return setRate("Queue Excess Information Rate", "excess_burst", "eir", "Excess Information Rate", burst_size, eir);
}

// ---- DpoeReportThresholds ----

std::string DpoeReportThresholds::check(int numQueueSets, int reportVals, const Sets& s) {
  // An empty list fits whatever the counts say; it stands for having no queue sets. Otherwise the
  // first mismatch found is the one reported.
  if (s.empty()) return "";
  if (static_cast<int>(s.size()) != numQueueSets)
    return fmt::format("Num of entries in reportThresholds ({}) is not equal to numQueueSets ({})", s.size(),
                       numQueueSets);
  for (std::size_t i = 0; i < s.size(); ++i)
    if (static_cast<int>(s[i].size()) != reportVals)
      return fmt::format("Num of Report Thresholds ({}) in Queue Set {} is not equal to reportVals ({})", s[i].size(),
                         i, reportVals);
  return "";
}

std::optional<DpoeReportThresholds> DpoeReportThresholds::make(int numQueueSets, int reportVals, const Sets& values) {
  DpoeReportThresholds t;
  if (!t.updateValues(numQueueSets, reportVals, values)) return std::nullopt;
  return t;
}

// The check runs before either member is assigned, so a refused list leaves both values and
// reportVals as they were.
bool DpoeReportThresholds::updateValues(int numQueueSets, int reportVals_, const Sets& reportThresholds) {
  if (auto e = check(numQueueSets, reportVals_, reportThresholds); !e.empty()) {
    ERROR("{}", e);
    return false;
  }
  values = reportThresholds;
  reportVals = reportVals_;
  return true;
}

// A stored 0 and an out-of-range index look the same to the caller; no ERROR is logged for either.
int DpoeReportThresholds::getReportThreshVal(int queueSet, int reportThresh) const {
  if (!in_range(queueSet, values.size())) return 0;
  const auto& set = values[static_cast<std::size_t>(queueSet)];
  if (!in_range(reportThresh, set.size())) return 0;
  return set[static_cast<std::size_t>(reportThresh)];
}

// A missing value or an index outside the stored sets is ignored silently, and the sets never grow
// here. On an object without queue sets every call is therefore a no-op.
void DpoeReportThresholds::setReportThreshVal(int queueSet, int reportThresh, std::optional<int> value) {
  if (!value || !in_range(queueSet, values.size())) return;
  auto& set = values[static_cast<std::size_t>(queueSet)];
  if (!in_range(reportThresh, set.size())) return;
  set[static_cast<std::size_t>(reportThresh)] = *value;
}

std::string DpoeReportThresholds::dump() const {
  std::string out = fmt::format("# of Queue Sets:         {}\n", values.size());
  // The count is taken from the first queue set, with 0 when there is none, since front() needs a
  // non-empty vector.
  out += fmt::format("Report Values/Queue Set: {}\n", values.empty() ? 0 : values.front().size());
  for (std::size_t qs = 0; qs < values.size(); ++qs)
    for (std::size_t r = 0; r < values[qs].size(); ++r)
      out += fmt::format("Report Thresh {} for Queue Set {}: {}\n", r, qs, values[qs][r]);
  return out + "\n";
}

// ---- DpoeSimpleReportThresholds ----

DpoeSimpleReportThresholds::DpoeSimpleReportThresholds() { values = {{2048}, {4096}, {6144}, {8192}}; }

// Turns a flat list into sets of one value: [5, 6, 7, 8] becomes {{5}, {6}, {7}, {8}}.
// wrong_length lets make separate a bad length from a bad entry, as both return nothing.
std::optional<DpoeReportThresholds::Sets> DpoeSimpleReportThresholds::parse(const json& list, bool& wrong_length) {
  wrong_length = false;
  if (!list.is_array() || list.size() != 4) {
    ERROR("List of reportThresholds must contain four values.");
    wrong_length = true;
    return std::nullopt;
  }
  Sets sets;
  for (const auto& e : list) {
    if (!e.is_number_integer()) {
      ERROR("Unexpected list entry found in reportThresholds list");
      // Skipping the entry leaves fewer than four sets, so the count check below refuses the list:
      // [1, "x", 3, 4] ends with 3 sets against 4.
      continue;
    }
    sets.push_back({e.get<int>()});
  }
  if (auto e = check(DFLT_NUM_QUEUE_SETS, 1, sets); !e.empty()) {
    ERROR("{}", e);
    return std::nullopt;
  }
  return sets;
}

// There are three outcomes: null keeps the constructor's defaults, a wrong length gives an object
// with no sets, and a bad entry gives no object.
std::optional<DpoeSimpleReportThresholds> DpoeSimpleReportThresholds::make(const json& reportThresholds) {
  DpoeSimpleReportThresholds t;
  if (reportThresholds.is_null()) return t;
  bool wrong_length = false;
  auto sets = parse(reportThresholds, wrong_length);
  if (wrong_length) {
    t.values.clear();
    return t;
  }
  if (!sets) return std::nullopt;
  t.values = std::move(*sets);
  return t;
}

// Flattens the sets in order, undoing what parse did; an object without sets gives an empty list.
std::vector<int> DpoeSimpleReportThresholds::getListofThresholds() const {
  std::vector<int> out;
  for (const auto& s : values) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Null is refused here as a non-array, whereas make reads it as a request for the defaults. A
// wrong length also keeps the present values instead of clearing them.
bool DpoeSimpleReportThresholds::setListofThresholds(const json& reportThresholds) {
  bool wrong_length = false;
  auto sets = parse(reportThresholds, wrong_length);
  if (!sets) return false;
  values = std::move(*sets);
  return true;
}

}  // namespace wuro
