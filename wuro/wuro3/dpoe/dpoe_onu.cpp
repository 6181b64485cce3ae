/*
 * Runs the ONU end of a DPoE device: builds its OAM transport on demand, adopts it, keeps its
 * links in order, writes the LLID and queue configuration and turns event frames into ONU events.
 * Adoption holds `lock` throughout and stores its thread in `adopting_`, so that getDpoeLinks and
 * setDefaultLlidQueueConfig, when called from within it, go on without taking the lock again.
 * Inventory and configuration go over the ONU's own transport; heartbeat, registration and
 * counters are asked of the OLT under the base link's id. Adoption, reset and clear_cache() drop
 * the cached answers.
 */
#include "wuro/wuro3/dpoe/dpoe_onu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "wuro/lib/dpoe/dpoe_defs.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Where the two-byte sequence number sits in an event frame. The event entries follow it, so the
// first one starts at byte 20.
constexpr std::size_t kEventTlvOffset = 18;
// The first byte of an entry this parser can read; at a different value it stops, which also ends
// the walk at padding.
constexpr std::uint8_t kOrgSpecificEvent = 0xFE;

// Turns a missing answer and a value that is not an integer into the same empty result, so callers
// need one check only.
std::optional<long long> as_ll(const common::ReadResult& r) {
  if (!r.has_value() || !r.value().is_number_integer()) return std::nullopt;
  return r.value().get<long long>();
}

// Drops separators and case, so AA:BB:CC:00:00:10 and aabb.cc00.0010 give the same text. The
// length is not checked here; callers that cut the text into parts test for 12 digits first.
std::string hex_digits(const std::string& mac) {
  std::string h;
  for (char c : mac)
    if (c != ':' && c != '-' && c != '.') h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A missing key, a value that is not text and the placeholder "<unknown>" all become empty text,
// so inventory fields hold either real text or nothing.
std::string text_of(const json& rec, const char* key) {
  if (!rec.is_object() || !rec.contains(key) || !rec[key].is_string()) return "";
  std::string v = rec[key].get<std::string>();
  return v == "<unknown>" ? "" : v;
}

}  // namespace

// ---- free helpers ----

int dpoe_one_llid_queue_size(const json& pkt_buffer, const std::string& log_ctxt) {
  // Used when the ONU gave no buffer size. It equals a quarter of a total of 2048, the same
  // division as applied to a reported total below.
  long long b = 512;
  if (pkt_buffer.is_object() && pkt_buffer.contains("total_packet_buffer") &&
      pkt_buffer["total_packet_buffer"].is_number_integer())
    b = pkt_buffer["total_packet_buffer"].get<long long>() / 4;
  // The port queue of kDefaultQueueSize shares the buffer, so its size comes off first;
  // kMaxOneLlidQueue then caps what is left. The result can be zero or negative here, which the
  // check below handles.
  long long size = std::min<long long>(b - kDefaultQueueSize, kMaxOneLlidQueue);
  // A small buffer would give a queue of no size at all, which the ONU
  // cannot take: one unit keeps the link usable.
  if (size < 1) {
    WARNING("{} Packet buffer too small for a queue of {} beside the port queue; using 1", log_ctxt, size);
    size = 1;
  }
  return static_cast<int>(size);
}

// An entry has its type at byte 0, the event code at 5, the raised flag at 6, the object type at 7
// and 8, and the instance from 9. It takes 11 bytes, or 13 for a queue, so two link events start
// at bytes 20 and 31. Parsing stops at the first entry it cannot read and returns the events found
// before it; a frame under 20 bytes gives none.
std::vector<DpoeEvent> parse_dpoe_events(ByteView f) {
  std::vector<DpoeEvent> out;
  if (f.size() < kEventTlvOffset + 2) return out;
  std::size_t p = kEventTlvOffset;
  // The number belongs to the frame, so all events taken from one frame carry the same sequence.
  const int seq = f[p] << 8 | f[p + 1];
  p += 2;
  while (p + 11 <= f.size()) {
    if (f[p] != kOrgSpecificEvent) break;
    const int code = f[p + 5];
    const bool raised = f[p + 6] == 1;
    const int obj = f[p + 7] << 8 | f[p + 8];
    auto ev_name = dpoe::DPoEEventCodeEnum.find(static_cast<std::uint32_t>(code));
    auto obj_name = dpoe::ObjectContextEnum.find(static_cast<std::uint32_t>(obj));
    // The instance length depends on the object type, so after an unknown object the start of the
    // next entry is not known. An unknown event code ends the walk as well.
    if (!ev_name || !obj_name) break;
    const bool queue = obj == dpoe::object_type::QUEUE;
    // A queue is named by four bytes instead of two, and they are read as one big-endian number:
    // 00 01 00 02 gives instance 65538.
    const std::size_t inst_len = queue ? 4 : 2;
    // The loop condition only guarantees the 11 bytes of a short entry; a queue entry needs two
    // more, so the end is checked again before reading.
    if (p + 9 + inst_len > f.size()) break;
    std::uint32_t inst = 0;
    for (std::size_t i = 0; i < inst_len; ++i) inst = inst << 8 | f[p + 9 + i];
    DpoeEvent e;
    e.type = code;
    e.text = fmt::format("{} {} ({} {})", *ev_name, raised ? "Raised" : "Cleared", *obj_name, inst);
    e.detail = {{"sequence", seq},           {"event_type", std::string(*ev_name)},
                {"raised", raised},          {"object_type_str", std::string(*obj_name)},
                {"object_type", obj},        {"object_instance", inst}};
    out.push_back(std::move(e));
    p += 9 + inst_len;
  }
  return out;
}

// ---- construction and transport ----

std::shared_ptr<DpoeOnu> DpoeOnu::create(std::string_view address, std::shared_ptr<const Options> options,
                                         const std::shared_ptr<Olt>& olt, std::optional<int> oam_version,
                                         TransportFactory factory, common::Clock* clock) {
  // A transport that cannot be built yet is only logged: the ONU is returned all the same, and the
  // next getOamTransport() tries again. Shared ownership matters, as the ports are later given
  // weak_from_this().
  auto onu = std::make_shared<DpoeOnu>(address, std::move(options), olt, oam_version, std::move(factory), clock);
  onu->getOamTransport();
  return onu;
}

