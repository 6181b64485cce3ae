/*
 * Holds the state of one OLT and hands out the transports used to talk to it. A transport is made
 * on first use, from an injected maker or the shared sniffers, which count their users, so a use
 * that was taken has to be given back. Short pointer swaps run under m_; lists and the socket are
 * behind my_lock_, whose tryLock() can fail, and create_m_ makes sure that one transport of a kind
 * is built at a time. cleanup() removes objects while the transport still works, and then drops
 * the transports, which the destructor also does without sending.
 */
#include "wuro/wuro3/olt.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "wuro/lib/omci/omci_messages.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/cross_connect.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/priority_map.h"
#include "wuro/wuro3/protocol_filter.h"
#include "wuro/wuro3/software_upgrade.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Guards default_parts, which the setter and the getter below may touch from different threads.
std::mutex default_parts_m;
// Shared: every Olt built without parts of its own uses this one.
std::shared_ptr<OltParts> default_parts;

// Maps a branch and leaf, by name, to the event that the OLT's sink receives.
struct EventRegistration {
  const char* branch;
  const char* leaf;
  OltEvent event;
};

// The leaf name alone is not unique: "Operational State" appears under PON Port, Timing and
// Cascading, so each row needs its branch too.
constexpr EventRegistration kEventRegistrations[] = {
    {"PON Link", "Registration Status", OltEvent::LinkRegistration},
    {"PON Port", "Operational State", OltEvent::PonPortState},
    {"Environment and Sensors", "Alert Flags", OltEvent::EnvironmentAlerts},
    {"Device", "Hardware Failure", OltEvent::HardwareFailure},
    {"Protection Switching", "Alarm Inactivity", OltEvent::PonInactivity},
    {"Protection Switching", "Mode", OltEvent::ProtectionMode},
    {"Device", "Stat Near Full", OltEvent::StatNearFull},
    {"Device", "Warranty Seal", OltEvent::WarrantySeal},
    {"Timing", "Operational State", OltEvent::TimingState},
    {"Cascading", "Operational State", OltEvent::CascadingState},
};

}  // namespace

json WURO_COOKIE() { return json{{"key", WURO_COOKIE_KEY}, {"value", WURO_COOKIE_VALUE}}; }

// Also changes what existing Olts without parts of their own use, because Olt::parts() looks the
// default up at each call.
void setDefaultOltParts(std::shared_ptr<OltParts> parts) {
  std::lock_guard g(default_parts_m);
  default_parts = std::move(parts);
}

// The returned pointer keeps the parts alive for the caller even if the default is replaced
// meanwhile. It is null until a default is set.
std::shared_ptr<OltParts> defaultOltParts() {
  std::lock_guard g(default_parts_m);
  return default_parts;
}

// Throws OltConnectionError when no message transport can be made, so a constructed Olt has had
// one from the start.
Olt::Olt(std::string_view address_, std::shared_ptr<const Options> options_,
         std::optional<std::vector<unsigned>> paxu_version, bool skip_umt_discovery_arg, bool takeover_olt_arg,
         std::shared_ptr<GlobalSniffers> global_sniffers_arg, std::shared_ptr<Coroner> coroner,
         std::shared_ptr<const MgmtInterface> mgmt_interface_, OltServices services)
    : Device(address_, std::move(options_), std::move(mgmt_interface_)),
      clock_(services.clock),
      discovery_(std::move(services.discovery)),
      parts_(std::move(services.parts)),
      onu_kinds_(std::move(services.onu_kinds)),
      make_paxu_(std::move(services.make_paxu)),
      global_sniffers_(std::move(global_sniffers_arg)),
      takeover_olt_(takeover_olt_arg),
      skip_umt_discovery_(skip_umt_discovery_arg),
      my_lock_(false, services.clock),
      keyTableLock_(false, services.clock),
      coroner_(std::move(coroner)) {
  isOlt = true;
  id = address;
  if (paxu_version) {
    // Versions are brought to three numbers: {2, 3} becomes {2, 3, 0} and {1, 2, 3, 4} is cut to
    // {1, 2, 3}. With fewer than two numbers the argument is ignored and the version stays unset.
    if (paxu_version->size() >= 2) {
      paxu_version->resize(3, 0);
      paxu_version_ = std::move(paxu_version);
    } else {
      WARNING("OLT {}  Unrecognized PAXU Version: [{}] passed to Olt constructor - ignoring", address,
              fmt::join(*paxu_version, ", "));
    }
  }
  // Reads the members, as the constructor's own arguments have been moved from by now.
  if (!discovery_) discovery_ = makeSnifferOltDiscovery(global_sniffers_, mgmt_interface, options->verbose, clock_);
  if (!getOamTransport()) throw OltConnectionError("Unable to create OAM Message Transport for OLT " + address);
  // Built last, when the Olt it refers to already has its transport.
  upgrade_ = std::make_unique<SoftwareUpgrade>(*this, options->verbose);
}

