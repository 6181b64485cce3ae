/*
 * Runs the life of a set of managed OLTs: start-up of logging, interface and receive threads,
 * discovery, adoption, removal and shutdown. Discovery turns UMT Hellos into a table of OLT and
 * holding host, which the provisioning pass compares with the managed list to add and drop OLTs.
 * Removal works in two stages: an OLT leaves oltList, is cleaned up and waits in retired_ until
 * freeRetired lets go of it. list_m_ guards the list, the retired OLTs and the network id,
 * threads_m_ the two EPON threads; background threads read through getters that return copies.
 */
#include "wuro/wuro3/orvik_api.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "wuro/lib/netns.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/tracecall.h"
#include "wuro/lib/umt_discovery.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/coroner.h"
#include "wuro/wuro3/key_exchange_listener.h"
#include "wuro/wuro3/olt_log_pump.h"
#include "wuro/wuro3/solicit_listener.h"
#include "wuro/wuro3/wuro_olt_parts.h"
#include "wuro/wuro3/wuro_version.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kDestinations[] = {"Console", "File", "Syslog"};

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string upper_case(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Accepts both spellings in any case, so "disable" and "Disabled" count alike. A value that is not
// a string is not a disable request.
bool is_disable(const json& level) {
  if (!level.is_string()) return false;
  const std::string u = upper_case(level.get<std::string>());
  return u == "DISABLE" || u == "DISABLED";
}

bool is_destination(const std::string& key) {
  return std::any_of(std::begin(kDestinations), std::end(kDestinations), [&](const char* d) { return key == d; });
}

// The is_object test must come first, because value() throws on any other JSON type. A Hello
// without the key yields null, which compares unequal to the string.
bool is_olt_hello(const json& hello) {
  return hello.is_object() && hello.value("Device Type", json()) == "Orvik OLT";
}

// OLT MAC to the host holding it, of the OLTs among the Hellos only. A free
// OLT maps to "": its Hello has no Tunnel List, or an empty one (a free OLT
// may announce either; the lower-level look-up drops the second).
json olt_holders(const json& hellos) {
  // The look-up uses the MAC as the Hello spells it, while the result is keyed by the canonical
  // form. Callers can therefore compare keys and holders directly with Olt::address and the host
  // MAC.
  const json managed = umt_managed_olts(hellos);
  json out = json::object();
  for (const auto& [mac, hello] : hellos.items()) {
    if (!is_olt_hello(hello)) continue;
    auto it = managed.find(mac);
    out[canonical_mac(mac)] = it != managed.end() && it->is_string() ? canonical_mac(it->get<std::string>()) : "";
  }
  return out;
}

}  // namespace

json OrvikApiDefaultLogDestinations() {
  return json{{"WURO", {{"Console", "INFO"}, {"File", "INFO"}, {"Syslog", "INFO"}}},
              {"OLT", {{"Console", "DEBUG"}, {"File", "DEBUG"}, {"Syslog", "DEBUG"}}}};
}

namespace {

// OLTs adopted through the API get this library's device objects unless
// the services or the process default name others, and the API this
// library's key exchange listener unless the services name another.
OrvikApiServices with_default_parts(OrvikApiServices s) {
  // The order of these two lines sets the precedence: the caller's parts, then the process
  // default, then a new WuroOltParts when that default is null too.
  if (!s.olt_services.parts) s.olt_services.parts = defaultOltParts();
  if (!s.olt_services.parts) s.olt_services.parts = std::make_shared<WuroOltParts>();
  if (!s.make_key_listener) s.make_key_listener = make_key_exchange_listener;
  return s;
}

}  // namespace

