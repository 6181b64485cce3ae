/*
 * Models one GPON ONU as seen through its OLT, reaching it in two ways. OMCI messages to the ONU
 * go through an engine built on demand over the OLT's OMCI transport, while link attributes held
 * by the OLT are read and written through its OAM transport. Most attribute methods first call
 * access(), which collects the OLT, the transport and the management link id. Traffic settings are
 * passed on to the first data-carrying link. Registration ids and the equalization delay are
 * cached, and the setters change a cache only after the OLT has accepted the write.
 */
#include "wuro/wuro3/gpon/gpon_onu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>

#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/omci/omci_messages.h"
#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/lib/paxu/paxu_ec.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/paxu_handlers.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/tracecall.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr auto kOmciResponseTimeout = std::chrono::seconds(3);
// Two hex digits per byte, so setRegistrationId() takes full-length ids only.
constexpr std::size_t kRegIdHexDigits = 2 * MAX_REG_ID_LENGTH;
// getEqualizationDelayNoRetries() treats this code as an ordinary answer and logs nothing for it.
constexpr int kPaxuNotFound = 0xA5;  // "Not Found"

// Reads one to eight hex digits with an optional 0x prefix; anything else gives nullopt. For
// example "0x1A2b" loses its prefix and becomes 0x1a2b.
std::optional<std::uint32_t> parse_vssn(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s(*text);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  // Eight digits fill the 32 bits exactly; a ninth would push the top digit out in the shift
  // below.
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    // The cast matters: the ctype functions are undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                        : std::tolower(c) - 'a' + 10);
  }
  return v;
}

// Writes lowercase digits. setRegistrationId() relies on that when it compares its lowercased
// input with the cached text.
std::string to_hex(ByteView b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}

// Expects text already checked as hex with an even length. A lone last digit is dropped, and
// std::stoi throws on a pair that does not start with a number.
Bytes from_hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Folds a failed read and a non-integer answer into nullopt, so callers need a single test.
std::optional<int> as_int(const common::ReadResult& r) {
  if (!r.has_value() || !r.value().is_number_integer()) return std::nullopt;
  return r.value().get<int>();
}

// "ANY" goes to the OLT as the empty value and reads back empty: both name
// the same setting.
std::string expected_key(const std::string& v) { return v == "ANY" ? std::string() : v; }

// Starts the counter at a random id from 10 to SAFE_TRANS_ID - 10, both included, so ids do not
// begin at the same number for each new object.
int random_start() {
  std::random_device rd;
  return std::uniform_int_distribution<int>(10, SAFE_TRANS_ID - 10)(rd);
}

}  // namespace

// Cuts a value just before its first byte of 0x80 or above; a value of plain ASCII is cut at its
// first NUL instead. So the bytes 41 42 FF and the bytes 41 42 00 00 both give "AB".
std::string regIdPrintable(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i)
    if (static_cast<unsigned char>(value[i]) >= 0x80) return std::string(value.substr(0, i));
  return std::string(value.substr(0, value.find('\0')));
}

// What one attribute call needs. The shared pointers keep the OLT and its transport alive while
// the call runs; link stays 0 when the caller did not ask for one.
struct GponOnu::Access {
  std::shared_ptr<Olt> olt;
  std::shared_ptr<paxu::Wuro_Paxu_Messages> m;
  std::uint32_t link = 0;
};

GponOnu::GponOnu(std::string_view address, std::shared_ptr<const Options> opts, const std::shared_ptr<Olt>& o,
                 std::optional<std::uint32_t> link, std::optional<std::string> vendor,
                 std::optional<std::string> vssn_text, std::optional<int> onu_id, common::Clock* sleeper)
    : Onu(address, std::move(opts), o), linkId(link), onuId(onu_id), tx_id(random_start()), sleeper_(sleeper) {
  vendorId = vendor.value_or("");
  // Unreadable serial text becomes 0, which from here on stands for "no serial number".
  vssn = parse_vssn(vssn_text).value_or(0);
  // The serial needs both parts: vendor "ABCD" with number 1 gives "ABCD00000001". If either is
  // missing, osn stays unset and matchesOnuId() matches nothing.
  if (!vendorId.empty() && vssn != 0) osn = fmt::format("{}{:08x}", vendorId, vssn);
  log_ctxt = fmt::format("ONU {} ", osn.value_or("None"));
  // Both log prefixes must be built before the image, which receives the full one in its facts.
  full_log_ctxt = fmt::format("OLT {} {}", o ? o->address : std::string("None"), log_ctxt);
  // The image reaches the engine through this ONU, which owns it.
  omci_image = std::make_shared<GponOmciImage>([this] { return _getOmciCommon(); },
                                               GponOmciImage::Facts{vendorId, osn.value_or(""), full_log_ctxt});
  // Tries to build the engine early. The result is ignored because later users call the same
  // method and try again.
  _getOmciCommon();
}

GponOnu::~GponOnu() = default;

// An injected clock wins, then the OLT's, then the default one, so whoever supplies the clock
// controls the wait in reset().
common::Clock& GponOnu::sleeper() const {
  if (sleeper_) return *sleeper_;
  if (auto o = getOlt()) return o->clock();
  return common::default_clock();
}

// Two GPON ONUs must agree on address and serial. An ONU of another class has no serial to compare
// here, so the address alone decides.
bool GponOnu::sameOnu(const Onu& other) const {
  if (address != other.address) return false;
  auto g = dynamic_cast<const GponOnu*>(&other);
  return !g || g->osn == osn;
}