Olt::~Olt() {
  // Nothing is sent here: only the transports' threads and the shared
  // sniffer uses are given back.
  upgrade_.reset();
  // Runs after the upgrade object is gone, because that object was built on this Olt. After a
  // complete cleanup() nothing is left here to drop.
  dropTransports();
}

// An Olt's own parts win over the shared default. The result is null when neither is set.
std::shared_ptr<OltParts> Olt::parts() const { return parts_ ? parts_ : defaultOltParts(); }

bool Olt::chkFwVersion(const std::string& release) const {
  return chkOltFwVersion(address, firmware_version(), release);
}

// Returns a copy made under the lock, so the fields belong together even if the inventory is
// updated right after.
OltInventory Olt::inventory() const {
  std::lock_guard g(inventory_m_);
  return olt_inv_;
}

std::string Olt::firmware_version() const {
  std::lock_guard g(inventory_m_);
  return olt_inv_.firmware_version;
}

// Null until setPorts() has stored a port, and again after clean-up.
std::shared_ptr<OltPonPort> Olt::ponPort() const {
  std::lock_guard g(m_);
  return ponPort_;
}

std::shared_ptr<NniPort> Olt::nniPort() const {
  std::lock_guard g(m_);
  return nniPort_;
}

void Olt::setPorts(std::shared_ptr<NniPort> nni, std::shared_ptr<OltPonPort> pon) {
  // Declared outside the locked block so that the last reference to an old port is released after
  // m_, and a port's destructor does not run under it.
  std::shared_ptr<NniPort> old_nni;
  std::shared_ptr<OltPonPort> old_pon;
  {
    std::lock_guard g(m_);
    old_nni = std::exchange(nniPort_, std::move(nni));
    old_pon = std::exchange(ponPort_, std::move(pon));
  }
  // The old ports are freed outside the lock.
}

// Null stands for two cases, a busy lock and no cascading object.
std::shared_ptr<OltCascading> Olt::cascading() const {
  if (!my_lock_.tryLock()) return nullptr;
  auto c = cascading_;
  my_lock_.unlock();
  return c;
}

// nullopt means that the lock was busy; an OLT without objects gives empty lists instead.
std::optional<OltObjectLists> Olt::objectLists() const {
  if (!my_lock_.tryLock()) return std::nullopt;
  OltObjectLists copy = lists_;
  my_lock_.unlock();
  return copy;
}

bool Olt::setObjectLists(OltObjectLists lists) {
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to set the OLT's object lists - lock busy", address);
    return false;
  }
  // After the swap the parameter holds the previous lists, which are destroyed on return, once the
  // lock is free.
  std::swap(lists_, lists);
  my_lock_.unlock();
  return true;
}

std::vector<std::string> Olt::undiscAddrList() const {
  std::vector<std::string> copy;
  // With a busy lock the copy stays empty, so an empty result does not prove that there are no
  // addresses.
  if (my_lock_.tryLock()) {
    copy = undiscAddrList_;
    my_lock_.unlock();
  }
  return copy;
}

json Olt::keyTable() const {
  json copy = json::object();
  if (keyTableLock_.tryLock()) {
    copy = keyTable_;
    keyTableLock_.unlock();
  }
  return copy;
}

// Adds the entry or replaces the one already stored for this link_mac. False means that the lock
// was busy and nothing changed.
bool Olt::setKeyTableEntry(const std::string& link_mac, json entry) {
  if (!keyTableLock_.tryLock()) return false;
  keyTable_[link_mac] = std::move(entry);
  keyTableLock_.unlock();
  return true;
}

std::optional<std::vector<unsigned>> Olt::getPaxuVersion() const {
  std::lock_guard g(m_);
  return paxu_version_;
}

std::string Olt::responseName(const std::vector<int>& codes) {
  // With no codes at all, 0 is looked up. If each code is a success, the first one gives the name.
  int failed = codes.empty() ? 0 : codes.front();
  for (int c : codes) {
    // The first code other than success decides: for success, A, B the name is that of A.
    if (c != paxu::kRcNoError) {
      failed = c;
      break;
    }
  }
  auto name = paxu::PaxuVariableResponseEnum.find(static_cast<std::uint32_t>(failed));
  // A code without a name is shown in hex, so 10 would read 0x0A.
  return name ? std::string(*name) : fmt::format("0x{:02X}", failed);
}