// services_ is declared before the other members, so its defaults are filled in before the body
// runs. The body reads the member options, since options_ may have been moved from. The steps
// below depend on their order: loggers before the first message, namespace before the interface,
// interface before the receive threads, and those before the threads that use them.
OrvikApi::OrvikApi(std::shared_ptr<const Options> options_, OrvikApiServices services)
    : services_(with_default_parts(std::move(services))),
      options(options_ ? std::move(options_) : std::make_shared<const Options>()),
      logDestinations(OrvikApiDefaultLogDestinations()) {
  orvik_logger_init(options->logFileOptions);
  olt_logger_init(options->logFileOptions);
  // A null table returns early from the call and leaves logDestinations at the defaults set above.
  setLogDestinations(options->logDestinations);
  const json& lfo = options->logFileOptions;
  // contains is tested before the index because operator[] on a const JSON object must not be used
  // with a missing key. A Timestamp that is absent or not a boolean counts as true.
  if (lfo.is_object() && lfo.contains("Timestamp") && lfo["Timestamp"].is_boolean())
    use_console_timestamp = lfo["Timestamp"].get<bool>();
  else
    use_console_timestamp = true;
  // Must precede the opening of the interface and the link-state poll, as an interface name is
  // resolved within a network namespace.
  setNetworkNamespace(options->interfaceNamespace);

  mgmt_interface = services_.open_interface ? services_.open_interface(options->interface)
                                            : std::make_shared<const MgmtInterface>(options->interface);
  interface = mgmt_interface ? mgmt_interface->getName() : options->interface;
  interface_addr = mgmt_interface ? mgmt_interface->getMacAddress() : "";
  // An empty MAC address is the sign that the interface is missing, and it also covers an
  // open_interface that returned null.
  if (interface_addr.empty()) {
    CRITICAL("Interface {} does not exist", interface);
    // A controller without its management interface cannot work: the exit
    // status says so to whatever supervises the process.
    if (services_.exit)
      services_.exit(kExitNoInterface);
    else
      std::exit(kExitNoInterface);
    // Reached when the supplied exit function returns. No sniffers or threads exist then, which is
    // why cleanup and umtHellos test their pointers for null.
    return;
  }
  const auto up = [this] {
    return services_.interface_up ? services_.interface_up(interface) : isIfStateUp(interface);
  };
  // Blocks the constructor for as long as the link stays down, with no upper limit. The wait uses
  // the supplied clock, so a test clock has to advance for the loop to go on.
  while (!up()) {
    WARNING("Interface {} is down", interface);
    clock().sleep_for(common::Clock::seconds(1));
  }
  {
    std::lock_guard g(list_m_);
    oltList.clear();
    umtNetworkId = std::string(DEFAULT_UMT_NETWORK_ID);
  }
  globalSniffers = std::make_shared<GlobalSniffers>(mgmt_interface, 0xA8C8, options->verbose ? 1 : 0,
                                                    std::make_shared<paxu::PaxuDecodeEncodeLookup>(),
                                                    services_.clock);

  // The callbacks capture this and go through the locking getters, so the listener sees later
  // changes to the OLT list and network id. It must be joined before this object's members go
  // away, which cleanup does.
  SolicitListener::Options so;
  so.sniffer = globalSniffers->get_discovery_sniffer();
  so.mgmt_interface = mgmt_interface;
  so.olt_macs = [this] { return getOltMacAddrs(); };
  so.network_id = [this] { return getUmtNetworkId(); };
  so.socket = globalSniffers->get_socket();
  so.clock = services_.clock;
  solicit_listener = std::make_unique<SolicitListener>(std::move(so));
  solicit_listener->start();
  olt_logger = std::make_unique<OltLogger>([this] { return getOlts(); }, services_.clock);
  olt_logger->start();
  INFO("Starting WURO Version: {} on Interface: {}  Address: {}", getVersion(), interface, interface_addr);
}

OrvikApi::~OrvikApi() { cleanup(); }

void OrvikApi::cleanup() {
  // Every thread is told first so that they wind down together, then each
  // is joined before the receive threads it reads from are freed.
  // The two EPON threads are taken out under their lock and stopped outside
  // it: a removal on the pump thread may be waiting for that lock.
  std::unique_ptr<ApiBackgroundThread> keys;
  std::shared_ptr<Coroner> watcher;
  {
    std::lock_guard g(threads_m_);
    keys = std::move(key_listener);
    watcher = std::move(coroner_);
  }
  if (solicit_listener) solicit_listener->finish();
  if (keys) keys->finish();
  if (watcher) watcher->finish();
  if (olt_logger) olt_logger->stop();
  if (solicit_listener) solicit_listener->stop();
  if (keys) keys->stop();
  if (watcher) watcher->stop();
  if (olt_logger) olt_logger->join();
  solicit_listener.reset();
  keys.reset();
  watcher.reset();
  olt_logger.reset();
  // Runs after the joins, so no background thread is still in a pass over a retired OLT, and
  // before the sniffers those OLTs read through are released. An OLT the application still holds
  // merely loses this reference.
  freeRetired(true);
  if (globalSniffers) globalSniffers->cleanup();
  globalSniffers.reset();
}