// Accepts the serial in either letter case or the registration id exactly as cached. An ONU
// without a serial is not matched by its registration id either.
bool GponOnu::matchesOnuId(const std::string& onu_id) const {
  if (!osn || onu_id.empty()) return false;
  // The serial in the library's form, also when given with a dash.
  std::string a = is_valid_osn(onu_id, false), b = *osn;
  // An empty result means the text is no valid serial, so the raw text is compared instead.
  if (a.empty()) a = onu_id;
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
  return a == b || (registrationId && !registrationId->empty() && onu_id == *registrationId);
}

bool GponOnu::sendMibReset() { return omci_image && omci_image->sendMibReset(); }

// ---- engine ----

omci::OmciCommon_1904_2* GponOnu::_getOmciCommon() {
  if (!olt_omci_transport || !olt_omci_transport->is_valid()) {
    // The engine holds a raw pointer to the transport, so it has to be shut down and freed before
    // the shared pointer is replaced.
    if (omci_common) omci_common->cleanup();
    omci_common.reset();
    DEBUG("{} Acquiring OLT Transport", full_log_ctxt);
    auto o = getOlt();
    olt_omci_transport = o ? o->getOmciTransport() : nullptr;
  }
  // Runs on the first call and after the reset above. A valid transport with a live engine skips
  // both blocks.
  if (!omci_common && olt_omci_transport) {
    DEBUG("{} Instantiating OMCI Common", full_log_ctxt);
    auto o = getOlt();
    // The engine calls back into this ONU for transaction ids and registration state, so it must
    // not outlive it. The narrowing to 16 bits loses nothing, as ids stay within 1 to 32767.
    omci_common = std::make_unique<omci::OmciCommon_1904_2>(
        olt_omci_transport.get(), vendorId, fmt::format("{:08x}", vssn),
        [this]() -> std::optional<std::uint16_t> { return static_cast<std::uint16_t>(getNextTransCorrelationId()); },
        options && options->verbose ? 1 : 0, o ? o->address : std::string(), [this] { return isRegistered(); },
        kOmciResponseTimeout, o ? &o->clock() : nullptr);
  }
  return omci_common.get();
}

json GponOnu::getOmciStats(bool clear_on_read) {
  // Reading statistics does not create an engine; without one the answer is an empty object.
  if (!omci_common) return json::object();
  json s = omci_common->get_omci_msg_stats();
  // Clearing comes after the copy, so the caller still receives the counts up to this point.
  if (clear_on_read) omci_common->clear_omci_msg_stats();
  return s;
}

// ---- transaction ids ----

int GponOnu::getNextTransCorrelationId() {
  // Atomic, not under `lock`: a busy lock must not hand two callers one id.
  int cur = tx_id.load(std::memory_order_relaxed);
  int next;
  do {
    // Wraps to 1 after MAX_TRANS_ID and never yields 0. When another thread wins the exchange, cur
    // is reloaded and the next id is worked out again from it.
    next = cur >= MAX_TRANS_ID || cur < 1 ? 1 : cur + 1;
  } while (!tx_id.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next;
}

int GponOnu::getTransCorrelationId() {
  // Does not wait for a busy lock; the caller then gets SAFE_TRANS_ID in place of the current id.
  if (!lock.tryLock()) return SAFE_TRANS_ID;
  const int v = tx_id.load(std::memory_order_relaxed);
  lock.unlock();
  return v;
}

// Stores the last used id, not the next one. False means either an id out of range, which is
// logged, or a busy lock, which is not.
bool GponOnu::setTransCorrelationId(int id) {
  if (id < 1 || id > MAX_TRANS_ID) {
    ERROR("{} Illegal value ({}) setting Transaction Correlation Id - value must be 1 - 32767", full_log_ctxt, id);
    return false;
  }
  if (!lock.tryLock()) return false;
  tx_id.store(id, std::memory_order_relaxed);
  lock.unlock();
  return true;
}

// ---- life ----

void GponOnu::cleanup() {
  // The engine goes before the transport it points to, and both go before the base class cleans
  // up.
  if (omci_common) omci_common->cleanup();
  omci_common.reset();
  olt_omci_transport.reset();
  Onu::cleanup();
}

// Prints to stdout. Registration ids appear as the mask when set and as "None" when not, so
// presence shows but the value does not.
void GponOnu::dump() {
  const auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("None"); };
  const std::string s = fmt::format(
      "OSN:              {}\nOLT:              {}\nLink Id:          {}\nMode:             {}\nONU-ID:           {}\n"
      "Registration Id:  {}\nRegistration Id:  {}\nExpected Reg Id:  {}\nFW Version:       {}\n"
      "# of Links:       {}\n\n",
      opt(osn), parentAddr.value_or(getOlt() ? getOlt()->address : "None"),
      linkId ? fmt::format("{:#x}", *linkId) : "None", getPonMode(), onuId ? std::to_string(*onuId) : "None",
      registrationId ? std::string(kSecretMask) : "None", registrationIdHex ? std::string(kSecretMask) : "None",
      expectedRegId ? std::string(kSecretMask) : "None", _fw_version, getLinks().size());
  std::fputs(s.c_str(), stdout);
}

// Unset values become JSON null. Registration ids are returned in clear here, unlike in dump().
json GponOnu::getInfo() {
  const auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  auto o = getOlt();
  return json{{"OSN", opt(osn)},
              {"OLT", o ? json(o->address) : json(nullptr)},
              {"Link Id", opt(linkId)},
              {"Mode", getPonMode()},
              {"ONU-ID", opt(onuId)},
              {"Registration Id", opt(registrationId)},
              {"Registration Id Hex", opt(registrationIdHex)},
              {"Expected Reg Id", opt(expectedRegId)},
              {"Address", address},
              {"FW Version", _fw_version},
              {"# of Links", getLinks().size()},
              {"# of Ports", ports.size()}};
}