// --- transports ---

std::shared_ptr<paxu::Wuro_Paxu_Messages> Olt::getOamTransport() {
  // Held for the whole creation, so a second caller waits and then finds the transport of the
  // first. m_ is taken only briefly inside, which keeps the plain getters from waiting for a
  // transport to be built.
  std::lock_guard create(create_m_);
  {
    std::lock_guard g(m_);
    if (paxu_obj_) return paxu_obj_;
  }
  // After clean-up a late caller gets null instead of starting a transport with new threads.
  if (cleaned_up_) {
    ERROR("OLT {}  Unable to create OAM Message Transport", address);
    return nullptr;
  }
  std::shared_ptr<paxu::Wuro_Paxu_Messages> m;
  bool from_sniffers = false;
  // An injected maker takes precedence over the sniffers. from_sniffers then stays false, so that
  // dropTransports() does not give back a use that was not taken.
  if (make_paxu_) {
    m = make_paxu_(address);
  } else if (global_sniffers_) {
    // This takes my_lock_ while create_m_ is held, so code that holds my_lock_ must not ask for a
    // transport.
    auto socket = getTransportSocket();
    auto sniffer = global_sniffers_->get_paxu_sniffer(options->allowDataStream);
    if (socket && sniffer) {
      paxu::WuroPaxuMessagesOptions o;
      o.interface = mgmt_interface->getName();
      o.olt_mac = address;
      o.verbose = options->verbose ? 1 : 0;
      o.global_sniffer = sniffer;
      o.socket = socket;
      o.mgmt_interface = mgmt_interface;
      o.ensure_min = options->ensureMin;
      o.codec_source =
          std::dynamic_pointer_cast<const paxu::PaxuDecodeEncodeLookup>(global_sniffers_->get_paxu_decode_encode_lookup());
      o.clock = clock_;
      m = std::make_shared<paxu::Wuro_Paxu_Messages>(std::move(o));
      from_sniffers = true;
    } else {
      // The count was taken even without a thread to use.
      global_sniffers_->drop_paxu_sniffer();
    }
  }
  // Reached with null when the maker returned nothing, there are no sniffers, or the socket or
  // sniffer was missing.
  if (!m) {
    ERROR("OLT {}  Unable to create OAM Message Transport", address);
    return nullptr;
  }
  // The handlers are in place before the transport is stored, so other callers do not get one that
  // lacks them.
  registerEventHandlers(*m);
  std::lock_guard g(m_);
  // The pointer and its origin are set under one lock, because dropTransports() reads both to
  // decide whether a sniffer use has to go back.
  paxu_obj_ = m;
  paxu_from_sniffers_ = from_sniffers;
  return m;
}

// The callbacks hold a plain this, so the transport has to be finished before the Olt is
// destroyed; dropTransports() in the destructor sees to that.
void Olt::registerEventHandlers(paxu::Wuro_Paxu_Messages& m) {
  for (const auto& r : kEventRegistrations) {
    const OltEvent event = r.event;
    m.response().register_event_cb(r.branch, r.leaf,
                                   [this, event](const paxu::PaxuEntry& entry, const std::vector<paxu::PaxuEntry>& all) {
                                     // The sink is looked up for each event, so it may be set or
                                     // replaced after registration, and without one the event is
                                     // dropped. The local pointer keeps the sink alive during the
                                     // call, which runs without m_.
                                     if (auto sink = getEventSink()) sink->handleEvent(event, entry, all);
                                   });
  }
}

std::shared_ptr<TransmitSocket> Olt::getTransportSocket() {
  std::shared_ptr<TransmitSocket> s;
  if (my_lock_.tryLock()) {
    // The socket is fetched once and then shared by both transports until dropTransports() lets it
    // go.
    if (!socket_ && global_sniffers_) socket_ = global_sniffers_->get_socket();
    s = socket_;
    my_lock_.unlock();
  }
  // Covers a busy lock as well as a missing socket.
  if (!s) ERROR("OLT {}  Unable to get Transport Socket", address);
  return s;
}