std::string OrvikApi::getVersion() { return wuro::getVersion(); }

std::shared_ptr<const Options> OrvikApi::get_options() const {
  return options ? options : std::make_shared<const Options>();
}

// ---- OLT list ----

std::shared_ptr<wuro::Olt> OrvikApi::Olt(const std::string& address_in, std::shared_ptr<const Options> olt_options,
                                         std::optional<std::vector<unsigned>> paxu_version, bool skip_umt_discovery,
                                         bool takeover_olt) {
  // Additions belong to the owner thread, which makes this a proper place to destroy OLTs that
  // other threads have removed.
  freeRetired(false);
  const std::string address = canonical_mac(address_in);
  // A repeated addition returns the existing object, and the options and version passed with it
  // have no effect. The address is already canonical here, so a difference in letter case does not
  // create a second OLT.
  if (auto known = getOltByAddress(address)) {
    INFO("OLT {} has already been added to the WURO", address);
    return known;
  }
  if (!is_valid_mac(address)) {
    ERROR("{} is not a valid MAC address", address_in);
    return nullptr;
  }
  std::shared_ptr<Coroner> watcher;
  {
    std::lock_guard g(threads_m_);
    watcher = coroner_;
  }
  // Inside this class the method Olt hides the type of the same name, hence the spelling
  // wuro::Olt. watcher is null until the first EPON OLT has been added; eponThreadCheck hands the
  // new watcher to that OLT afterwards.
  auto olt = std::make_shared<wuro::Olt>(address, olt_options ? olt_options : options, std::move(paxu_version),
                                         skip_umt_discovery, takeover_olt, globalSniffers, watcher, mgmt_interface,
                                         services_.olt_services);
  OltEvents::attach(olt);
  // The OLT enters oltList after adoption succeeds, so other threads never find a half-adopted one
  // there. On failure it is cleaned up and dropped.
  if (!olt->adopt_device()) {
    ERROR("Unable to add OLT {} to WURO", address);
    olt->cleanup(true);
    return nullptr;
  }
  {
    std::lock_guard g(list_m_);
    oltList.push_back(olt);
  }
  // Has to follow the push_back, because the check looks for EPON OLTs in the list.
  eponThreadCheck();
  // The API's own options decide this, not olt_options. A failed ONU discovery is logged, but the
  // OLT stays managed and is still returned.
  if (options->discoverOnus) getRegisteredOnus(*olt);
  return olt;
}

void OrvikApi::getRegisteredOnus(wuro::Olt& olt) {
  // The parts every Olt of this API refreshes with.
  const auto& parts = services_.olt_services.parts;
  if (!parts || !parts->discoverOnus(olt, true)) ERROR("OLT {}  Unable to discover ONUs", olt.address);
}

std::shared_ptr<wuro::Olt> OrvikApi::getOltByAddress(const std::string& address) const {
  const std::string a = canonical_mac(address);
  std::lock_guard g(list_m_);
  for (const auto& o : oltList)
    if (o->address == a) return o;
  return nullptr;
}

bool OrvikApi::oltExists(const std::string& address) const { return getOltByAddress(address) != nullptr; }

// Returns a copy so that callers can loop without holding list_m_. The shared pointers keep each
// OLT alive through the loop even if another thread removes it meanwhile.
std::vector<std::shared_ptr<wuro::Olt>> OrvikApi::getOlts() const {
  std::lock_guard g(list_m_);
  return oltList;
}

std::vector<std::string> OrvikApi::getOltMacAddrs() const {
  std::vector<std::string> out;
  std::lock_guard g(list_m_);
  for (const auto& o : oltList) out.push_back(o->address);
  return out;
}