// `factory` may be empty, in which case the standard transport is built, and `clock` may be null,
// in which case the process clock is used. No request is sent from here.
DpoeOnu::DpoeOnu(std::string_view address_, std::shared_ptr<const Options> options_, const std::shared_ptr<Olt>& olt_,
                 std::optional<int> oam_version_, TransportFactory factory, common::Clock* clock)
    : Onu(address_, std::move(options_), olt_),
      oam_version(oam_version_),
      factory_(std::move(factory)),
      clock_(clock),
      eoam_obj_lock(false, clock) {
  id = address;
  log_ctxt = fmt::format("ONU {} ", address);
  full_log_ctxt = fmt::format("OLT {} {}", olt_ ? olt_->address : std::string(), log_ctxt);
  clear_cache();
}

// The transport was handed a raw pointer to this ONU, so it has to be finished before the ONU goes
// away, even if someone else still holds the transport.
DpoeOnu::~DpoeOnu() {
  if (eoam_obj) eoam_obj->finish();
}

common::Clock& DpoeOnu::clock() const { return clock_ ? *clock_ : common::default_clock(); }

// Builds the transport on the first call and returns the same one until clearOamTransport(). Null
// means that the lock was not obtained or that the OLT could not supply the parts, so each caller
// has to check. The returned shared pointer keeps the transport alive after the lock is released.
std::shared_ptr<dpoe::Wuro_Dpoe_Messages> DpoeOnu::getOamTransport() {
  if (!eoam_obj_lock.tryLock()) return nullptr;
  if (!eoam_obj) {
    auto o = getOlt();
    if (o) {
      auto listener = o->getDpoeMsgListener();
      auto socket = o->getTransportSocket();
      // Both parts belong to the OLT. If one is missing nothing is stored, so a later call starts
      // over.
      if (listener && socket) {
        dpoe::DPoE_Messages::Options mo;
        mo.interface = options ? options->interface : std::string();
        mo.da = address;
        mo.verbose = options && options->verbose ? 1 : 0;
        mo.timeout = kDpoeTransportTimeout;
        mo.global_sniffer = listener;
        mo.socket = socket;
        mo.ensure_min = options && options->ensureMin;
        mo.onu = this;
        mo.mgmt_interface = mgmt_interface;
        // The transport keeps the process clock: `clock_` is what reset waits on.
        eoam_obj = factory_ ? factory_(std::move(mo)) : std::make_shared<dpoe::Wuro_Dpoe_Messages>(std::move(mo));
      }
    }
    if (!eoam_obj) {
      ERROR("{} Unable to create OAM Message Transport", log_ctxt);
    } else {
      // Subscribing is tied to creation: it happens once per transport, and a failure is logged
      // without giving up the transport, which still serves requests.
      auto events = o ? o->getOnuEventService() : nullptr;
      if (!events || !events->subscribe_dpoe_events(address)) ERROR("{} Failed to subscribe to Events", log_ctxt);
    }
  }
  auto t = eoam_obj;
  eoam_obj_lock.unlock();
  return t;
}

void DpoeOnu::clearOamTransport() {
  if (!eoam_obj || !eoam_obj_lock.tryLock()) return;
  INFO("{} OAM Message Transport has been cleared ", log_ctxt);
  // The pointer is taken out under the lock, but finish() runs after the release, so a slow finish
  // does not hold up getOamTransport(). From here on such a call builds a new transport and
  // subscribes again.
  auto t = std::move(eoam_obj);
  eoam_obj.reset();
  eoam_obj_lock.unlock();
  t->finish();
  auto o = getOlt();
  auto events = o ? o->getOnuEventService() : nullptr;
  if (!events || !events->unsubscribe_dpoe_events(address)) ERROR("{} Failed to unsubscribe to Events", log_ctxt);
}

// Forgets what was read but keeps the link and port objects and the inventory texts such as model
// and firmware version. num_uni_ports stays 0 until the next adoption reads it.
void DpoeOnu::clear_cache() {
  for (auto& l : getDpoeLinks()) l->clear_cache();
  for (auto& p : ports)
    if (auto d = std::dynamic_pointer_cast<DpoeUniPort>(p)) d->clear_cache();
  if (auto pp = std::dynamic_pointer_cast<DpoeOnuPonPort>(ponPort)) pp->clear_cache();
  llidQueueConfig.reset();
  rtt.reset();
  pkt_buffer = json::object();
  cfg_uni_port_list.clear();
  cfg_mllid_list.reset();
  intfc_types = nullptr;
  num_uni_ports = 0;
  clearTrafficCache();
}

void DpoeOnu::cleanup() {
  Onu::cleanup();
  clearOamTransport();
}

// ---- links ----

std::vector<std::shared_ptr<DpoeLink>> DpoeOnu::getDpoeLinks() const {
  // The adopting thread already holds `lock`, so it walks the list directly instead of asking for
  // the lock a second time.
  if (adopting_.load() == std::this_thread::get_id()) return linksLocked();
  // An empty result can therefore also mean that the list was busy, not that the ONU has no links.
  if (!lock.tryLock()) return {};
  auto out = linksLocked();
  lock.unlock();
  return out;
}

// Null when there is no base link or the list was busy. Reads by way of the OLT need this link's
// id, so they then end without an answer.
std::shared_ptr<DpoeLink> DpoeOnu::getMgmtDpoeLink() const {
  for (auto& l : getDpoeLinks())
    if (l->linkType == link_type::Both) return l;
  return nullptr;
}

std::shared_ptr<Link> DpoeOnu::getMgmtLink() const { return getMgmtDpoeLink(); }

// The base link carries user data too, so it is listed along with the links of type Data.
std::vector<std::shared_ptr<Link>> DpoeOnu::getDataLinks() {
  std::vector<std::shared_ptr<Link>> out;
  for (auto& l : getDpoeLinks())
    if (l->linkType == link_type::Both || l->linkType == link_type::Data) out.push_back(l);
  return out;
}

// Keeps DPoE links in ascending order of lidx and refuses one that is already listed. False stands
// for a duplicate or for a lock not obtained; only the duplicate is logged.
bool DpoeOnu::addLink(const std::shared_ptr<Link>& link_) {
  auto link = std::dynamic_pointer_cast<DpoeLink>(link_);
  if (!link) return Onu::addLink(link_);
  if (!lock.tryLock()) return false;
  const bool listed = std::any_of(links.begin(), links.end(), [&](const auto& l) { return *l == *link; });
  if (!listed) {
    // Finds the first link with a higher index and inserts before it: adding index 1 to 0 and 2
    // gives 0, 1, 2. With no higher index the link goes to the end.
    auto at = std::find_if(links.begin(), links.end(), [&](const auto& l) {
      auto d = std::dynamic_pointer_cast<DpoeLink>(l);
      return d && d->lidx > link->lidx;
    });
    links.insert(at, link);
  }
  lock.unlock();
  if (listed) INFO("{} Link 0x{:08x} is already on ONU list.", log_ctxt, link->linkId);
  return !listed;
}