std::shared_ptr<omci::Wuro_Omci_Messages> Olt::getOmciTransport() {
  std::shared_ptr<omci::Wuro_Omci_Messages> t;
  // OMCI exists on GPON only. In another mode the block is skipped, and the caller gets the error
  // and null.
  if (mode() == PonMode::GPON) {
    std::lock_guard create(create_m_);
    {
      std::lock_guard g(m_);
      t = omci_obj_;
    }
    // As with the OAM transport, none is created after clean-up.
    if (!t && global_sniffers_ && !cleaned_up_) {
      auto socket = getTransportSocket();
      auto sniffer = global_sniffers_->get_omci_sniffer();
      if (socket && sniffer) {
        omci::Wuro_Omci_Messages::Params p;
        p.mgmt = mgmt_interface;
        p.olt_mac = address;
        p.verbose = options->verbose ? 1 : 0;
        p.shared_sniffer = sniffer;
        p.socket = socket;
        p.clock = clock_;
        t = std::make_shared<omci::Wuro_Omci_Messages>(std::move(p));
        // m_ is taken just to store the finished object; create_m_ already keeps a second creator
        // out.
        std::lock_guard g(m_);
        omci_obj_ = t;
      } else {
        // Asking for the sniffer counted a use even if it returned null, so the failed attempt
        // gives it back.
        global_sniffers_->drop_omci_sniffer();
      }
    }
  }
  if (!t) ERROR("OLT {}  Unable to create OMCI Message Transport", address);
  return t;
}

std::shared_ptr<Global_Dpoe_Sniffer_Thread> Olt::getDpoeMsgListener() {
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> s;
  // The EPON counterpart to OMCI. Here my_lock_, held across the check and the fetch, is what
  // prevents a second listener use.
  if (mode() == PonMode::EPON && my_lock_.tryLock()) {
    if (!dpoe_oam_sniffer_ && global_sniffers_ && !cleaned_up_) {
      dpoe_oam_sniffer_ = global_sniffers_->get_dpoe_oam_sniffer();
      // A null listener was still counted as a use, so it is returned at once.
      if (!dpoe_oam_sniffer_) global_sniffers_->drop_dpoe_oam_sniffer();
    }
    s = dpoe_oam_sniffer_;
    my_lock_.unlock();
  }
  if (!s) ERROR("OLT {}  Unable to get DPoE OAM Message Transport", address);
  return s;
}

std::shared_ptr<GlobalSniffers> Olt::getOnuEventService() {
  if (!my_lock_.tryLock()) return nullptr;
  auto s = global_sniffers_;
  my_lock_.unlock();
  return s;
}

// Does not create a transport just to ask for numbers: without one the result is an empty object.
json Olt::getPaxuStats(bool clear_on_read) {
  std::shared_ptr<paxu::Wuro_Paxu_Messages> m;
  {
    std::lock_guard g(m_);
    m = paxu_obj_;
  }
  if (!m) return json::object();
  // The copy is made before the clearing, so the caller still receives the counts that are about
  // to be reset.
  json stats = m->get_paxu_msg_stats();
  if (clear_on_read) m->clear_paxu_msg_stats();
  return stats;
}

void Olt::forgetOmciTransport() {
  std::shared_ptr<omci::Wuro_Omci_Messages> t;
  {
    std::lock_guard g(m_);
    // Swapping the pointer out under the lock means that of two callers only one gets it, and the
    // sniffer use is given back once.
    t.swap(omci_obj_);
  }
  if (!t) return;
  // A transport with a receive thread of its own joins it here, before the
  // shared sniffer use is given back.
  t->finish();
  // No origin flag is needed as for the OAM transport, since OMCI transports are built here from
  // the shared sniffers only.
  if (global_sniffers_) global_sniffers_->drop_omci_sniffer();
}

void Olt::forgetDpoeListener() {
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> s;
  if (my_lock_.tryLock()) {
    s.swap(dpoe_oam_sniffer_);
    my_lock_.unlock();
  } else {
    ERROR("OLT {}  Unable to release DPoE OAM Message Transport", address);
    // The listener and its use stay in place when the lock is busy, so the call can be repeated.
    return;
  }
  // The use is given back after my_lock_ is released, and only if there was a listener.
  if (s && global_sniffers_) global_sniffers_->drop_dpoe_oam_sniffer();
}

