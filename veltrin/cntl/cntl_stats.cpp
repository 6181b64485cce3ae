/*
 * Gathers the controller's own figures on each pass and keeps their extremes between statistics
 * cycles. cntl_stats builds two documents side by side: a record for the database and the alarm
 * rules, and the next "STATS", which replaces the old one in the state. _cntl_update_max_min takes
 * the extremes so far from the old "STATS", so the caller must hand in the same state document
 * pass after pass. Process figures come from a ProcessStats that remembers its last CPU reading;
 * the network functions stand apart and share no state with the rest.
 */
#include "veltrin/cntl/cntl_stats.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/dict_utils.h"
#include "common/mongo_timings.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

double seconds_of(common::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Accepts only a whole unsigned number: a sign, trailing text as in "12x", an empty string or a
// value beyond 64 bits makes it false.
bool to_u64(const std::string& s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

using common::member;

}  // namespace

ProcessStats::ProcessStats(std::string proc_dir, common::Clock& clock, long ticks_per_second, long page_size)
    : dir_(std::move(proc_dir)),
      clock_(clock),
      ticks_per_second_(ticks_per_second > 0 ? ticks_per_second : ::sysconf(_SC_CLK_TCK)),
      page_size_(page_size > 0 ? page_size : ::sysconf(_SC_PAGESIZE)) {}

std::optional<ProcessFigures> ProcessStats::read(std::string& error) {
  std::ifstream in(dir_ + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) {
    error = fmt::format("cannot read {}/stat", dir_);
    return std::nullopt;
  }
  // The command name may hold blanks and parentheses: the fields start after
  // the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    error = fmt::format("malformed {}/stat", dir_);
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 of proc(5), the state
  for (std::string t; fields >> t;) f.push_back(t);
  uint64_t utime = 0, stime = 0, threads = 0, vsize = 0, rss = 0;
  // The index is the proc(5) field number minus 3: utime 14 is f[11], stime 15 is f[12], the
  // thread count 20 is f[17], vsize 23 is f[20] and rss 24 is f[21], hence at least 22 entries.
  if (f.size() < 22 || !to_u64(f[11], utime) || !to_u64(f[12], stime) || !to_u64(f[17], threads) ||
      !to_u64(f[20], vsize) || !to_u64(f[21], rss)) {
    error = fmt::format("malformed {}/stat", dir_);
    return std::nullopt;
  }
  std::error_code ec;
  int64_t fds = 0;
  // Opening and stepping both report through ec, so a listing that breaks off halfway ends as an
  // error and not as a low count.
  for (std::filesystem::directory_iterator it(dir_ + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
  if (ec) {
    error = fmt::format("cannot list {}/fd: {}", dir_, ec.message());
    return std::nullopt;
  }

  ProcessFigures p;
  const uint64_t ticks = utime + stime;
  const auto now = clock_.now();
  // The first reading has no baseline, and a tick count below the last one would wrap in the
  // unsigned subtraction; both leave the share at 0. From 1000 to 1250 ticks at 100 per second is
  // 2.5 s of CPU, which over 10 s gives 25 %. Several busy threads can take it above 100.
  if (last_ticks_ && ticks >= *last_ticks_) {
    const double elapsed = seconds_of(now - last_time_);
    if (elapsed > 0)
      p.cpu_percent = static_cast<double>(ticks - *last_ticks_) / static_cast<double>(ticks_per_second_) /
                      elapsed * 100.0;
  }
  // The baseline moves only after stat and the descriptor list were both read, so the reading
  // after a failed one covers the whole time since the last good one.
  last_ticks_ = ticks;
  last_time_ = now;
  p.physical_kib = static_cast<int64_t>(rss * static_cast<uint64_t>(page_size_) / 1024);
  p.virtual_kib = static_cast<int64_t>(vsize / 1024);
  p.fds = fds;
  p.threads = static_cast<int64_t>(threads);
  return p;
}

ProcessStats& process_stats() {
  // One lasting instance, as a new ProcessStats per call would have no baseline and report 0 % CPU
  // each time.
  static ProcessStats stats;
  return stats;
}

std::optional<std::vector<HostAddress>> host_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<HostAddress> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    HostAddress h;
    h.interface = a->ifa_name;
    const sockaddr* sa = a->ifa_addr;
    if (!sa) {
      out.push_back(h);  // listed with no address: no MAC either
      continue;
    }
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      // Hardware addresses of another length leave the text empty, yet the interface is still
      // listed, with a null MAC.
      if (ll->sll_halen == 6)
        h.address = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", ll->sll_addr[0], ll->sll_addr[1],
                                ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    } else if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) {
      const bool v4 = sa->sa_family == AF_INET;
      h.family = v4 ? HostAddress::Family::IPv4 : HostAddress::Family::IPv6;
      // Both calls write to the same buf, which works because each result is copied into a string
      // before the next. The netmask is read with the address's family.
      auto text = [&](const sockaddr* s) -> std::string {
        if (!s) return "";
        const void* raw = v4 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(s)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr);
        return ::inet_ntop(sa->sa_family, raw, buf, sizeof buf) ? std::string(buf) : std::string();
      };
      h.address = text(sa);
      if (h.address.empty()) continue;
      h.netmask = text(a->ifa_netmask);
    } else {
      continue;
    }
    out.push_back(std::move(h));
  }
  ::freeifaddrs(list);
  return out;
}

