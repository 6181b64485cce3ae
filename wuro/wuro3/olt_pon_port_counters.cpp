// The PON port counters. The OLT clears its counters as they are read
// (except a passthru read without clear_on_read from R2.3.0), so the port
// adds every ordinary read to its own totals.

#include <algorithm>

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Fetches the port's counters from the OLT and either returns the fresh reading alone (passthru)
// or adds it to the running totals in ctrs_ and reports those. Both read methods decide by the
// same rule whether the OLT is asked to clear as it reads. The full read also merges in the EPON
// or GPON statistics, renames some counters for the mode and adds octet totals.
constexpr std::size_t kBatch = 35;

const std::vector<std::string>& size_counters() {
  static const std::vector<std::string> names(initPonPortCtrs().begin() + 2, initPonPortCtrs().begin() + 16);
  return names;
}

}  // namespace

json OltPonPort::getPktCounters(bool clear_on_read, bool passthru) {
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return json::object();
  }
  // For example, passthru without clear_on_read on R2.3.0 makes keep true, so the read is told not
  // to clear; an ordinary read passes true.
  const bool keep = passthru && !clear_on_read && fw("R2.3.0");
  json read = m->get_pon_port_stats(size_counters(), !keep);
  json out;
  if (passthru) {
    out = std::move(read);
    CounterAccumulator::add_green_sums(out);
  } else {
    ctrs_.add(read);
    out = ctrs_.values_of(size_counters());
    CounterAccumulator::add_green_sums(out);
  }
  // Runs after out is filled, so the caller still gets the values from before the clear.
  if (clear_on_read) ctrs_.clear(size_counters());
  return out;
}

json OltPonPort::getAllCounters(bool suppress_zeroes, bool clear_on_read, bool passthru) {
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return json::object();
  }
  const bool no_omci = !fw("R3.1.0") || is_epon();
  std::vector<std::string> names;
  for (const auto& n : initPonPortCtrs())
    if (!(no_omci && n.find("OMCI") != std::string::npos)) names.push_back(n);
  const bool keep = passthru && !clear_on_read && fw("R2.3.0");
  // With all 70 names the two requests carry 35 each; without the two OMCI names they carry 35 and
  // 33.
  const std::size_t split = std::min(kBatch, names.size());
  json read = m->get_pon_port_stats(std::vector<std::string>(names.begin(), names.begin() + split), !keep);
  if (split < names.size()) {
    const json rest = m->get_pon_port_stats(std::vector<std::string>(names.begin() + split, names.end()), !keep);
    for (const auto& [k, v] : rest.items()) read[k] = v;
  }
  const json mode_ctrs = is_epon() ? m->get_pon_port_mpcp_stats(!keep) : m->get_pon_port_ploam_stats(!keep);
  for (const auto& [k, v] : mode_ctrs.items()) read[k] = v;

  json input = read;
  if (passthru) {
    input = json::object();
    // Starts every listed counter at 0, so names left out of the request still have a value; the
    // reading then overwrites the rest.
    for (const auto& n : initPonPortCtrs()) input[n] = 0;
    for (const auto& [k, v] : read.items()) input[k] = v;
  }
  CounterAccumulator::ReadOptions ro;
  ro.passthru = passthru;
  ro.suppress_zeroes = suppress_zeroes;
  json out = ctrs_.collect(std::move(input), ro, [](json& set) { CounterAccumulator::add_green_sums(set); });

  // Renaming only after collect lets ctrs_ go on accumulating under the original names.
  if (is_gpon()) {
    CounterAccumulator::rename(out, {{"TX Encrypted Frames", "TX Encrypted Segments"},
                                     {"RX Encrypted Frames", "RX Encrypted Segments"},
                                     {"TX Plain Frames", "TX Plain Segments"},
                                     {"RX Plain Frames", "RX Plain Segments"}});
  } else if (is_epon()) {
    CounterAccumulator::rename(out, {{"TX Bandwidth Reqs", "TX GATEs"}, {"RX Bandwidth Reqs", "RX REPORTs"}});
    for (const char* n : {"RX OMCI MIC Errors", "RX PLOAM MIC Errors", "RX OMCI"}) out.erase(n);
  }
  CounterAccumulator::add_total(out, "RX Total Octets", {"RX Unicast Octets", "RX Multi/Broadcast Octets"},
                                suppress_zeroes);
  CounterAccumulator::add_total(out, "TX Total Octets", {"TX Unicast Octets", "TX Multi/Broadcast Octets"},
                                suppress_zeroes);
  if (clear_on_read) ctrs_.clear();
  return out;
}

bool OltPonPort::clearCounters() {
  // The result is dropped: the read makes the OLT clear its own counts, which would otherwise
  // reappear in the next totals.
  getAllCounters();
  ctrs_.clear();
  return true;
}

}  // namespace wuro