std::vector<Onu::ClassVariable> GponOnu::classVariables() const {
  auto v = Onu::classVariables();
  const auto opt = [](const auto& x) { return x ? json(*x) : json(nullptr); };
  v.push_back({"linkId", opt(linkId)});
  v.push_back({"vendorId", vendorId});
  v.push_back({"vssn", vssn});
  v.push_back({"osn", opt(osn)});
  v.push_back({"onuId", opt(onuId)});
  // The extra true appears on the three registration values only, the same ones dump() masks.
  v.push_back({"registrationId", opt(registrationId), true});
  v.push_back({"registrationIdHex", opt(registrationIdHex), true});
  v.push_back({"expectedRegId", opt(expectedRegId), true});
  v.push_back({"isDereg", isDereg});
  v.push_back({"equal_delay", opt(equal_delay)});
  return v;
}

// Prepares the two registration caches. Their results are ignored, so an OLT that does not answer
// does not stop the adoption.
bool GponOnu::adopt_device() {
  getRegistrationIdHex();
  getExpectedRegistrationId();
  return true;
}

std::string GponOnu::getPonMode(bool) { return "GPON"; }

bool GponOnu::setPonMode(const std::string&) {
  INFO("{} setPonMode() not supported", full_log_ctxt);
  return false;
}

// ---- registration and reset ----

void GponOnu::setRegistered(const OnuRegisteredArgs& a) {
  if (!a.state) {
    INFO("{} Deactivated", full_log_ctxt);
    isDereg = true;
    // The delay belonged to the registration that just ended; dropping it forces a fresh read
    // later.
    equal_delay.reset();
  } else if (isDereg || a.flapped) {
    INFO("{} Activated", full_log_ctxt);
    isDereg = false;
  }
}

std::shared_ptr<Link> GponOnu::getMgmtLink() const { return getOmccLink(); }

// Requires both the id and the Mgmt type to match. Null means that linkId is unset, that no such
// link is in the list yet, or that the link is not a GponLink.
std::shared_ptr<GponLink> GponOnu::getOmccLink() const {
  if (!linkId) return nullptr;
  // links is guarded by `lock`; a const look-up takes a copy through it.
  auto self = const_cast<GponOnu*>(this);
  for (const auto& l : self->getLinks())
    if (l && l->linkId == *linkId && l->linkType == link_type::Mgmt) return std::dynamic_pointer_cast<GponLink>(l);
  return nullptr;
}

// The cast also drops null entries, so callers may use each result directly.
std::vector<std::shared_ptr<GponLink>> GponOnu::getGponLinks() {
  std::vector<std::shared_ptr<GponLink>> out;
  for (const auto& l : getLinks())
    if (auto g = std::dynamic_pointer_cast<GponLink>(l)) out.push_back(g);
  return out;
}

// Without an OMCC link the ONU counts as not registered. The engine asks this through its
// callback.
bool GponOnu::isRegistered() {
  auto l = getOmccLink();
  return l && l->isRegistered();
}

// Collects what an attribute call needs, or logs the reason and returns nullopt. A null
// no_link_text keeps a missing link silent.
std::optional<GponOnu::Access> GponOnu::access(bool need_link, const char* no_link_text) {
  Access a;
  a.olt = getOlt();
  if (need_link) {
    // The link is checked before the transport, so an ONU without one reports that and not a
    // transport error.
    if (!linkId || !getOmccLink()) {
      if (no_link_text) ERROR("{} {}", full_log_ctxt, no_link_text);
      return std::nullopt;
    }
    a.link = *linkId;
  }
  a.m = a.olt ? a.olt->getOamTransport() : nullptr;
  // A transport is only fetched from an existing OLT, so past this test both pointers are set and
  // callers use them unchecked.
  if (!a.m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return std::nullopt;
  }
  return a;
}

bool GponOnu::getDyingGasp() {
  auto a = access(true, "No OMCC Link found");
  if (!a) return false;
  const auto r = a->olt->paxu().paxu_get(
      "getDyingGasp", [&] { return a->m->get_attribute("PLOAM", "Dying Gasp Indication", "PON Link", a->link); });
  // An unanswered read is nullopt, which never equals 1, so false covers both "no indication" and
  // "could not ask".
  return as_int(r) == 1;
}

bool GponOnu::reset(const OnuResetArgs& args) {
  // The result is ignored: the ONU is reset even if its traffic could not be disabled first.
  if (args.disableTraffic) disableUserTraffic();
  // Both cached values are dropped before the request is sent, so they are gone even when the
  // reset fails.
  _fw_version.clear();
  equal_delay.reset();
  auto* engine = _getOmciCommon();
  const bool ok = engine && engine->send_ont_reset();
  if (ok) {
    // Marks the ONU as gone at once, so the next "registered" report counts as a new activation in
    // setRegistered().
    isDereg = true;
    if (!args.noDelay) {
      INFO("{} Waiting {} seconds for the ONU to reset. Stand by...", full_log_ctxt,
           std::chrono::duration_cast<std::chrono::seconds>(kGponOnuResetWait).count());
      // Blocks the caller for the full wait unless noDelay is set. Only a reset that was sent gets
      // here.
      sleeper().sleep_for(kGponOnuResetWait);
    }
  }
  return ok;
}