json cntl_networks(const std::vector<HostAddress>& addresses) {
  json nets = json::object();
  for (const HostAddress& a : addresses) {
    if (a.interface == "lo") continue;
    // An interface appears once per address, so its first entry creates all three keys and later
    // ones fill them, in whatever order they come.
    if (!nets.contains(a.interface))
      nets[a.interface] = {{"MAC Address", nullptr}, {"IPv4", json::array()}, {"IPv6", json::array()}};
    json& n = nets[a.interface];
    switch (a.family) {
      case HostAddress::Family::Link:
        if (!a.address.empty()) n["MAC Address"] = a.address;
        break;
      case HostAddress::Family::IPv4:
        n["IPv4"].push_back({{"Address", a.address}, {"Netmask", a.netmask}});
        break;
      case HostAddress::Family::IPv6:
        // Without a '%', find returns npos and substr keeps the whole text; "fe80::1%eth0" becomes
        // "fe80::1".
        n["IPv6"].push_back({{"Address", a.address.substr(0, a.address.find('%'))}, {"Netmask", a.netmask}});
        break;
    }
  }
  return nets;
}

json cntl_get_networks() {
  auto addresses = host_addresses();
  return addresses ? cntl_networks(*addresses) : json::object();
}

void _cntl_update_max_min(const json& previous, json& record, json& next, std::string_view key_text,
                          const json& value, bool gather_stats_cycle) {
  const std::string key(key_text);
  const std::string max_key = key + " Max";
  const std::string min_key = key + " Min";
  record[key] = value;
  next[key] = value;
  // A non-number is stored as it is, without extremes.
  if (!value.is_number()) return;
  const json& pmax = member(previous, max_key.c_str());
  const json& pmin = member(previous, min_key.c_str());
  // With no earlier extreme the value opens the interval as both.
  const json& old_max = pmax.is_number() ? pmax : value;
  const json& old_min = pmin.is_number() ? pmin : value;
  // On a cycle the value counts towards the new interval, not the one being reported: with 9 and 2
  // stored, a value of 12 gives a record of 12 with Max 9 and Min 2, and a next state with 12 as
  // both.
  if (gather_stats_cycle) {
    record[max_key] = old_max;
    record[min_key] = old_min;
    next[max_key] = value;
    next[min_key] = value;
  } else {
    next[max_key] = value.get<double>() > old_max.get<double>() ? value : old_max;
    next[min_key] = value.get<double>() < old_min.get<double>() ? value : old_min;
  }
}

void cntl_stats(ControllerAttrs& attrs, Collections& db, const std::string& cntl_mac, json& cntl_state,
                const json& alarm_rules, bool gather_stats_cycle, json& alarm_history, CntlDeviceCounts& counts,
                const CntlStatsHooks& hooks) {
  // Both start from the defaults and not from the old "STATS", so for a figure that is not updated
  // in this pass nothing carries over, extremes included.
  json record = get_dflt_cntl_stats();
  json next = get_dflt_cntl_stats();
  next["CNTL"]["Gather Stats Cycle"] = gather_stats_cycle;
  const json previous = member(cntl_state, "STATS");
  auto update = [&](const char* section, const char* key, const json& value) {
    _cntl_update_max_min(member(previous, section), record[section], next[section], key, value,
                         gather_stats_cycle);
  };

  const json& loop_time = member(member(cntl_state, "CNTL"), "Loop Time");
  update("CNTL", "Loop Time", loop_time.is_number() ? loop_time : json(0));

  // Starts at one for this controller; matching LAN devices are added to it, so two of them give
  // 3.
  CntlDeviceCounts now{1, 0, 0};
  const json& lan = member(cntl_state, "MGMT LAN Devices");
  if (lan.is_structured())
    for (const auto& dev : lan) {
      const json& type = member(dev, "Device Type");
      if (type.is_string() && type.get<std::string>() == "Orvik ME") ++now.controllers;
    }
  const json& system = member(cntl_state, "System");
  if (system.is_object())
    for (const auto& [olt, onus] : system.items()) {
      ++now.olts;
      if (onus.is_array()) now.onus += static_cast<int64_t>(onus.size());
    }
  if (now != counts)
    LOG_INFO("Total Controllers: {}  OLTs: {}  ONUs: {}", now.controllers, now.olts, now.onus);
  counts = now;
  update("CNTL", "Count", now.controllers);
  update("OLT", "Count", now.olts);
  update("ONU", "Count", now.onus);
  // Operations queued for the alarm worker and not yet taken: a backlog
  // shows here before it shows in the alarms.
  update("CNTL", "Alarm Queue Length", static_cast<int64_t>(attrs.get_alarm_queue_length()));

  if (hooks.proc) {
    std::string error;
    if (auto p = hooks.proc->read(error)) {
      update("CNTL", "CPU", p->cpu_percent);
      update("CNTL", "Physical RAM", p->physical_kib);
      update("CNTL", "Virtual RAM", p->virtual_kib);
      update("CNTL", "FDs", p->fds);
      update("CNTL", "Threads", p->threads);
    } else {
      LOG_WARN("CNTL: {}  Unable to get processor stats - {}", cntl_mac, error);
    }
  }

  common::mongo::MsgTimings& timings = db.db_get_mongo_timings();
  json mongo = timings.get_totals();
  mongo["operations"] = timings.get_list();
  next["Mongo"] = mongo;
  record["Mongo"] = std::move(mongo);

  if (gather_stats_cycle) db.db_put_stats("CNTL", cntl_mac, record);
  if (!cntl_state.is_object()) cntl_state = json::object();
  // The new "STATS" must be in place before the alarm rules run, since they are given this state
  // to update.
  cntl_state["STATS"] = std::move(next);
  if (hooks.alarm_eval && alarm_rules.is_structured() && !alarm_rules.empty())
    hooks.alarm_eval("STATS", alarm_rules, record, cntl_state, alarm_history);
  // Cleared only after the record has taken its copy; between cycles the timings go on
  // accumulating.
  if (gather_stats_cycle) timings.clear();
}

}  // namespace veltrin