bool DpoeOnu::matchesOnuId(const std::string& onu_id) const {
  const auto id = mac_key(onu_id);
  // The test on `id` matters: without it, two texts that both give no key would compare as equal.
  return id && mac_key(address) == id;
}

// A secondary link shares the ONU's first nine hex digits, and its last three are higher by 1 up
// to max_bi_links. For an ONU ending in 010, a link ending in 012 differs by 2 and matches if at
// least two bidirectional links are allowed. The ONU's own MAC differs by 0 and does not match.
// Before adoption has read max_bi_links, the answer depends on its initial value.
bool DpoeOnu::isLinkSecondary(const std::string& lnkMac) const {
  const std::string l = hex_digits(lnkMac);
  const std::string o = hex_digits(address);
  if (l.size() != 12 || o.size() != 12 || l.substr(0, 9) != o.substr(0, 9)) return false;
  const int diff = std::stoi(l.substr(9), nullptr, 16) - std::stoi(o.substr(9), nullptr, 16);
  return diff >= 1 && diff <= max_bi_links;
}

// ---- availability and registration ----

common::ReadResult DpoeOnu::oltLinkRead(const char* fn, const char* branch, const char* leaf, bool log_missing) {
  // Asks the OLT about the base link, so it can work while the ONU itself is silent. `log_missing`
  // only silences the message for a missing base link; a missing OLT transport is logged either
  // way.
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    if (o) ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return common::ReadResult::no_answer();
  }
  auto mgmt = getMgmtDpoeLink();
  if (!mgmt) {
    if (log_missing) ERROR("{} No Mgmt Link found", full_log_ctxt);
    return common::ReadResult::no_answer();
  }
  // These leaves are read with a table that maps codes to names, because callers compare with
  // texts such as "Enabled". Other leaves get no table, and as_ll() expects them as integers.
  const CodeToName* en = std::string_view(leaf) == "HBTx State" || std::string_view(leaf) == "Registration Allowed"
                             ? &paxu::PaxuEnabledDisabledEnum
                             : (std::string_view(leaf) == "Deregistration Reason" ? &paxu::PaxuDeregistrationReasonEnum
                                                                                  : nullptr);
  return o->paxu().paxu_get(fn, [&] {
    return m->get_attribute(branch, leaf, "PON Link", mgmt->linkId, paxu::PaxuStore::ram, en);
  });
}

// Counts the ONU as available while the OLT reports its heartbeat as "Enabled"; a read without an
// answer gives false. Having no base link is an ordinary case here, so it is not logged.
bool DpoeOnu::isAvailable() const {
  auto self = const_cast<DpoeOnu*>(this);
  auto r = self->oltLinkRead("isAvailable", "OAM", "HBTx State", false);
  return r.has_value() && r.value().is_string() && r.value().get<std::string>() == "Enabled";
}

bool DpoeOnu::isRegistered() {
  auto mgmt = getMgmtDpoeLink();
  return mgmt && mgmt->isRegistered();
}

void DpoeOnu::setRegistered(const OnuRegisteredArgs& args) {
  if (!args.state) {
    INFO("{} Deregistered", log_ctxt);
    isDereg = true;
    // The cached round trip time belongs to the registration that just ended; the next query has
    // to read it again.
    rtt.reset();
    return;
  }
  // A repeated report of registration does nothing unless the ONU was marked deregistered or the
  // link flapped, so it does not set off another adoption.
  if (isDereg || args.flapped) {
    INFO("{} Registered", log_ctxt);
    if (args.reacquire_onu && (!options || options->reacquireOnu)) refresh();
    // Cleared whether or not refresh() succeeded, because the ONU is registered in either case.
    // This is also what ends the wait in reset().
    isDereg = false;
  }
}

// Adopts the ONU again. If the OLT has the heartbeat disabled, the ONU must first be rediscovered
// and the heartbeat enabled, since adoption needs OAM with the ONU; otherwise adoption starts at
// once.
bool DpoeOnu::refresh() {
  auto fail = [&] {
    WARNING("Unable to re-acquire ONU {}", address);
    return false;
  };
  auto mgmt = getMgmtDpoeLink();
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!mgmt || !m) return fail();
  auto hb = oltLinkRead("refresh", "OAM", "HBTx State");
  if (!hb.has_value() || !hb.value().is_string()) return fail();
  if (hb.value().get<std::string>() == "Disabled") {
    auto llid = mgmt->getLlid();
    auto found = o->discoverLinksViaOam({address}, {static_cast<std::uint16_t>(llid.value_or(0))},
                                        static_cast<std::uint8_t>(oam_version.value_or(WURO_DPOE_OAM_VERSION)),
                                        kDpoeRediscovery, true, address);
    // Discovery has to return this very ONU as its first result; otherwise the heartbeat stays off
    // and nothing is adopted.
    if (found.empty() || hex_digits(found.front().mac) != hex_digits(address)) return fail();
    INFO("{} Re-acquiring ONU", log_ctxt);
    auto w = o->paxu().paxu_set_w_rc_list("refresh", [&] {
      return m->set_attribute("OAM", "HBTx State", paxu::PaxuEnabledDisabled.find("Enabled").value_or(1), "PON Link",
                              mgmt->linkId);
    });
    if (!w.ok()) {
      // Without response codes there is nothing to name, so only the general warning from fail()
      // appears.
      if (!w.codes().empty()) ERROR("{} Failed to enable Heartbeat TX State - {}", log_ctxt, paxu_response_name(w.codes()));
      return fail();
    }
  } else {
    INFO("{} Re-acquiring ONU", log_ctxt);
  }
  getOamTransport();
  if (!adopt_device()) return fail();
  return true;
}

// ---- reset ----