// Can be called twice, as cleanup() and the destructor do: each pointer is swapped out, so the
// second call finds null and gives nothing back again.
void Olt::dropTransports() {
  std::shared_ptr<paxu::Wuro_Paxu_Messages> m;
  bool from_sniffers = false;
  {
    std::lock_guard g(m_);
    m.swap(paxu_obj_);
    from_sniffers = paxu_from_sniffers_;
    // Reset along with the pointer, so the flag does not describe a transport that is gone.
    paxu_from_sniffers_ = false;
  }
  if (m) {
    // The transport's own threads end before the shared sniffer may go.
    m->finish();
    if (from_sniffers && global_sniffers_) global_sniffers_->drop_paxu_sniffer();
  }
  // Swaps, finishes and returns the use by itself, and does nothing if no OMCI transport was made.
  forgetOmciTransport();
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> dpoe;
  // Clean-up is the last user: wait the lock's full time rather than leak the use.
  if (my_lock_.tryLock()) {
    dpoe.swap(dpoe_oam_sniffer_);
    // The socket goes last, after the transports that were sending through it have finished.
    socket_.reset();
    my_lock_.unlock();
  } else {
    ERROR("OLT {}  Unable to release DPoE OAM Message Transport", address);
  }
  if (dpoe && global_sniffers_) global_sniffers_->drop_dpoe_oam_sniffer();
}

// --- other objects ---

SoftwareUpgrade* Olt::getSoftwareUpgrade() {
  if (!upgrade_) {
    upgrade_ = std::make_unique<SoftwareUpgrade>(*this, options->verbose);
    const OltInventory inv = inventory();
    INFO("OLT {}  ({}) Software Upgrade object has been re-created - {}", address, inv.model, inv.firmware_version);
  }
  // The Olt keeps ownership, so the pointer must not be used after the Olt is gone.
  return upgrade_.get();
}

void Olt::setCoroner(std::shared_ptr<Coroner> c) {
  std::lock_guard g(m_);
  coroner_ = std::move(c);
}

std::shared_ptr<Coroner> Olt::getCoroner() const {
  std::lock_guard g(m_);
  return coroner_;
}

void Olt::setEventSink(std::shared_ptr<OltEventSink> sink) {
  std::lock_guard g(m_);
  event_sink_ = std::move(sink);
}

// Returns a shared copy, so a sink replaced in the meantime lives on until its current user is
// done.
std::shared_ptr<OltEventSink> Olt::getEventSink() const {
  std::lock_guard g(m_);
  return event_sink_;
}

// --- ONUs ---

std::vector<std::shared_ptr<OltOnu>> Olt::getOnus() {
  std::vector<std::shared_ptr<OltOnu>> copy;
  // With a busy lock the list comes back empty. Otherwise the copied pointers keep the ONUs alive
  // while the caller walks them without the lock.
  if (my_lock_.tryLock()) {
    copy = onuList_;
    my_lock_.unlock();
  }
  return copy;
}

// Null is refused. An ONU that is already listed counts as success and is not added again.
bool Olt::addOnu(std::shared_ptr<OltOnu> onu) {
  if (!onu) return false;
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to add ONU - list is busy", address);
    return false;
  }
  bool listed = false;
  // Compares pointers, not addresses of ONUs, so two objects for the same ONU would both be
  // listed.
  for (const auto& o : onuList_) listed = listed || o == onu;
  if (!listed) onuList_.push_back(std::move(onu));
  my_lock_.unlock();
  return true;
}

// --- info ---

json Olt::getInfo() {
  json info = json::object();
  // An unset value becomes JSON null, so its key is present in the result either way.
  auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  std::size_t onus = 0, link_count = 0;
  // If the lock is busy both counts stay 0 and the rest of the information is still returned.
  if (my_lock_.tryLock()) {
    onus = onuList_.size();
    link_count = links.size();
    my_lock_.unlock();
  }
  // One snapshot serves all inventory fields below, so they cannot mix two states of the
  // inventory.
  const OltInventory inv = inventory();
  const auto pon = ponPort();
  info["Id"] = id;
  info["Address"] = address;
  info["Mode"] = pon_mode_text(inv.mode);
  info["Model"] = inv.model;
  info["Model Number"] = opt(inv.model_number);
  info["System Model Number"] = opt(inv.system_model_number);
  info["Vendor"] = inv.vendor;
  info["Manufacturer"] = inv.manufacturer;
  info["Boot Version"] = inv.boot_version;
  info["Boot CRC"] = inv.boot_crc;
  info["FW Version"] = inv.firmware_version;
  info["FW CRC"] = inv.firmware_crc;
  info["SW Version"] = inv.software_version;
  info["HW Version"] = inv.hardware_version;
  info["Vendor HW Version"] = opt(inv.vend_hw_version);
  info["Serial Num"] = inv.serial_number;
  info["Manu Serial Num"] = opt(inv.manu_serial_number);
  info["Production Code"] = opt(inv.production_code);
  info["Max Bidir Links"] = inv.max_bi_links;
  info["Max DS Links"] = inv.max_ds_links;
  info["# of Links"] = link_count;
  info["# of ONUs"] = onus;
  // The FEC keys are missing without a PON port, and the upstream one appears on EPON only.
  if (pon) {
    info["DS FEC"] = pon->cachedValue("dsFec");
    if (inv.mode == PonMode::EPON) info["US FEC"] = pon->cachedValue("usFec");
  }
  // Unlike the management VLAN fields below, an unknown version leaves its key out instead of
  // showing null.
  if (auto v = getPaxuVersion()) info["PAXU Version"] = *v;
  info["Mgmt TPID"] = inv.mgmtTpid ? json(*inv.mgmtTpid) : json(nullptr);
  info["Mgmt VLAN"] = inv.mgmtVlan ? json(*inv.mgmtVlan) : json(nullptr);
  return info;
}