// Clears user traffic by resetting the whole MIB over OMCI rather than by removing services one at
// a time.
bool GponOnu::disableUserTraffic(const OnuDisableTrafficArgs&) {
  auto* engine = _getOmciCommon();
  if (!engine || !engine->send_mib_reset()) {
    ERROR("{} Unable to disable traffic", full_log_ctxt);
    return false;
  }
  INFO("{} Traffic has been disabled", full_log_ctxt);
  // The reset took every service's MEs with it.
  for (const auto& l : getGponLinks())
    if (l->gpon_service) l->getTrafficType(true);
  return true;
}

// Picks the first Data or Xgem link in list order. The setters pass a text to log when there is
// none; the getters pass null, since having no link is a normal answer for them.
std::shared_ptr<GponLink> GponOnu::firstDataLink(const char* no_link_text) {
  for (const auto& l : getGponLinks())
    if (l->linkType == link_type::Data || l->linkType == link_type::Xgem) return l;
  if (no_link_text) ERROR("{} {}", full_log_ctxt, no_link_text);
  return nullptr;
}

// Both calls provision the first Data link's service: this one as the
// controller asks, enableUserTraffic as "Unmodified".
bool GponOnu::allowTraffic(const OnuTrafficArgs& args) {
  auto link = firstDataLink("No Links found");
  if (!link) return false;
  ServiceTrafficArgs a;
  // With no type given, this call asks for the same mode as enableUserTraffic().
  a.traffic_type = args.type.value_or("Unmodified");
  a.ctag = args.ctag;
  a.uniPorts = args.uniPorts;
  a.tcontId = args.tcontId;
  a.meChanges = args.meChanges;
  return link->enableUserTraffic(a);
}

bool GponOnu::enableUserTraffic(const OnuTrafficArgs& args) {
  auto link = firstDataLink("No Links found");
  if (!link) return false;
  ServiceTrafficArgs a;
  // The caller's type and ctag are not passed on here; only ports, T-CONT and ME changes are.
  a.traffic_type = "Unmodified";
  a.uniPorts = args.uniPorts;
  a.tcontId = args.tcontId;
  a.meChanges = args.meChanges;
  return link->enableUserTraffic(a);
}

bool GponOnu::setUntaggedTraffic(std::vector<int> uniPorts, json* meChanges) {
  auto link = firstDataLink("No Links found");
  return link && link->setUntaggedTraffic(std::move(uniPorts), meChanges);
}

bool GponOnu::setCtaggedTraffic(std::optional<int> ctag, std::vector<int> uniPorts, json* meChanges) {
  auto link = firstDataLink("No Links");
  return link && link->setCtaggedTraffic(ctag, std::move(uniPorts), meChanges);
}

bool GponOnu::setCtag(std::optional<int> ctag) {
  auto link = firstDataLink("No Links found");
  return link && link->setCtag(ctag);
}

int GponOnu::getCtag() {
  auto link = firstDataLink(nullptr);
  // No link reads as 0 here, while the optional getters below return nullopt in that case.
  return link ? link->getCtag() : 0;
}

bool GponOnu::setVeipMeId(std::optional<int> id) {
  auto link = firstDataLink("No Links found");
  return link && link->setVeipMeId(id);
}

std::optional<int> GponOnu::getVeipMeId() {
  auto link = firstDataLink(nullptr);
  return link ? link->getVeipMeId() : std::nullopt;
}

bool GponOnu::setUsPriorityQueueId(std::optional<int> id) {
  auto link = firstDataLink("No Links found");
  return link && link->setUsPriorityQueueId(id);
}

std::optional<int> GponOnu::getUsPriorityQueueId() {
  auto link = firstDataLink(nullptr);
  return link ? link->getUsPriorityQueueId() : std::nullopt;
}

bool GponOnu::setTrafficSchedulerId(std::optional<int> id) {
  auto link = firstDataLink("No Links found");
  return link && link->setTrafficSchedulerId(id);
}

std::optional<int> GponOnu::getTrafficSchedulerId() {
  auto link = firstDataLink(nullptr);
  return link ? link->getTrafficSchedulerId() : std::nullopt;
}

bool GponOnu::setupBcastTraffic(int bcastXgemPortId, json* meChanges, bool useDefaultBridge,
                                std::optional<int> datalinkAllocId, int basePortNum) {
  // The wuro:: prefix is required: the member function of the same name hides the free one.
  return wuro::setupBcastTraffic(*omci_image, bcastXgemPortId, meChanges, useDefaultBridge, datalinkAllocId,
                                 basePortNum);
}

bool GponOnu::disableBcastTraffic(std::optional<int> bcastXgemPortId) {
  return wuro::disableBcastTraffic(*omci_image, bcastXgemPortId);
}

std::vector<std::shared_ptr<UniPort>> GponOnu::getUniPorts(bool forceUpdate) {
  // The ports get a weak pointer to this ONU, so they do not keep it alive.
  return omci_image->getUniPorts(ports, weak_from_this(), forceUpdate);
}

// Fails on each call without contacting the device.
std::pair<bool, int> GponOnu::downloadFirmware(const OnuFirmwareArgs&) {
  ERROR("{} Firmware download is not available on this ONU object", full_log_ctxt);
  return {false, 0};
}

// omci_options: "addOmciMe" (default true) and "dump" (default false).
json GponOnu::sendMibUpload(const OnuMibUploadArgs& args) {
  // Options that are not an object fall back to the defaults. A key holding something other than a
  // boolean makes value() throw.
  const json& o = args.omci_options;
  const bool add_omci_me = o.is_object() ? o.value("addOmciMe", true) : true;
  const bool dump = o.is_object() ? o.value("dump", false) : false;
  return omci_image->sendMibUpload(args.useStringForKeys, add_omci_me, dump);
}