bool DpoeOnu::reset(const OnuResetArgs& args) {
  // True means that the reset was requested, not that the ONU came back: the wait below may run
  // out and the result is still true.
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire OAM Transport", log_ctxt);
    return false;
  }
  INFO("{} Resetting", log_ctxt);
  // The ONU goes away at once: no answer is awaited, and sending counts.
  t->set_attribute("DPoE Actions", "Reset ONU", nullptr, "D-ONU", 0, std::chrono::seconds(3), false);
  // Marked here without waiting for the OLT's report, so that the loop below starts in the
  // deregistered state and the next registration counts as a new one.
  isDereg = true;
  rtt.reset();
  clear_cache();
  if (args.noDelay) return true;
  INFO("{} Waiting {} seconds for the ONU to reset. Stand by...", log_ctxt, 7);
  clock().sleep_for(kDpoeResetWait);
  const auto until = clock().now() + kDpoeResetPoll;
  // Checks once per second whether setRegistered() has cleared the mark, and gives up after
  // kDpoeResetPoll. Both waits use clock(), so a clock passed in at construction controls them.
  while (isDereg && clock().now() < until) {
    clock().sleep_for(std::chrono::seconds(1));
  }
  return true;
}

// ---- adoption ----

bool DpoeOnu::adopt_device() {
  if (!lock.tryLock()) return false;
  // Set only after the lock is held and cleared before it is released, so the id always names the
  // thread that owns the lock.
  adopting_ = std::this_thread::get_id();
  const bool ok = adoptLocked();
  adopting_ = std::thread::id{};
  lock.unlock();
  return ok;
}

// The caller must hold `lock`. Links of other types are left out, so the result can be shorter
// than `links`.
std::vector<std::shared_ptr<DpoeLink>> DpoeOnu::linksLocked() const {
  std::vector<std::shared_ptr<DpoeLink>> out;
  for (const auto& l : links)
    if (auto d = std::dynamic_pointer_cast<DpoeLink>(l)) out.push_back(d);
  return out;
}

// Starts from nothing, with `lock` held by the caller. Unlike clear_cache() it discards the port
// objects themselves; getUniPorts() builds new UNI ports when it finds the list empty. If the
// inventory fails, the ONU is left without a PON port.
bool DpoeOnu::adoptLocked() {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return false;
  }
  INFO("{} Attempting to add ONU to WURO", log_ctxt);
  for (auto& l : linksLocked()) l->clear_cache();
  ports.clear();
  ponPort.reset();
  llidQueueConfig.reset();
  rtt.reset();
  pkt_buffer = json::object();
  cfg_uni_port_list.clear();
  cfg_mllid_list.reset();
  intfc_types = nullptr;
  num_uni_ports = 0;
  clearTrafficCache();
  // Each adoption asks the ONU again whether it answers configuration reads.
  getQSupported = true;
  if (!inventoryLocked(*t)) {
    ERROR("{} Unable to add ONU to WURO", log_ctxt);
    return false;
  }
  // The port gets a weak pointer back to the ONU, so the two do not keep each other alive.
  return configureAdoptedLocked(std::make_shared<DpoeOnuPonPort>(0, weak_from_this()));
}

bool DpoeOnu::configureAdoptedLocked(std::shared_ptr<DpoeOnuPonPort> pon) {
  INFO("{} Added to WURO", log_ctxt);
  // Must come before the queue configuration: writing that saves and restores port rules, and the
  // rules of the PON port are only noted when ponPort is set.
  ponPort = std::move(pon);
  INFO("{} Instantiated PON Port {}", log_ctxt, 0);
  INFO("{} Configuring attributes", log_ctxt);
  bool ok = true;
  if (!defaultLlidQueueConfigLocked(std::nullopt)) {
    ERROR("{} setDefaultLlidQueueConfig failed", log_ctxt);
    ok = false;
  }
  const bool force = options && options->forceReportThreshes;
  // Every link is tried; any failure, also the configuration's, fails adoption.
  for (auto& l : linksLocked()) {
    if (!l->updateReportThreshold(std::nullopt, force)) {
      ERROR("{} updateReportThreshold failed", log_ctxt);
      ok = false;
    }
  }
  return ok;
}

// Reads the link limits and makes sure of the OAM frame rate; adoption stops if either fails.
// Limits missing from the answer become 0, and isLinkSecondary() then accepts no link.
bool DpoeOnu::criticalOamLocked(dpoe::Wuro_Dpoe_Messages& t) {
  auto mll = t.get_attribute("DPoE Attributes", "Max Logical Links", "D-ONU", 0);
  dev_rc = mll.rc;
  if (!mll.value.has_value() || !mll.value.value().is_object()) {
    ERROR("{} Unable to get Max Logical Links", log_ctxt);
    return false;
  }
  const json& v = mll.value.value();
  max_bi_links = v.value("bidirectional", 0);
  max_ds_links = v.value("downstream_only", 0);
  auto rate = t.get_attribute("DPoE Attributes", "OAM Frame Rate", "Unicast Logical Link", 0);
  const json want = {{"max_oam_rate", 0}, {"min_oam_rate", 10}};
  // The default of -1 keeps a missing field from passing for the wanted 0 or 10. A rate that could
  // not be read counts as different and is written.
  const bool same = rate.value.has_value() && rate.value.value().is_object() &&
                    rate.value.value().value("min_oam_rate", -1) == 10 &&
                    rate.value.value().value("max_oam_rate", -1) == 0;
  if (!same && !t.set_attribute("DPoE Attributes", "OAM Frame Rate", want, "Unicast Logical Link", 0).ok()) {
    ERROR("{} Unable to set the OAM Frame Rate", log_ctxt);
    return false;
  }
  return true;
}