std::string Olt::dumpText() {
  std::string out;
  const json info = getInfo();
  // The JSON type keeps insertion order, so the text lists the fields as getInfo() adds them.
  for (const auto& [key, value] : info.items()) {
    std::string shown;
    // The two VLAN fields are shown in hex: 33024 becomes 0x8100 and 100 becomes 0x0064. When
    // unset they are not integers and end up printed as null.
    if ((key == "Mgmt TPID" || key == "Mgmt VLAN") && value.is_number_integer())
      shown = fmt::format("0x{:04X}", value.get<long long>());
    else if (value.is_string())
      shown = value.get<std::string>();
    else
      shown = value.dump();
    // The label and its colon are padded to 21 columns. The longest, "System Model Number:", has
    // 20 characters and so keeps one space before its value.
    out += fmt::format("{:<21}{}\n", key + ":", shown);
  }
  return out;
}

void Olt::dump() { std::fputs(dumpText().c_str(), stdout); }

// --- clean-up ---

void Olt::cleanup(bool update_olt) {
  std::lock_guard turn(turn_m_);
  // Nothing is sent to an OLT that is gone, whatever the caller asked for.
  if (getIsGone()) update_olt = false;
  OltObjectLists lists;
  if (my_lock_.tryLock()) {
    // The lists are taken out in one step, so other callers see empty lists while the removals
    // run. With a busy lock the local lists stay empty and the rest of the clean-up goes on.
    std::swap(lists, lists_);
    my_lock_.unlock();
  } else {
    ERROR("OLT {}  Unable to clean up the OLT's object lists - lock busy", address);
  }
  // The removals may talk to the OLT: never under my_lock.
  for (auto& n : lists.networkList)
    if (!n->removeFromOlt(update_olt)) ERROR("OLT {}  Network cleanup failed", address);
  // A failed removal is logged and the loop continues, so one object cannot hold up the others.
  for (auto& x : lists.xConnectList)
    if (!x->removeFromOlt(update_olt)) ERROR("OLT {}  Cross Connect cleanup failed", address);
  // Flooding links are only taken off a reachable OLT; without an update they are just freed with
  // the lists.
  if (update_olt)
    for (auto& f : lists.floodingLinks)
      if (!f->removeFromOlt(true)) ERROR("OLT {}  Flooding Link cleanup failed", address);
  if (keyTableLock_.tryLock()) {
    // The key table is emptied whether or not the OLT is updated.
    keyTable_ = json::object();
    keyTableLock_.unlock();
  } else {
    ERROR("OLT {}  Unable to clear the key table - lock busy", address);
  }
  for (auto& p : lists.protocolFilterList)
    if (!p->removeFromOlt(update_olt)) ERROR("OLT {}  Protocol Filter cleanup failed", address);
  for (auto& p : lists.priorityMapList) p->removeFromOlt(update_olt);
  // Has to come before the transports are dropped, as releasing the OLT is part of the update sent
  // to it.
  if (update_olt) releaseOlt();
  // Set before the drop, so that a caller arriving in between cannot have a new transport made.
  cleaned_up_ = true;
  dropTransports();
  // The ports are let go after the transports; a caller that still holds one keeps it alive
  // through its own pointer.
  setPorts(nullptr, nullptr);
  std::shared_ptr<OltCascading> casc;
  if (my_lock_.tryLock()) {
    // The cascading object is swapped into a local and released on return, after my_lock_ is free.
    casc.swap(cascading_);
    my_lock_.unlock();
  }
}

}  // namespace wuro