// ---- registration id ----

std::optional<std::string> GponOnu::readRegIdHex() {
  auto a = access(true, "No OMCC Link found");
  if (!a) return registrationIdHex;
  const auto r = a->olt->paxu().paxu_get(
      "getRegistrationIdHex", [&] { return a->m->get_attribute("PLOAM", "Registration ID", "PON Link", a->link); });
  if (r.has_value() && r.value().is_string() && !r.value().get_ref<const std::string&>().empty()) {
    const auto bytes = paxu::text_to_octets(r.value().get_ref<const std::string&>());
    if (bytes) {
      registrationIdHex = to_hex(*bytes);
      registrationId = regIdPrintable(std::string(bytes->begin(), bytes->end()));
    }
  } else if (r.is_empty() || (r.has_value() && r.value().is_null())) {
    registrationIdHex.reset();
    registrationId.reset();
  }
  return registrationIdHex;
}

// The cache has three states: a null value is a known "no id" and is returned as is, an empty text
// means the id still has to be read, and other text is the id.
std::optional<std::string> GponOnu::getRegistrationIdHex(bool forceUpdate) {
  if (forceUpdate || (registrationIdHex && registrationIdHex->empty())) return readRegIdHex();
  return registrationIdHex;
}

std::optional<std::string> GponOnu::getRegistrationId(bool forceUpdate) {
  // Decides by the hex cache, because readRegIdHex() fills both values together.
  if (forceUpdate || (registrationIdHex && registrationIdHex->empty())) readRegIdHex();
  return registrationId;
}

// Writes one PLOAM leaf on the OMCC link. The text in shown goes to the log in place of value, so
// secrets are passed as the mask. No cache is touched here; callers update theirs after a true
// result.
bool GponOnu::writePloam(const char* leaf, const json& value, const char* what, const std::string& shown) {
  auto a = access(true, "No OMCC Link found");
  if (!a) return false;
  const DeviceReply r = a->olt->paxu().paxu_set_w_rc_list(
      "writePloam", [&] { return a->m->set_attribute("PLOAM", leaf, value, "PON Link", a->link); });
  if (!r.ok()) {
    ERROR("{} Failed to set {} to '{}' - {}", full_log_ctxt, what, shown, paxu_response_name(r.codes()));
    return false;
  }
  return true;
}