// Only the critical OAM and a timeout of the inventory request fail here. Other gaps are filled:
// missing texts are empty, a missing buffer size leaves pkt_buffer as it was, and a missing
// interface count becomes 1.
bool DpoeOnu::inventoryLocked(dpoe::Wuro_Dpoe_Messages& t) {
  if (!criticalOamLocked(t)) {
    ERROR("{} Critical OAM Failed", log_ctxt);
    return false;
  }
  ponMode = "EPON";
  auto inv = t.get_onu_inventory_info();
  dev_rc = inv.rc;
  if (inv.rc == dpoe::RC_TIMED_OUT) return false;
  const json& r = inv.ver;
  boot_version = text_of(r, "Boot_Version");
  boot_crc = text_of(r, "Boot_CRC");
  firmware_version = text_of(r, "FW_Version");
  fw_crc = text_of(r, "FW_CRC");
  fw_filename = text_of(r, "Filename");
  sw_bundle = text_of(r, "SW_Bundle");
  chip_model = text_of(r, "Chip_Model");
  chip_version = text_of(r, "Chip_Version");
  jedec_id = text_of(r, "JEDEC_ID");
  model_number = text_of(r, "Model_Number");
  vendor = text_of(r, "Vendor");
  hw_version = text_of(r, "HW_Version");
  manufacturer = text_of(r, "Org_Name");
  std::string sn = r.is_object() && r.contains("SN") && r["SN"].is_string() ? r["SN"].get<std::string>() : "";
  vendor_spec_info.clear();
  if (!sn.empty() && sn != "<unknown>") {
    while (!sn.empty() && sn.back() == '\0') sn.pop_back();
    // After trailing NULs are gone, a NUL inside the text separates the serial number from vendor
    // data. "ABC", two NULs, "XY" and a NUL give serial number "ABC" and vendor data "XY". Without
    // such a NUL the serial number is cut to 32 characters.
    if (auto nul = sn.find('\0'); nul != std::string::npos) {
      std::string rest = sn.substr(nul + 1);
      rest.erase(std::remove(rest.begin(), rest.end(), '\0'), rest.end());
      vendor_spec_info = rest;
      sn = sn.substr(0, nul);
    } else {
      sn = sn.substr(0, 32);
    }
  }
  serial_number = sn == "<unknown>" ? "" : sn;
  // Empties a field that holds bytes outside ASCII. These texts end up in JSON from getInfo(), and
  // dumping JSON throws on text that is not valid UTF-8.
  auto check = [&](std::string& v, const char* what) {
    if (is_ascii(v)) return;
    v.clear();
    WARNING("{} {}", log_ctxt, what);
  };
  check(model_number, "Illegal Model Number value returned");
  check(vendor, "Illegal Vendor Name returned");
  check(hw_version, "Illegal Hardware Version returned");
  check(manufacturer, "Illegal Manufacturer Organization Name returned");
  // Copied after the check, so an illegal model number does not reach `model` either.
  model = model_number;
  auto pb = t.get_attribute("DPoE Attributes", "ONU Packet Buffer", "D-ONU", 0);
  if (pb.value.has_value() && pb.value.value().is_object()) pkt_buffer = pb.value.value();
  auto ns = t.get_attribute("DPoE Attributes", "Number of S Interfaces", "D-ONU", 0);
  num_uni_ports = ns.value.has_value() && ns.value.value().is_number_integer() ? ns.value.value().get<int>() : 1;
  return true;
}

// ---- LLID and queue configuration ----

std::optional<DpoeLlidQueueConfig> DpoeOnu::getLlidQueueConfig(bool forceUpdate) {
  // Reads the configuration when none is cached or the caller insists. The result can still be the
  // older cached one, if the ONU does not answer or its answer cannot be converted.
  if ((!llidQueueConfig || forceUpdate) && getQSupported) {
    auto t = getOamTransport();
    if (t) {
      auto r = t->get_llid_and_queue_config();
      dev_rc = r.rc;
      if (r.rc == dpoe::RC_TIMED_OUT)
        getQSupported = false;
      else if (auto c = DpoeLlidQueueConfig::fromEoamRep(r.llids, r.ports))
        llidQueueConfig = std::move(*c);
    }
  }
  return llidQueueConfig;
}

// Skips a configuration equal to the cached one. Otherwise the order is fixed: note the rules,
// clear them, write, restore; noting them after the clear could miss those the ports had dropped.
bool DpoeOnu::setLlidQueueConfig(const DpoeLlidQueueConfig& cfg) {
  if (llidQueueConfig && *llidQueueConfig == cfg) {
    INFO("{} Skipping change to LLID Queue Config", log_ctxt);
    return true;
  }
  // The ONU drops every port rule with the configuration: what the ports
  // had cached (default and multicast rules alike) goes back afterwards,
  // here, so that no caller of the write has to remember it.
  const CachedPortRules before = cachedPortRules();
  // The result is not needed: a rule whose clear failed stays in its port's cache, and
  // restorePortRules() passes over it.
  clearOnuPortRules();
  auto t = getOamTransport();
  auto [us, ds] = cfg.toEoamRep();
  bool ok = t && t->set_llid_and_queue_config(us, ds).ok();
  // Cached only after success, so a failed write is tried again on the next call instead of being
  // skipped as equal.
  if (ok) llidQueueConfig = cfg;
  else ERROR("{} Unable to set LLID/Queue Config", log_ctxt);
  // Runs after a failed write as well, since the rules were already cleared above.
  restorePortRules(before);
  return ok;
}

bool DpoeOnu::setDefaultLlidQueueConfig(std::optional<int> num_llids) {
  if (adopting_.load() == std::this_thread::get_id()) return defaultLlidQueueConfigLocked(num_llids);
  if (!lock.tryLock()) return false;
  const bool ok = defaultLlidQueueConfigLocked(num_llids);
  lock.unlock();
  return ok;
}

// Decides whether the present configuration will do and replaces it if not. The LLID count comes
// from `num_llids` or else from the number of links, and is at least 1. The caller holds `lock`.
bool DpoeOnu::defaultLlidQueueConfigLocked(std::optional<int> num_llids) {
  if (!llidQueueConfig) {
    getLlidQueueConfig();
    if (!llidQueueConfig) INFO("{} No LLID Queue Config", log_ctxt);
  }
  const auto cur = llidQueueConfig;
  // Unusable means no configuration, zero for the queues of LLID 0 or port 0, or no ports at all.
  // Port 0 is only asked for when there is at least one port.
  bool replace = !cur || cur->getLlidQueues(0).first == 0 || (cur->getNumPorts() > 0 && cur->getPortQueues(0).first == 0) ||
                 cur->getNumPorts() == 0;
  const auto all = linksLocked();
  int wanted = num_llids.value_or(static_cast<int>(all.size()));
  if (wanted < 1) wanted = 1;
  // A different LLID count forces a write only when the wanted count was taken from the link list.
  if (!num_llids && cur && cur->getNumLlids() != wanted) replace = true;
  // This ONU does not answer configuration reads, so its links serve as evidence: with three
  // wanted and three not deregistered, a configuration for three LLIDs is taken to be in place and
  // is cached without a write. With a different number it is written anew.
  if (!getQSupported && wanted > 1) {
    int registered = 0;
    for (auto& l : all)
      if (!l->isDereg) ++registered;
    if (registered == wanted) {
      llidQueueConfig = DpoeLlidQueueConfig::make({wanted, 1, kDefaultQueueSize, std::nullopt, std::max(num_uni_ports, 1),
                                                   1, kDefaultQueueSize, std::nullopt});
      return true;
    }
    replace = true;
  }
  if (!replace) return true;
  INFO("{} Setting default LLID/Queue configuration", log_ctxt);
  // Several LLIDs get the default queue size each; a single one gets the larger queue computed
  // from the packet buffer.
  const int qsize = wanted > 1 ? kDefaultQueueSize : dpoe_one_llid_queue_size(pkt_buffer, log_ctxt);
  auto cfg = DpoeLlidQueueConfig::make(
      {wanted, 1, qsize, std::nullopt, std::max(num_uni_ports, 0), 1, kDefaultQueueSize, std::nullopt});
  if (!cfg) return false;
  // Without configuration reads the ONU is first set to one LLID and then to the wanted number.
  // Once the first write succeeds, the cache differs from the second configuration, so that one is
  // not skipped. Only the second write decides the result.
  if (!getQSupported && wanted > 1) {
    auto one = DpoeLlidQueueConfig::make({1, 1, dpoe_one_llid_queue_size(pkt_buffer, log_ctxt), std::nullopt,
                                          std::max(num_uni_ports, 0), 1, kDefaultQueueSize, std::nullopt});
    if (one) setLlidQueueConfig(*one);
  }
  if (!setLlidQueueConfig(*cfg)) return false;
  // The new configuration makes the secondary links register again.
  if (wanted > 1) readdDataLinks(wanted - 1, true);
  return true;
}