// Starts the key listener and the dying-gasp watcher once an EPON OLT is in the list; without one
// it does nothing. It never stops them, so they run on until cleanup even after the last EPON OLT
// is gone.
void OrvikApi::eponThreadCheck() {
  std::shared_ptr<wuro::Olt> first_epon;
  for (const auto& o : getOlts())
    if (o->mode() == PonMode::EPON) {
      first_epon = o;
      break;
    }
  if (!first_epon) return;
  // The null tests and the starts share one hold of the lock, so an addition and a removal running
  // at the same time cannot start a thread twice. The list was read before this, so list_m_ is not
  // held while waiting here.
  std::lock_guard threads(threads_m_);
  if (!key_listener && services_.make_key_listener) {
    key_listener = services_.make_key_listener(*this, mgmt_interface);
    if (key_listener) key_listener->start();
  }
  if (!coroner_) {
    Coroner::Options co;
    co.mgmt_interface = mgmt_interface;
    co.verbose = options->verbose ? 1 : 0;
    // Only gasps from links of the EPON OLTs this controller manages count.
    co.known_link = [this](const std::string& mac) {
      for (const auto& o : getOlts())
        if (o->mode() == PonMode::EPON && o->hasEponLink(mac)) return true;
      return false;
    };
    // Real time: its frame wait is a receive poll, and a stop does not wake
    // a wait on a test clock.
    coroner_ = std::make_shared<Coroner>(std::move(co));
    coroner_->start();
    first_epon->setCoroner(coroner_);
  }
}

// The ONUs go first, over the copy that getOnus returns. The decision on who removes the OLT is
// then made under list_m_, and the clean-up runs after that lock is released.
void OrvikApi::removeOlt(const std::shared_ptr<wuro::Olt>& olt, bool update) {
  for (const auto& onu : olt->getOnus()) olt->removeOnu(onu, update);
  bool listed = false;
  {
    std::lock_guard g(list_m_);
    // Another thread is removing it already.
    if (std::find(retired_.begin(), retired_.end(), olt) != retired_.end()) return;
    auto it = std::find(oltList.begin(), oltList.end(), olt);
    if (it != oltList.end()) {
      oltList.erase(it);
      listed = true;
    }
    // An OLT that is not listed is turned away unless it is marked gone. One that passes is put in
    // retired_ under the same lock, so a second caller finds it there and leaves.
    if (!listed && !olt->getIsGone()) return;
    retired_.push_back(olt);
  }
  {
    // Out of the list first, then no log pass may touch its transport
    // while it is cleaned up. On the pump thread the hold is empty.
    std::unique_lock<std::mutex> hold;
    if (olt_logger) hold = olt_logger->hold();
    olt->cleanup(update);
  }
  if (listed) eponThreadCheck();
}