// Sets the id from hex text, or clears it with nullopt.
bool GponOnu::setRegistrationId(const std::optional<std::string>& reg_id) {
  // Registration ids are secrets: log lines show the mask, never the value.
  if (reg_id && (reg_id->size() != kRegIdHexDigits || !is_hex(*reg_id))) {
    ERROR("{} Invalid value {} for REG-ID parameter", full_log_ctxt, kSecretMask);
    return false;
  }
  // Passing this check also means an OLT was present, which the version test below depends on.
  if (!access(true, "No OMCC Link found")) return false;
  // An unread cache must be loaded before the comparison. If the read fails it stays empty, which
  // equals neither nullopt nor a full-length id, so the write goes ahead.
  if (registrationIdHex && registrationIdHex->empty()) readRegIdHex();
  auto o = getOlt();
  if (!o->chkFwVersion("R5.0.0")) {
    ERROR("{} Setting REG-ID is not supported on this OLT version", full_log_ctxt);
    return false;
  }
  std::optional<std::string> wanted;
  if (reg_id) {
    wanted = *reg_id;
    // The cache holds lowercase digits; without this, the same id typed in capitals would be
    // written again.
    std::transform(wanted->begin(), wanted->end(), wanted->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  // Two null values are equal as well, so clearing an id that is already absent succeeds without a
  // write or a log line.
  if (wanted == registrationIdHex) {
    if (wanted && registrationIdHex && !registrationIdHex->empty())
      INFO("{} Skipping change of REG-ID ({}) - value is the same", full_log_ctxt, kSecretMask);
    return true;
  }
  const Bytes bytes = wanted ? from_hex(*wanted) : Bytes{};
  // The id travels as raw bytes, and JSON null asks the OLT to clear it.
  const json value = wanted ? json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) : json(nullptr);
  if (!writePloam("Registration ID", value, "REG-ID", std::string(kSecretMask))) return false;
  registrationIdHex = wanted;
  registrationId = wanted ? std::optional<std::string>(regIdPrintable(std::string(bytes.begin(), bytes.end())))
                          : std::nullopt;
  return true;
}

// ---- expected registration id ----

std::optional<std::string> GponOnu::getExpectedRegistrationId(bool forceUpdate) {
  if (expectedRegId && !forceUpdate) return expectedRegId;
  auto o = getOlt();
  // Leaves the cache unset when the OLT or link is missing, so a later call can still read it.
  if (!o || !linkId) return expectedRegId;
  auto m = o->getOamTransport();
  if (!m) return expectedRegId;
  if (!o->chkFwVersion("R2.3.0")) {
    // An OLT that fails this version check is recorded as having no expectation, which saves
    // repeated checks.
    expectedRegId = "";
    return expectedRegId;
  }
  const DeviceReply r = m->get_attribute("PLOAM", "Expected Registration ID", "PON Link", *linkId);
  const auto& v = r.value();
  if (v.has_value() && v.value().is_string()) {
    const auto bytes = paxu::text_to_octets(v.value().get_ref<const std::string&>());
    expectedRegId = bytes ? regIdPrintable(std::string(bytes->begin(), bytes->end())) : std::string();
  } else {
    // Unanswered, refused or empty on the OLT: no expectation.
    expectedRegId = "";
  }
  return expectedRegId;
}

// Takes printable ASCII, 0x20 to 0x7E, of at most MAX_REG_ID_LENGTH characters.
bool GponOnu::setExpectedRegistrationId(const std::string& reg_id) {
  const bool printable = std::all_of(reg_id.begin(), reg_id.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (!printable || reg_id.size() > MAX_REG_ID_LENGTH) {
    ERROR("{} Invalid value {} for Expected REG-ID parameter", full_log_ctxt, kSecretMask);
    return false;
  }
  if (!access(true, "No OMCC Link found")) return false;
  if (!getOlt()->chkFwVersion("R2.3.0")) {
    ERROR("{} Setting Expected REG-ID is not supported on this OLT version", full_log_ctxt);
    return false;
  }
  // Fills the cache first so the comparison below is made against the OLT's setting.
  if (!expectedRegId) getExpectedRegistrationId();
  // Both sides go through expected_key(), so "ANY" is skipped when the OLT already reads back
  // empty.
  if (expectedRegId && expected_key(*expectedRegId) == expected_key(reg_id)) {
    INFO("{} Skipping change of Expected REG-ID ({}) - value is the same", full_log_ctxt, kSecretMask);
    return true;
  }
  std::string sent = reg_id;
  // Shorter ids are padded with NUL to the full length, while "ANY" is sent as an empty value. An
  // id of full length goes out unchanged.
  if (sent.size() < MAX_REG_ID_LENGTH) {
    if (sent == "ANY")
      sent.clear();
    else
      sent.resize(MAX_REG_ID_LENGTH, '\0');
  }
  if (!writePloam("Expected Registration ID", json::binary(std::vector<std::uint8_t>(sent.begin(), sent.end())),
                  "Expected REG-ID", std::string(kSecretMask)))
    return false;
  // Caches the text without its padding, in the form a read returns: "ABC" is stored as "ABC" and
  // "ANY" as empty.
  expectedRegId = sent.substr(0, sent.find('\0'));
  return true;
}

// ---- equalization delay ----

std::optional<int> GponOnu::getEqualizationDelay(bool forceUpdate) {
  auto o = getOlt();
  // Comes before the cache, so an OLT failing this check reads as 0 whatever was stored.
  if (o && !o->chkFwVersion("R2.2.0")) return 0;
  if (equal_delay && !forceUpdate) return equal_delay;
  auto a = access(true, "No OMCC Link found");
  if (!a) return std::nullopt;
  const auto v = as_int(a->olt->paxu().paxu_get(
      "getEqualizationDelay", [&] { return a->m->get_attribute("PLOAM", "Equalization Delay", "PON Link", a->link); }));
  if (!v) {
    ERROR("{} Unable to get Equalization Delay", full_log_ctxt);
    return std::nullopt;
  }
  // Any integer is cached here, 0 included.
  equal_delay = v;
  return equal_delay;
}

// Asks the transport directly instead of through paxu_get() and reports errors more quietly than
// getEqualizationDelay().
std::optional<int> GponOnu::getEqualizationDelayNoRetries(bool forceUpdate) {
  auto o = getOlt();
  if (o && !o->chkFwVersion("R2.2.0")) return 0;
  if (equal_delay && !forceUpdate) return equal_delay;
  auto a = access(true, "No OMCC Link found");
  if (!a) return std::nullopt;
  const DeviceReply r = a->m->get_attribute("PLOAM", "Equalization Delay", "PON Link", a->link);
  const auto v = as_int(r.value());
  // A 0 is returned but not cached, so the next call asks again.
  if (v && *v != 0) equal_delay = v;
  // An error code discards the old delay. With no code at all, the cached value survives and is
  // what the last line returns.
  if (r.code() && *r.code() != paxu::kRcNoError) {
    equal_delay.reset();
    if (*r.code() != kPaxuNotFound) ERROR("{} Unable to get Equalization Delay", full_log_ctxt);
  }
  return v ? v : equal_delay;
}

// An integer sets the delay and JSON null clears it; other types are refused before the OLT is
// contacted.
bool GponOnu::setEqualizationDelay(const json& delay, bool forceUpdate) {
  if (!delay.is_null() && !delay.is_number_integer()) {
    ERROR("{} Invalid value {} for Equalization Delay parameter", full_log_ctxt, delay.dump());
    return false;
  }
  if (!access(true, "No OMCC Link found")) return false;
  if (!getOlt()->chkFwVersion("R5.0.0")) {
    ERROR("{} Setting Equalization Delay is not supported on this OLT version", full_log_ctxt);
    return false;
  }
  const std::optional<int> wanted = delay.is_null() ? std::nullopt : std::optional<int>(delay.get<int>());
  // Compares with the cache as it stands, without reading the OLT first; forceUpdate writes in any
  // case.
  if (!forceUpdate && wanted == equal_delay) {
    if (wanted) INFO("{} Skipping change of Equalization Delay({}) - value is the same", full_log_ctxt, *wanted);
    return true;
  }
  if (!writePloam("Equalization Delay", delay, "Equalization Delay", delay.dump())) return false;
  equal_delay = wanted;
  return true;
}

// ---- counts and admission ----

std::optional<int> GponOnu::getDeregistrationCount(bool clear_on_read) {
  if (!linkId || !getOmccLink()) return 0;
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return 0;
  // The two branches read different leaves, and clear_on_read has an effect only in this one.
  if (o->chkFwVersion("R2.1.0")) {
    const auto rs = m->get_attributes({paxu::PaxuGetItem{"PON Link", "Stat Deregistration Count", nullptr, clear_on_read}},
                                      "PON Link", *linkId);
    return rs.empty() ? 0 : as_int(rs.front().value).value_or(0);
  }
  return as_int(o->paxu().paxu_get("getDeregistrationCount", [&] {
           return m->get_attribute("PON Link", "Deregistration Count", "PON Link", *linkId);
         })).value_or(0);
}

std::optional<int> GponOnu::getRegistrationCount(bool clear_on_read) {
  auto o = getOlt();
  // No link or an OLT failing the version check gives 0, while a missing transport or unusable
  // answer below gives nullopt.
  if (!o || !o->chkFwVersion("R2.2.0") || !linkId || !getOmccLink()) return 0;
  auto m = o->getOamTransport();
  if (!m) return std::nullopt;
  const auto rs = m->get_attributes({paxu::PaxuGetItem{"PON Link", "Stat Registration Count", nullptr, clear_on_read}},
                                    "PON Link", *linkId);
  return rs.empty() ? std::nullopt : as_int(rs.front().value);
}

bool GponOnu::setAdmissionControl(bool disallowed) {
  auto a = access(true, "No OMCC Link");
  if (!a) return false;
  // The flag is the reverse of the attribute: disallowed = true writes "Disabled" to "Registration
  // Allowed".
  const char* value = disallowed ? "Disabled" : "Enabled";
  const DeviceReply r = a->olt->paxu().paxu_set_w_rc_list("setAdmissionControl", [&] {
    return a->m->set_attribute("PON Link", "Registration Allowed", paxu::PaxuEnabledDisabled.find(value).value_or(0),
                               "PON Link", a->link);
  });
  if (!r.ok()) {
    ERROR("{} Failed to set Admission Control to {} - {}", full_log_ctxt, value, paxu_response_name(r.codes()));
    return false;
  }
  return true;
}

std::optional<bool> GponOnu::getAdmissionControlValue() {
  auto a = access(true, "No OMCC Link found");
  if (!a) return std::nullopt;
  const auto r = a->olt->paxu().paxu_get("getAdmissionControl", [&] {
    return a->m->get_attribute("PON Link", "Registration Allowed", "PON Link", a->link, paxu::PaxuStore::ram,
                               &paxu::PaxuEnabledDisabledEnum);
  });
  if (!r.has_value() || !r.value().is_string()) {
    ERROR("{} Unable to get Admission Control", full_log_ctxt);
    return std::nullopt;
  }
  // Returns true when registration is disallowed, the same sense as the argument of
  // setAdmissionControl().
  return r.value().get<std::string>() == "Disabled";
}

std::optional<std::string> GponOnu::getLastDeregReason() {
  auto a = access(true, "No OMCC Link found");
  if (!a) return std::nullopt;
  const auto r = a->olt->paxu().paxu_get("getLastDeregReason", [&] {
    return a->m->get_attribute("PON Link", "Deregistration Reason", "PON Link", a->link, paxu::PaxuStore::ram,
                               &paxu::PaxuDeregistrationReasonEnum);
  });
  // The reason is expected as a name from the enum table; an answer that is not text counts as a
  // failure.
  if (!r.has_value() || !r.value().is_string()) {
    ERROR("{} Unable to get Last Dereg Reason", full_log_ctxt);
    return std::nullopt;
  }
  return r.value().get<std::string>();
}

// ---- data links ----

std::vector<std::shared_ptr<Link>> GponOnu::getDataLinks() {
  std::vector<std::shared_ptr<Link>> out;
  for (const auto& l : getLinks())
    if (l && (l->linkType == link_type::Data || l->linkType == link_type::Xgem)) out.push_back(l);
  return out;
}

// Deletes a half-made link on the OLT and returns null, so addDataLink() can leave with a single
// statement. A failed delete is only logged.
std::shared_ptr<Link> GponOnu::failDataLink(const std::optional<std::uint32_t>& made) {
  if (!made) return nullptr;
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return nullptr;
  const DeviceReply d = o->paxu().paxu_set_w_rc_list("addDataLink", [&] { return m->delete_pon_link(*made, true); });
  if (!d.ok()) ERROR("{} Failed to cleanup Data Link {:#x} - {}", full_log_ctxt, *made, paxu_response_name(d.codes()));
  return nullptr;
}

// Creates the link on the OLT, settles its Alloc-ID, and only then builds the object and lists it.
// A failure on the way therefore leaves no entry in either link list.
std::shared_ptr<Link> GponOnu::addDataLink(const OnuAddDataLinkArgs& args) {
  auto o = getOlt();
  if (!o) return nullptr;
  auto port = o->ponPort();
  if (!port) {
    ERROR("OLT {}  No PON Port has been instantiated", o->address);
    return nullptr;
  }
  // The OLT version decides which setting tells whether ids are automatic. An unknown setting
  // counts as manual, so the caller must then supply an Alloc-ID.
  const bool automatic = (o->chkFwVersion("R2.3.0") ? port->getAutoOnuIdAssignment() : port->getAutoAllocIdAssignment())
                             .value_or(false);
  const std::optional<int> given = args.allocId;
  if (!automatic && !given) {
    ERROR("{} The Alloc-ID must be specified when creating a Data Link when Auto Alloc-ID Assignment is disabled",
          full_log_ctxt);
    return nullptr;
  }
  if (automatic && given)
    WARNING("{} Ignoring Alloc-ID {:#x} when creating Data Link as Auto Alloc-ID Assignment is enabled", full_log_ctxt,
            *given);
  auto m = o->getOamTransport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return nullptr;
  }
  // The new link grants through the OMCC link: without one there is
  // nothing to name in 'Base Link'.
  if (!linkId || !getOmccLink()) {
    ERROR("{} No OMCC Link found", full_log_ctxt);
    return nullptr;
  }
  // Stays empty when creation is left to the field write below; otherwise the link is made first
  // and its id kept here.
  std::optional<std::uint32_t> pre;
  if (!o->chkFwVersion("R2.2.0")) {
    const DeviceReply c = o->paxu().paxu_set_w_rc_list("addDataLink", [&] { return m->create_pon_link(); });
    if (!c.ok() || !c.instance()) {
      const auto code = c.code();
      ERROR("{} Failed to create Data Link - {}", full_log_ctxt,
            code ? paxu_response_name({*code}) : std::string("No Answer"));
      return nullptr;
    }
    pre = c.instance();
  }
  // A link reference is a pair: the number of the "PON Link" object type and the id of the OMCC
  // link.
  const json fields{
      {"Base Link", json{{"leaf", paxu::paxu_object_types_enum_key_to_val.find("PON Link").value_or(0)}, {"value", *linkId}}}};
  const DeviceReply made =
      o->paxu().paxu_set_w_rc_list("addDataLink", [&] { return m->set_gpon_link_fields(pre, fields); });
  // The id in the answer is preferred, with the one created beforehand as fallback. It is taken
  // before the error check because cleanup needs it too.
  const std::optional<std::uint32_t> new_id = made.instance() ? made.instance() : pre;
  if (!made.ok()) {
    json keys = json::array({"Action Create", "Base Link"});
    bool any = false;
    // Splits the answer by key so the log names the step that failed; the message after the loop
    // covers a failure that no key accounts for.
    for (const auto& [key, code] : paxu::codes_by_key(made, keys)) {
      if (code == paxu::kRcNoError) continue;
      any = true;
      if (key == "Action Create")
        ERROR("{} Failed to create Data Link", full_log_ctxt);
      else
        ERROR("{} Failed to set {} to {} on Link {} - {}", full_log_ctxt, key.get<std::string>(),
              fields["Base Link"].dump(), new_id ? fmt::format("{:#x}", *new_id) : "None", paxu_response_name({code}));
    }
    if (!any)
      ERROR("{} Failed to set attributes on Link {}", full_log_ctxt,
            new_id ? fmt::format("{:#x}", *new_id) : std::string("None"));
    return failDataLink(new_id);
  }
  // Success without an id leaves nothing to address or delete.
  if (!new_id) return nullptr;
  std::optional<int> alloc = given;
  if (!automatic) {
    // Dereferencing given is fine here, since manual mode without an Alloc-ID has already
    // returned.
    INFO("{} Assigning Alloc-ID {:#x} to Link {:#x}", full_log_ctxt, *given, *new_id);
    const DeviceReply w = o->paxu().paxu_set_w_rc_list(
        "addDataLink", [&] { return m->set_attribute("PLOAM", "Alloc ID", *given, "PON Link", *new_id); });
    if (!w.ok()) {
      ERROR("{} Failed to set Alloc-ID {:#x} on PON Link {:#x} - {}", full_log_ctxt, *given, *new_id,
            paxu_response_name(w.codes()));
      return failDataLink(new_id);
    }
  } else {
    // In automatic mode the OLT picks the Alloc-ID, so it is read back and replaces whatever the
    // caller passed.
    alloc = as_int(o->paxu().paxu_get(
        "addDataLink", [&] { return m->get_attribute("PLOAM", "Alloc ID", "PON Link", *new_id); }));
    if (!alloc) {
      ERROR("{} Failed to get Alloc-ID for PON Link {:#x} on OLT", full_log_ctxt, *new_id);
      return failDataLink(new_id);
    }
  }
  // Needs this ONU to be owned by a shared_ptr; shared_from_this() throws otherwise.
  auto self = std::static_pointer_cast<GponOnu>(shared_from_this());
  auto link = std::make_shared<GponLink>(*new_id, o, self, options, link_type::Data, alloc);
  // The link is listed on both the ONU and the OLT, and removeDataLink() has to undo both.
  addLink(link);
  o->addLink(link);
  return link;
}

bool GponOnu::removeDataLink(const std::shared_ptr<Link>& link) {
  if (!link) {
    ERROR("{} No link specified", full_log_ctxt);
    return false;
  }
  // One copy of the list serves both checks below.
  const auto listed = getLinks();
  // Compares pointers, so another object with the same link id is not accepted.
  if (std::none_of(listed.begin(), listed.end(), [&](const auto& l) { return l == link; })) {
    ERROR("{} Link does not exist", full_log_ctxt);
    return false;
  }
  if (link->linkType != link_type::Data) {
    ERROR("{} Links with type {} cannot be deleted by this method", full_log_ctxt, link->getLinkType());
    return false;
  }
  for (const auto& l : listed) {
    auto g = std::dynamic_pointer_cast<GponLink>(l);
    // XGEM links name their data link by id; removing it first would leave them pointing at
    // nothing.
    if (g && g->isLinkTypeXgem() && g->dataLinkId == link->linkId) {
      ERROR("{} Can't remove Data Link while XGEM Links reference it", full_log_ctxt);
      return false;
    }
  }
  auto o = getOlt();
  // Tested before anything is changed, so without a transport the link stays listed and removal
  // can be tried again.
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  // The object goes either way (the ONU no longer uses it); the caller
  // learns whether the OLT let go of the link too.
  const bool deleted = link->cleanup();
  removeLink(link);
  o->removeLink(link);
  if (!deleted) ERROR("{} Data Link {:#x} was forgotten but the OLT did not delete it", full_log_ctxt, link->linkId);
  return deleted;
}

}  // namespace wuro