// ---- port ingress rules ----

std::shared_ptr<DpoeOnuPonPort> DpoeOnu::getDpoePonPort() const {
  return std::dynamic_pointer_cast<DpoeOnuPonPort>(ponPort);
}

// Asks only ports that have rules to clear them, and goes on with the other UNI ports after a
// failure. False means that there is no PON port or that at least one clear failed.
bool DpoeOnu::clearOnuPortRules() {
  auto pon = getDpoePonPort();
  if (!pon) return false;
  bool ok = true;
  const json pr = pon->getPortRules(false);
  if (pr.is_array() && !pr.empty() && !pon->clearPortRules()) {
    dev_rc = pon->dev_rc;
    // An ONU without rule support: its UNI ports have none either.
    if (dev_rc == kDpoeRcUnsupported) return false;
    ok = false;
  }
  for (auto& p : getUniPorts()) {
    auto u = std::dynamic_pointer_cast<DpoeUniPort>(p);
    if (!u) continue;
    const json ur = u->getPortRules(false);
    if (!ur.is_array() || ur.empty() || u->clearPortRules()) continue;
    // Only the first failure is recorded, so a later UNI port does not overwrite the code of the
    // PON port.
    if (ok) dev_rc = u->dev_rc;
    ok = false;
  }
  return ok;
}

// Collects what restorePortRules() is to put back: the rules in the ports' caches plus the default
// rules of links that use them. same_dpoe_rule() weeds out duplicates, so a default rule that is
// also cached appears once.
DpoeOnu::CachedPortRules DpoeOnu::cachedPortRules() {
  CachedPortRules c;
  auto note = [](json& list, const json& rule) {
    if (!list.is_array()) list = json::array();
    if (std::none_of(list.begin(), list.end(), [&](const json& r) { return same_dpoe_rule(r, rule); }))
      list.push_back(rule);
  };
  // Returns a reference into c.uni, which a later emplace_back may invalidate, so it is used at
  // once and not kept.
  auto uni_entry = [&](const std::shared_ptr<DpoeUniPort>& u) -> json& {
    for (auto& [p, rs] : c.uni)
      if (p == u) return rs;
    return c.uni.emplace_back(u, json::array()).second;
  };
  c.pon = getDpoePonPort();
  if (c.pon && c.pon->rules.is_array())
    for (const auto& r : c.pon->rules) note(c.pon_rules, r);
  for (const auto& p : ports)
    if (auto u = std::dynamic_pointer_cast<DpoeUniPort>(p); u && u->rules.is_array())
      for (const auto& r : u->rules) note(uni_entry(u), r);
  // A link that uses its default rules gets them back even when a port's
  // cache lost them (cleared, or never read).
  std::vector<std::shared_ptr<DpoeUniPort>> unis;
  bool unis_known = false;
  for (const auto& l : getDpoeLinks()) {
    if (!l->usingDefaultRules()) continue;
    // Fetched once, and only if some link uses default rules, because getting the port list may
    // send requests to the ONU.
    if (!unis_known) unis = getCfgUniPortsFromList();
    unis_known = true;
    // Downstream each link has one rule, to the first port; upstream it has one on every port.
    // Links 0 and 1 with ports 0 and 1 give two PON rules, both to port 0, and two rules on each
    // UNI port.
    if (c.pon && !unis.empty()) note(c.pon_rules, dpoe_pon_default_rule(l->lidx, unis.front()->number));
    for (const auto& u : unis) note(uni_entry(u), DpoeUniPort::defaultDataPassingRule(l->lidx));
  }
  return c;
}

void DpoeOnu::restorePortRules(const CachedPortRules& before) {
  // A rule the port still caches was not cleared (its clear failed): only
  // the others go back, so none is installed twice.
  auto missing = [](const json& now, const json& rule) {
    // A cache that is not an array holds no rules, so everything noted for that port goes back.
    return !now.is_array() || std::none_of(now.begin(), now.end(), [&](const json& r) { return same_dpoe_rule(r, rule); });
  };
  if (before.pon && before.pon_rules.is_array())
    for (const auto& r : before.pon_rules)
      if (missing(before.pon->rules, r)) before.pon->addRule(r);
  for (const auto& [u, rs] : before.uni)
    for (const auto& r : rs)
      if (missing(u->rules, r)) u->addRule(r);
}

// ---- UNI ports ----