// A use count of 1 means retired_ holds the last reference, and no getter hands out entries of
// retired_. Such OLTs are moved to a local vector so that their destructors run without list_m_,
// which is not recursive. With all set, entries that others still hold are released as well.
void OrvikApi::freeRetired(bool all) {
  std::vector<std::shared_ptr<wuro::Olt>> freed;
  {
    std::lock_guard g(list_m_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (all || it->use_count() == 1) {
        freed.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, outside the list lock.
}

void OrvikApi::delete_device(const std::shared_ptr<Device>& device, bool update) {
  if (!device) throw InvalidDeviceArgument("delete_device: the device argument must not be null");
  // An OLT is tried first, then an ONU. An ONU that no managed OLT holds, or a device of another
  // kind, is left alone without a message.
  if (auto olt = std::dynamic_pointer_cast<wuro::Olt>(device)) {
    removeOlt(olt, update);
    return;
  }
  auto onu = std::dynamic_pointer_cast<OltOnu>(device);
  if (!onu) return;
  if (auto olt = oltHolding(onu)) olt->removeOnu(onu, update);
}

std::shared_ptr<wuro::Olt> OrvikApi::oltHolding(const std::shared_ptr<OltOnu>& onu) const {
  for (const auto& olt : getOlts()) {
    const auto onus = olt->getOnus();
    // Compares object identity, not the ONU's id, so a second object for the same ONU does not
    // match.
    if (std::find(onus.begin(), onus.end(), onu) != onus.end()) return olt;
  }
  return nullptr;
}

bool OrvikApi::reboot_device(const std::shared_ptr<Device>& device, bool noDelay) {
  if (!device) throw InvalidDeviceArgument("reboot_device: the device argument must not be null");
  auto olt = std::dynamic_pointer_cast<wuro::Olt>(device);
  if (!olt) {
    auto onu = std::dynamic_pointer_cast<OltOnu>(device);
    if (!onu) {
      ERROR("Unable to reboot device {} - neither an OLT nor an ONU", device->address);
      return false;
    }
    if (!onu->reset(noDelay)) return false;
    // The ONU registers again after its reset and is rebuilt by the next
    // ONU discovery.
    if (auto holder = oltHolding(onu)) holder->removeOnu(onu, true);
    return true;
  }
  // A failed reset returns before any refresh, and the OLT stays in the list either way. The
  // refresh is given 45 seconds when chkFwVersion("R2.2.0") holds and 20 otherwise, and its result
  // becomes the return value.
  if (!olt->reset()) return false;
  INFO("OLT {}  Re-establishing communication", olt->address);
  const bool ok = olt->refresh(std::chrono::seconds(olt->chkFwVersion("R2.2.0") ? 45 : 20));
  if (!ok) ERROR("OLT {}  Unable to refresh latest information", olt->address);
  return ok;
}

bool OrvikApi::disable_device(const std::shared_ptr<Device>& device) {
  if (!device) throw InvalidDeviceArgument("disable_device: the device argument must not be null");
  if (!device->isOlt) {
    ERROR("Unable to disable non-OLT device");
    return false;
  }
  return device->disable();
}

bool OrvikApi::reenable_device(const std::shared_ptr<Device>& device) {
  if (!device) throw InvalidDeviceArgument("reenable_device: the device argument must not be null");
  if (!device->isOlt) {
    ERROR("Unable to re-enable non-OLT device");
    return false;
  }
  return device->enable(std::nullopt);
}

// ---- ONUs ----

bool OrvikApi::onuExists(const std::optional<std::string>&, const std::optional<std::string>& onu_id) const {
  return onu_id && getOnuById(*onu_id) != nullptr;
}

std::shared_ptr<OltOnu> OrvikApi::getOnuById(const std::string& onu_id) const {
  if (onu_id.empty()) return nullptr;
  for (const auto& olt : getOlts())
    for (const auto& onu : olt->getOnus())
      if (onu && onu->matchesOnuId(onu_id)) return onu;
  return nullptr;
}

// ---- UMT discovery ----

json OrvikApi::umtHellos(const std::optional<std::string>& iface, common::Clock::duration timeout,
                         std::string* host) {
  // Set before the early return below, so the caller has a host MAC to compare with even when no
  // Hellos can be collected.
  if (host) *host = canonical_mac(interface_addr);
  if (!globalSniffers) return json::object();
  UmtDiscoveryParams p;
  p.collect_time = timeout;
  p.sniffer = globalSniffers->get_discovery_sniffer().get();
  p.network_id = getUmtNetworkId();
  p.clock = services_.clock;
  if (iface) {
    // Its own interface and, with no socket given, its own transmit socket.
    MgmtInterface other(*iface);
    if (host) *host = canonical_mac(other.getMacAddress());
    return performUmtDiscovery(&other, p);
  }
  p.socket = globalSniffers->get_socket();
  return performUmtDiscovery(mgmt_interface.get(), p);
}

std::vector<std::vector<std::string>> OrvikApi::discoverOlts(const std::optional<std::string>& iface,
                                                             common::Clock::duration timeout) {
  INFO("Starting OLT Discovery using UMT for {} seconds...", common::Clock::in_seconds(timeout));
  const std::string name = iface ? *iface : interface;
  std::string host;
  const json holders = olt_holders(umtHellos(iface, timeout, &host));
  std::vector<std::vector<std::string>> out;
  for (const auto& [olt, holder] : holders.items())
    if (holder == "" || holder == host) out.push_back({olt, name, ""});
  return out;
}

std::vector<std::shared_ptr<wuro::Olt>> OrvikApi::discoverAndProvisionOlts(std::shared_ptr<const Options> opts,
                                                                           const std::optional<std::string>& iface,
                                                                           common::Clock::duration timeout) {
  INFO("Starting OLT Discovery using UMT for {} seconds...", common::Clock::in_seconds(timeout));
  // The interface comes from the argument, else from opts, else it is the API's own. Naming the
  // API's own interface clears the choice, so umtHellos uses the shared interface and socket.
  // Passing opts therefore selects an interface as well as settings.
  std::optional<std::string> use_iface = iface;
  if (!use_iface && opts) use_iface = opts->interface;
  if (use_iface && *use_iface == interface) use_iface.reset();
  auto copy = std::make_shared<const Options>(opts ? *opts : *options);

  // left starts as the managed OLTs and loses each one that answers as free or held by this host;
  // what remains at the end is gone. With A and B managed and Hellos from A and C, both free, A
  // stays, C is added and B is removed. No Hellos at all means every OLT in this snapshot is
  // removed.
  std::vector<std::shared_ptr<wuro::Olt>> left = getOlts();
  std::vector<std::shared_ptr<wuro::Olt>> added;
  std::string host;
  const json holders = olt_holders(umtHellos(use_iface, timeout, &host));
  for (const auto& [olt_mac, holder] : holders.items()) {
    // Skipped before the search in left, so a managed OLT that another host has taken over stays
    // in left and is removed below.
    if (holder != "" && holder != host) continue;
    // A named copy: clang 14 cannot capture a structured binding.
    auto it = std::find_if(left.begin(), left.end(), [&mac = olt_mac](const auto& o) { return o->address == mac; });
    if (it != left.end()) {
      left.erase(it);
      continue;
    }
    // Catches an OLT that was listed after the snapshot; calling Olt for it would return the known
    // object and report it as newly added.
    if (oltExists(olt_mac)) continue;
    // One OLT without a transport must not stop the others being added, nor
    // the lost ones being dropped below.
    try {
      if (auto olt = Olt(olt_mac, copy, std::nullopt, true)) added.push_back(olt);
    } catch (const OltConnectionError& e) {
      ERROR("Unable to add OLT {} to WURO - {}", olt_mac, e.what());
    }
  }
  for (const auto& gone : left) {
    // The mark must be set before the removal, because removeOlt turns away an OLT that is neither
    // listed nor gone.
    gone->setIsGone(true);
    removeOlt(gone, true);
  }
  return added;
}

json OrvikApi::discoverOltsViaUmt(const std::optional<std::string>& iface, common::Clock::duration timeout) {
  INFO("Starting OLT Discovery using UMT for {} seconds...", common::Clock::in_seconds(timeout));
  json holders = olt_holders(umtHellos(iface, timeout));
  // Free OLTs are reported with null in place of the "" used internally. Writing through holder
  // changes the table in place.
  for (auto& [olt, holder] : holders.items())
    if (holder == "") holder = nullptr;
  return holders;
}

json OrvikApi::getUmtTopology(const std::optional<std::string>& iface, common::Clock::duration timeout) {
  DEBUG("Discovering UMT Topology for {} seconds...", common::Clock::in_seconds(timeout));
  std::string host;
  const json hellos = umtHellos(iface, timeout, &host);
  json out = json::object();
  for (const auto& [mac, hello] : hellos.items()) {
    const std::string m = canonical_mac(mac);
    // With an explicit interface, host is that interface's MAC, so the API's own address needs a
    // test of its own to keep both out of the result.
    if (m != host && m != canonical_mac(interface_addr)) out[m] = hello;
  }
  return out;
}

json OrvikApi::getUmtMEs(const std::optional<std::string>& iface, common::Clock::duration timeout) {
  INFO("Getting UMT Peer information for {} seconds...", common::Clock::in_seconds(timeout));
  return umt_topology(umtHellos(iface, timeout));
}

// ---- events ----

void OrvikApi::processEvents() {
  // An OLT with no events object attached is passed over.
  for (const auto& o : getOlts())
    if (auto ev = OltEvents::of(*o)) ev->processEvents();
}

// Stops at the first OLT that fails, and those handled before it keep their new setting. With no
// managed OLTs the result is true.
bool OrvikApi::enableLogEvents(bool enable, const OltLogCallback& callback) {
  bool result = true;
  for (const auto& o : getOlts()) {
    auto ev = OltEvents::of(*o);
    result = ev && ev->enableLogEvents(enable, callback);
    if (!result) {
      ERROR("OLT {}  Unable to enable Log Events", o->address);
      break;
    }
  }
  return result;
}

// ---- settings ----

std::string OrvikApi::getUmtNetworkId() const {
  std::lock_guard g(list_m_);
  return umtNetworkId;
}

bool OrvikApi::setUmtNetworkId(const std::string& id) {
  // The length counts bytes: 16 are accepted, while 17 or an empty id are refused and leave the
  // old value in place.
  if (id.empty() || id.size() > MAX_UMT_NETWORK_ID_LENGTH) {
    ERROR("Invalid UMT Network ID {} - must be less than 17 characters", id);
    return false;
  }
  std::lock_guard g(list_m_);
  umtNetworkId = id;
  return true;
}

bool OrvikApi::setLogLevel(const std::string& level) {
  if (!orvik_logger_args_to_log_level(level)) {
    ERROR("Unknown logging level '{} ' passed to setLogLevel()", level);
    return false;
  }
  // Works on the stored table through a reference, so getLogDestinations shows the change. With
  // Console at INFO and File at DISABLE, the level DEBUG changes Console and leaves File disabled.
  json& wuro = logDestinations["WURO"];
  for (auto& [dest, value] : wuro.items())
    if (!is_disable(value)) value = upper_case(level);
  orvik_logger_set_levels(wuro);
  return true;
}

json OrvikApi::getLogDestinations() const { return logDestinations; }

// Takes two shapes: a table keyed by logger, or a flat one keyed by destination, which is read as
// the WURO part. {"Console": "DEBUG"} thus sets the WURO console level. When both shapes are
// mixed, the flat keys replace the "WURO" entry.
bool OrvikApi::setLogDestinations(const json& destinations) {
  if (!destinations.is_object()) return true;
  json wuro_part = destinations.contains("WURO") ? destinations["WURO"] : json(nullptr);
  const json olt_part = destinations.contains("OLT") ? destinations["OLT"] : json(nullptr);
  for (const char* d : kDestinations)
    if (destinations.contains(d)) {
      wuro_part = destinations;
      break;
    }
  // Pairs each logger's levels with its own level check and apply function, so one loop serves
  // both. levels refers to the locals above, so a Part must not outlive this call.
  struct Part {
    const char* logger;
    const json& levels;
    std::optional<int> (*known)(std::string_view);
    void (*apply)(const json&);
  };
  const Part parts[] = {{"WURO", wuro_part, &orvik_logger_args_to_log_level, &orvik_logger_set_levels},
                        {"OLT", olt_part, &olt_logger_args_to_log_level, &olt_logger_set_levels}};
  for (const auto& p : parts) {
    if (!p.levels.is_object()) continue;
    json& merged = logDestinations[p.logger];
    for (const auto& [dest, level] : p.levels.items()) {
      // Unknown destination names are skipped without a message, which also passes over the logger
      // keys when a mixed table is read as flat.
      if (!is_destination(dest)) continue;
      // The level is checked in upper case but stored as it was given. A rejected level leaves the
      // earlier one in force, and the loop goes on with the next destination.
      const bool ok = is_disable(level) || (level.is_string() && p.known(upper_case(level.get<std::string>())));
      if (!ok) {
        const std::string shown = level.is_string() ? level.get<std::string>() : level.dump();
        if (std::string_view(p.logger) == "WURO")
          WARNING("Ignoring unsupported WURO log level '{}' for destination '{}'", shown, dest);
        else
          WARNING("Ignoring unsupported OLT log level '{}' for destination '{}'", shown, dest);
        continue;
      }
      merged[dest] = level;
    }
    // Applies the whole merged table, so destinations the caller left out keep their earlier
    // levels.
    p.apply(merged);
  }
  return true;
}

bool OrvikApi::addConsoleLogTimestamp(bool add) {
  // The loggers are called when the setting changes; a request for the current state does nothing.
  if (add != use_console_timestamp) {
    orvik_logger_console_use_timestamp(add);
    olt_logger_console_use_timestamp(add);
    use_console_timestamp = add;
  }
  return true;
}

void OrvikApi::traceCalls(const json& classes, bool calc_time) {
  // A string gives one name and an array gives its string members, with others dropped. An empty
  // string, null or any other type leaves the list empty.
  std::vector<std::string> names;
  if (classes.is_string()) {
    if (!classes.get<std::string>().empty()) names.push_back(classes.get<std::string>());
  } else if (classes.is_array()) {
    for (const auto& c : classes)
      if (c.is_string()) names.push_back(c.get<std::string>());
  }
  enable_trace(names, calc_time);
}

}  // namespace wuro