std::vector<std::shared_ptr<UniPort>> DpoeOnu::getUniPorts(bool forceUpdate) {
  // Builds the ports on first use. A forced update creates new objects, so pointers from earlier
  // calls no longer refer to the listed ports and what those had cached is not carried over.
  if (ports.empty() || forceUpdate) {
    ports.clear();
    auto t = getOamTransport();
    std::optional<int> n;
    if (t) {
      auto r = t->get_attribute("DPoE Attributes", "Number of S Interfaces", "D-ONU", 0);
      if (r.value.has_value() && r.value.value().is_number_integer()) n = r.value.value().get<int>();
    }
    if (n) {
      const json types = getInterfaceTypes(true, true);
      for (int i = 0; i < *n; ++i) {
        // A port is taken as a user port unless its type says otherwise, so an ONU that reports no
        // types, or fewer than it has ports, still gets all of them.
        bool service = true;
        if (types.is_array() && static_cast<std::size_t>(i) < types.size()) {
          const json& e = types[static_cast<std::size_t>(i)];
          const json code = e.is_object() && e.contains("type") ? e["type"] : e;
          std::string name;
          if (code.is_number_integer())
            name = std::string(dpoe::InterfaceTypeEnum.find(code.get<std::uint32_t>()).value_or(""));
          else if (code.is_string())
            name = code.get<std::string>();
          // Ports of another named type are skipped but keep their place in the count: if port 1
          // of three is one, the list holds ports 0 and 2.
          service = name.empty() || name == "unspecified" || name == "CMCI";
        }
        if (!service) continue;
        ports.push_back(std::make_shared<DpoeUniPort>(i, weak_from_this(), i));
        INFO("{} Instantiated UNI Port {}", log_ctxt, i);
      }
    } else {
      // Without a count the ONU is assumed to have one user port, number 0.
      ports.push_back(std::make_shared<DpoeUniPort>(0, weak_from_this(), 0));
      INFO("{} Instantiated UNI Port {}", log_ctxt, 0);
    }
  }
  return ports;
}

json DpoeOnu::getInterfaceTypes(bool forceUpdate, bool raw) {
  // Below DPoE version 0x20 the ONU is not asked and the result is null. If no version is known,
  // it is asked.
  if (oam_version && *oam_version < 0x20) return nullptr;
  // The cache holds one form, codes or names; asking for the other form reads from the ONU again.
  if (!intfc_types.is_null() && !forceUpdate && intfc_types_raw == raw) return intfc_types;
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return nullptr;
  }
  auto r = t->get_attribute("DPoE Attributes", "S Interface Type", "D-ONU", 0);
  // An rc of 0 is stored as the DPoE NoError code, the numbering in which getLastReturnCode()
  // looks up names.
  dev_rc = r.rc == 0 ? static_cast<int>(dpoe::DpoeRc::NoError) : r.rc;
  if (!r.value.has_value() || !r.value.value().is_array()) return nullptr;
  json out = json::array();
  for (const json& e : r.value.value()) {
    // A bare code, or a record holding it.
    const json code = e.is_object() && e.contains("type") ? e["type"] : e;
    if (!code.is_number_integer()) continue;
    if (raw)
      out.push_back(code);
    else
      out.push_back(std::string(dpoe::InterfaceTypeEnum.find(code.get<std::uint32_t>()).value_or("Unknown")));
  }
  // Reached only with a usable answer: a failed read returns null but leaves the earlier cache in
  // place.
  intfc_types = out;
  intfc_types_raw = raw;
  return out;
}

json DpoeOnu::getOamStats(bool clear_on_read) {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return json::object();
  }
  // Copied before the clear, so the caller gets the counts that are about to be dropped.
  json stats = t->get_oam_msg_stats();
  if (clear_on_read) t->clear_oam_msg_stats();
  return stats;
}

// Picks ports by number. With ports 0 and 1, the ids 1 and 9 give port 1 alone, and 9 is logged.
// If no id matches, or none is given, the configured list is used, and all ports if that is empty.
std::vector<std::shared_ptr<DpoeUniPort>> DpoeOnu::getCfgUniPortsFromList(const std::vector<int>& ids) {
  std::vector<std::shared_ptr<DpoeUniPort>> all;
  for (auto& p : getUniPorts())
    if (auto d = std::dynamic_pointer_cast<DpoeUniPort>(p)) all.push_back(d);
  std::vector<std::shared_ptr<DpoeUniPort>> out;
  for (int i : ids) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p->number == i; });
    if (it == all.end())
      ERROR("{} No UNI Port {} - using default port", log_ctxt, i);
    else
      out.push_back(*it);
  }
  if (!out.empty()) return out;
  return cfg_uni_port_list.empty() ? all : cfg_uni_port_list;
}

// ---- events ----

void DpoeOnu::processEvents() {
  auto o = getOlt();
  auto events = o ? o->getOnuEventService() : nullptr;
  if (!events) {
    ERROR("{} Failed to get event service for DPoE Events", log_ctxt);
    return;
  }
  // Frames arrive here through the subscription made in getOamTransport(). One frame can add
  // several events, in the order they have in it.
  for (const Bytes& f : events->get_dpoe_events(address))
    for (auto& e : parse_dpoe_events(f)) appendEvent(e.type, std::move(e.text), std::move(e.detail));
}

// ---- versions and codes ----

bool DpoeOnu::setPonMode(const std::string&) {
  INFO("{} setPonMode() not supported for DPoE ONU", log_ctxt);
  return false;
}

// A number is taken as it is, but text is read as hexadecimal with or without 0x: "20" sets 32,
// while the integer 20 stays 20. Illegal text leaves the present version unchanged.
bool DpoeOnu::setDpoeVersion(const std::variant<int, std::string>& version) {
  int v = 0;
  if (const auto* i = std::get_if<int>(&version)) {
    v = *i;
  } else {
    std::string s = std::get<std::string>(version);
    std::string digits = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? s.substr(2) : s;
    // Seven hex digits reach at most 0xFFFFFFF, which fits an int, so std::stoi cannot overflow.
    if (digits.empty() || digits.size() > 7 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      ERROR("{} Illegal value: {} specified for DPoE Version", log_ctxt, s);
      return false;
    }
    v = std::stoi(digits, nullptr, 16);
    if (oam_version && *oam_version != v)
      WARNING("{} Overwriting existing DPoE Version value: {} with {}", log_ctxt, *oam_version, v);
  }
  oam_version = v;
  return true;
}

// Raw gives the number, or null when unset. Otherwise the code's name is returned, or its decimal
// digits as text if the table has no name for it.
json DpoeOnu::getLastReturnCode(bool raw) const {
  if (raw) return dev_rc ? json(*dev_rc) : json(nullptr);
  if (!dev_rc) return "Unknown";
  if (auto n = dpoe::DPoEVariableResponseEnum.find(static_cast<std::uint32_t>(*dev_rc))) return std::string(*n);
  return std::to_string(*dev_rc);
}

// ---- info ----

json DpoeOnu::getInfo() {
  // Reports cached values and sends no request to the ONU. The JSON type keeps the order of
  // insertion, so dump() prints the lines in the order of these statements. Without a base link,
  // "Link Id" is 0.
  auto mgmt = getMgmtDpoeLink();
  json i;
  i["Id"] = id;
  i["Address"] = address;
  if (auto o = getOlt()) i["OLT"] = o->address;
  i["Link Id"] = mgmt ? mgmt->linkId : 0;
  i["Mode"] = ponMode ? json(*ponMode) : json(nullptr);
  i["Model"] = model;
  i["Vendor"] = vendor;
  i["Model Number"] = model_number;
  i["Manufacturer"] = manufacturer;
  i["Boot Version"] = boot_version;
  i["Boot CRC"] = boot_crc;
  i["FW Version"] = firmware_version;
  i["FW CRC"] = fw_crc;
  i["FW Filename"] = fw_filename;
  i["SW Version"] = firmware_version;
  i["SW Bundle"] = sw_bundle;
  i["HW Version"] = hw_version;
  i["Chip Model"] = chip_model;
  i["Chip Version"] = chip_version;
  i["JEDEC ID"] = jedec_id;
  i["Serial Number"] = serial_number;
  i["Vendor Specific Info"] = vendor_spec_info;
  i["Max Bidir Links"] = max_bi_links;
  i["Max DS Links"] = max_ds_links;
  i["# of Links"] = getDpoeLinks().size();
  i["DPoE Version"] = oam_version ? fmt::format("{:#x}", *oam_version) : std::string();
  i["MCAST LLIDs"] = cfg_mllid_list ? json(*cfg_mllid_list) : json(nullptr);
  return i;
}

void DpoeOnu::dump() {
  // The object is held in `it` for the whole loop because items() only refers to it; iterating
  // over a temporary would leave dangling references.
  for (auto it = getInfo(); auto& [k, v] : it.items()) std::printf("%-22s %s\n", (k + ":").c_str(), v.dump().c_str());
}

// ---- OLT-side reads ----

std::optional<int> DpoeOnu::getDeregistrationCount(bool clear_on_read) {
  // Every failure gives 0, so the result does not tell "never deregistered" from "not read".
  // `clear_on_read` takes effect only when the R2.1.0 check holds; the other path is a plain read.
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  auto mgmt = getMgmtDpoeLink();
  if (!m || !mgmt) return 0;
  if (o->chkFwVersion("R2.1.0")) {
    const auto rs = m->get_attributes(
        {paxu::PaxuGetItem{"PON Link", "Stat Deregistration Count", nullptr, clear_on_read}}, "PON Link", mgmt->linkId);
    return rs.empty() || !rs.front().value.has_value() || !rs.front().value.value().is_number_integer()
               ? 0
               : rs.front().value.value().get<int>();
  }
  return static_cast<int>(as_ll(oltLinkRead("getDeregistrationCount", "PON Link", "Deregistration Count")).value_or(0));
}

std::optional<int> DpoeOnu::getRegistrationCount(bool clear_on_read) {
  auto o = getOlt();
  // Without an OLT or the needed firmware the count is 0; an empty result means that the count
  // should exist but could not be read.
  if (!o || !o->chkFwVersion("R2.2.0")) return 0;
  auto m = o->getOamTransport();
  auto mgmt = getMgmtDpoeLink();
  if (!m || !mgmt) return std::nullopt;
  const auto rs = m->get_attributes({paxu::PaxuGetItem{"PON Link", "Stat Registration Count", nullptr, clear_on_read}},
                                    "PON Link", mgmt->linkId);
  if (rs.empty() || !rs.front().value.has_value() || !rs.front().value.value().is_number_integer()) return std::nullopt;
  return rs.front().value.value().get<int>();
}

std::optional<long long> DpoeOnu::getEponLaserOnTime() {
  // Zero stands for having no base link, and an empty result for a read that failed.
  // getEponLaserOffTime() follows the same rule.
  if (!getMgmtDpoeLink()) return 0;
  return as_ll(oltLinkRead("getEponLaserOnTime", "MPCP", "Laser ON time"));
}

std::optional<long long> DpoeOnu::getEponLaserOffTime() {
  if (!getMgmtDpoeLink()) return 0;
  return as_ll(oltLinkRead("getEponLaserOffTime", "MPCP", "Laser OFF time"));
}

std::optional<long long> DpoeOnu::getRoundTripTime(bool forceUpdate) {
  auto o = getOlt();
  if (!o || !o->chkFwVersion("R2.2.0")) return 0;
  if (rtt && !forceUpdate) return rtt;
  // A failed read also empties the cache, so a forced update never leaves an older time behind as
  // if it were current.
  rtt = as_ll(oltLinkRead("getRoundTripTime", "MPCP", "Round Trip Time"));
  if (!rtt) ERROR("{} Unable to get Round Trip Time", full_log_ctxt);
  return rtt;
}

bool DpoeOnu::setAdmissionControl(bool disallowed) {
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  auto mgmt = getMgmtDpoeLink();
  if (!m || !mgmt) return false;
  // The flag is inverted against the attribute: `disallowed` set to true writes "Disabled" to
  // "Registration Allowed".
  const char* value = disallowed ? "Disabled" : "Enabled";
  const DeviceReply r = o->paxu().paxu_set_w_rc_list("setAdmissionControl", [&] {
    return m->set_attribute("PON Link", "Registration Allowed", paxu::PaxuEnabledDisabled.find(value).value_or(0),
                            "PON Link", mgmt->linkId);
  });
  if (!r.ok()) {
    ERROR("{} Failed to set Admission Control to {} - {}", full_log_ctxt, value, paxu_response_name(r.codes()));
    return false;
  }
  return true;
}

std::optional<bool> DpoeOnu::getAdmissionControlValue() {
  auto r = oltLinkRead("getAdmissionControl", "PON Link", "Registration Allowed");
  if (!r.has_value() || !r.value().is_string()) {
    ERROR("{} Unable to get Admission Control", full_log_ctxt);
    return std::nullopt;
  }
  // Inverts the attribute again, so true means that registration is disallowed, matching the
  // argument of setAdmissionControl().
  return r.value().get<std::string>() == "Disabled";
}

std::optional<std::string> DpoeOnu::getLastDeregReason() {
  auto r = oltLinkRead("getLastDeregReason", "PON Link", "Deregistration Reason");
  // The reason is expected as a name, through the table chosen in oltLinkRead(); an answer that is
  // not text counts as a failed read.
  if (!r.has_value() || !r.value().is_string()) {
    ERROR("{} Unable to get Last Dereg Reason", full_log_ctxt);
    return std::nullopt;
  }
  return r.value().get<std::string>();
}

}  // namespace wuro
