/*
 * Simulates operational data, the interface manager and the inventory service. Registrations store
 * a callback with the core of the manager it belongs to; calls from the test post work to that
 * core, so the callbacks run on its loop. The connection, client and handle classes write straight
 * into their owning simulator under its mutex and clear their callbacks there when destroyed, so
 * they must not outlive it. Record encoding is separate: registered formats are parsed, checked
 * against a table of field names and a value, and written as JSON. Fault checks come first in
 * nearly all platform calls.
 */
#include "testing/router_sim/sim_services.h"

#include <cctype>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

namespace router_sim {

using dravel::platform::kOk;

// Counts itself in the simulator's bind counter for as long as it lives, which lets a test detect
// a connection that was not released.
class SimOpdataConn final : public dravel::platform::OpdataConn {
 public:
  SimOpdataConn(SimOpdata& o) : o_(o) {
    std::lock_guard g(o_.m_);
    ++*o_.binds_;
  }
  ~SimOpdataConn() override {
    std::lock_guard g(o_.m_);
    --*o_.binds_;
  }
  Status coid(int& out) override {
    if (Status s = o_.faults_.check("cfgdb_conn_to_coid"); s != kOk) return s;
    // The same id for every connection.
    out = 7;
    return kOk;
  }

 private:
  SimOpdata& o_;
};

namespace {

// Carries the function table from edm_fns_init to register_edm2, which casts back to this type to
// reach it.
class SimOpdataFns final : public dravel::platform::OpdataFns {
 public:
  std::vector<std::string> elements;
  dravel::platform::OpdataFunctions fns;
};

}  // namespace

Made<dravel::platform::OpdataConn> SimOpdata::bind(const std::string& path) {
  if (Status s = faults_.check("opdata_cfgdb_bind"); s != kOk) return {nullptr, s};
  // The path is only checked for being empty; otherwise it has no influence on the connection.
  if (path.empty()) return {nullptr, dravel::platform::kInvalidArgument};
  return {std::make_unique<SimOpdataConn>(*this), kOk};
}

Made<dravel::platform::OpdataFns> SimOpdata::edm_fns_init(const std::vector<std::string>& elements,
                                                          dravel::platform::OpdataFunctions fns) {
  if (Status s = faults_.check("cfgdb_edm_fns_init"); s != kOk) return {nullptr, s};
  auto f = std::make_unique<SimOpdataFns>();
  f->elements = elements;
  f->fns = std::move(fns);
  return {std::move(f), kOk};
}

// Copies the get function and the core, so the simulator does not use the caller's fns object
// after this returns. A second registration replaces the first.
Status SimOpdata::register_edm2(dravel::platform::OpdataConn&, dravel::platform::OpdataFns& fns,
                                dravel::platform::EventManager& evm) {
  if (Status s = faults_.check("cfgdb_register_edm2"); s != kOk) return s;
  auto core = core_of(evm);
  auto* f = dynamic_cast<SimOpdataFns*>(&fns);
  if (!core || !f) return dravel::platform::kInvalidArgument;
  std::lock_guard g(m_);
  registered_ = true;
  get_core_ = std::move(core);
  get_fn_ = f->fns.get;
  return kOk;
}

// Plays the reader of an item: posts the registered get function to its manager and waits up to
// limit for the answer. With no registration, a failed post or a timeout, the caller gets a
// default GetResult.
SimOpdata::GetResult SimOpdata::get(const std::string& item_name, long datatype, std::chrono::milliseconds limit) {
  std::shared_ptr<EvmCore> core;
  std::function<Status(dravel::platform::OpdataGetRequest&)> fn;
  {
    // The lock covers the copies only. Held during the wait, it would stall a get function that
    // calls rec_encode, which takes m_ as well, until the limit ran out.
    std::lock_guard g(m_);
    core = get_core_;
    fn = get_fn_;
  }
  GetResult out;
  if (!core || !fn) return out;
  // Shared with the loop: a read that times out leaves the loop's copy valid.
  auto done = std::make_shared<std::promise<GetResult>>();
  auto fut = done->get_future();
  const bool posted = core->post([done, fn, item_name, datatype] {
    dravel::platform::OpdataGetRequest req;
    req.item_name = item_name;
    req.datatype = datatype;
    GetResult r;
    r.status = fn(req);
    r.buffer = std::move(req.buffer);
    r.datatype = req.out_datatype;
    // If the reader has given up, the value is set on a promise whose future is gone, which does
    // no harm: the lambda's share keeps the promise alive.
    done->set_value(std::move(r));
  });
  if (!posted || fut.wait_for(limit) != std::future_status::ready) return out;
  return fut.get();
}

Status SimOpdata::record_register(const std::string& name, const std::string& format, const std::string& show_library) {
  // The first fault name hits one record, for example "bag_register:dravel_details"; the second
  // hits whichever registration comes next. The format is stored unparsed, so a malformed one
  // shows up only in rec_encode.
  if (Status s = faults_.check("bag_register:" + name); s != kOk) return s;
  if (Status s = faults_.check("bag_register"); s != kOk) return s;
  std::lock_guard g(m_);
  records_.push_back({name, format, show_library});
  return kOk;
}

namespace {

using dravel::platform::RecValue;

// The show library's descriptors: the field names of each record, in order.
// reading: the names are the ones operators see; the platform's own
// descriptor format is not known here, so they are a table of our own.
const std::map<std::string, std::vector<std::string>>& show_descriptors() {
  // The order of names has to match the order of items in the registered format, as encode_record
  // pairs them by index. The counts must agree too: dravel_sfp_info needs 14 items, dravel_details
  // 3.
  static const std::map<std::string, std::vector<std::string>> d = {
      {"dravel_internal_info",
       {"Configured", "ChassisMacAddress", "JSONFile", "VRF", "TLSPEMFile", "ConfigState", "ContainerState", "AppState",
        "StandbyState", "LastCriticalError", "NetworkState", "AppNetIngress", "AppNetEgress", "BroadcastPktCounters",
        "ErrorString", "DatabasePassword"}},
      {"dravel_sfp_info",
       {"Valid", "Rack", "Slot", "Instance", "Port", "SFPPid", "IfHandle", "InterfaceName", "MacAddress",
        "CurrentState", "IngressCounters", "EgressCounters", "UmtTx", "UmtRx"}},
      {"dravel_stats_internal_info", {"CPUPercentage", "MemoryUsage", "NetIo", "BlockIo", "MemPercentage", "PIDs"}},
      {"dravel_details", {"app_info", "SFPInfo", "stats_info"}},
  };
  return d;
}

// One element of a format body: a type letter, a nested record ("$n.") or
// an array of records ("a($n)").
struct FormatItem {
  char type;  // 'D', 's', 'H', 'r' (record), 'a' (array)
  // The id of the record referred to, without "$", for 'r' and 'a'; empty for the plain types.
  std::string ref;
};

// Parses "$n=<body>"; false on anything else.
bool parse_format(const std::string& f, std::string& id, std::vector<FormatItem>& items) {
  // The shortest accepted form is "$1=", a record without fields. As an example, "$3=Ds$1.a($2)"
  // gives the id "3" and the items D, s, a record "1" and an array of "2".
  if (f.size() < 3 || f[0] != '$') return false;
  const auto eq = f.find('=');
  // An "=" at position 1 would mean an empty id, as in "$=D".
  if (eq == std::string::npos || eq < 2) return false;
  id = f.substr(1, eq - 1);
  for (std::size_t i = eq + 1; i < f.size();) {
    const char c = f[i];
    if (c == 'D' || c == 's' || c == 'H') {
      items.push_back({c, {}});
      ++i;
    } else if (c == '$') {
      const auto dot = f.find('.', i);
      if (dot == std::string::npos || dot == i + 1) return false;
      // The id lies between "$" and "."; the dot is needed to end it, because a type letter may
      // follow directly.
      items.push_back({'r', f.substr(i + 1, dot - i - 1)});
      i = dot + 1;
    } else if (f.compare(i, 3, "a($") == 0) {
      const auto close = f.find(')', i);
      // Refuses an unclosed array and the empty id of "a($)", where the bracket is at i + 3.
      if (close == std::string::npos || close <= i + 3) return false;
      items.push_back({'a', f.substr(i + 3, close - i - 3)});
      i = close + 1;
    } else {
      return false;
    }
  }
  return true;
}

struct Parsed {
  std::string name;
  std::vector<FormatItem> items;
};

// Declared ahead because records and fields encode each other recursively.
bool encode_record(const std::map<std::string, Parsed>& by_id, const Parsed& rec, const RecValue& v,
                   nlohmann::ordered_json& out, int depth);

// Encodes one value by its format letter. A value of another kind makes it return false, which
// goes up through all levels and fails the whole encode; nothing is converted to fit.
bool encode_field(const std::map<std::string, Parsed>& by_id, const FormatItem& it, const RecValue& v,
                  nlohmann::ordered_json& out, int depth) {
  switch (it.type) {
    case 'D':
      // Refuses a number that the cast below would cut: 0x100000000 would otherwise be written as
      // 0.
      if (v.kind != RecValue::Kind::number32 || v.number > 0xffffffffu) return false;
      out = static_cast<std::uint32_t>(v.number);
      return true;
    case 'H':
      if (v.kind != RecValue::Kind::number64) return false;
      out = v.number;
      return true;
    case 's':
      if (v.kind != RecValue::Kind::text) return false;
      out = v.text;
      return true;
    case 'r': {
      auto r = by_id.find(it.ref);
      return r != by_id.end() && encode_record(by_id, r->second, v, out, depth + 1);
    }
    case 'a': {
      auto r = by_id.find(it.ref);
      // The referenced record has to be known even if the array is empty; an empty array of a
      // known record becomes [].
      if (r == by_id.end() || v.kind != RecValue::Kind::array) return false;
      out = nlohmann::ordered_json::array();
      for (const auto& e : v.items) {
        nlohmann::ordered_json j;
        if (!encode_record(by_id, r->second, e, j, depth + 1)) return false;
        out.push_back(std::move(j));
      }
      return true;
    }
  }
  return false;
}

bool encode_record(const std::map<std::string, Parsed>& by_id, const Parsed& rec, const RecValue& v,
                   nlohmann::ordered_json& out, int depth) {
  // The top record has depth 0, so one at depth 8 is still encoded and one at depth 9 is refused.
  // The value must have exactly as many items as the format, which makes the indexing below valid.
  if (depth > 8 || v.kind != RecValue::Kind::record || v.items.size() != rec.items.size()) return false;
  const auto names = show_descriptors().find(rec.name);
  // A record without a descriptor cannot be encoded, since its fields would have no names; a
  // descriptor of another length would name them wrongly.
  if (names == show_descriptors().end() || names->second.size() != rec.items.size()) return false;
  out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < rec.items.size(); ++i) {
    nlohmann::ordered_json f;
    if (!encode_field(by_id, rec.items[i], v.items[i], f, depth)) return false;
    // ordered_json keeps insertion order, so the output lists the fields in the order of the
    // descriptor and not by alphabet.
    out[names->second[i]] = std::move(f);
  }
  return true;
}

}  // namespace

// Parses all registered formats, finds the named record and encodes the value against it. The
// result is the JSON text {"<name>":{...}} as bytes without a terminating zero. The lock is
// dropped once the formats are parsed, so the encoding works on local data.
Status SimOpdata::rec_encode(const std::string& name, const RecValue& value, std::vector<unsigned char>& out) {
  if (Status s = faults_.check("rec_encode"); s != kOk) return s;
  std::map<std::string, Parsed> by_id;
  const Parsed* top = nullptr;
  {
    std::lock_guard g(m_);
    for (const auto& r : records_) {
      std::string id;
      Parsed p{r.name, {}};
      // All records are parsed on each call, so one malformed format fails the encode of the
      // others too.
      if (!parse_format(r.format, id, p.items)) return dravel::platform::kInvalidArgument;
      // References between records use the id, so the map is keyed by it; of two records with one
      // id the later registration stays.
      by_id[id] = std::move(p);
    }
  }
  // Runs after the map is complete. The pointer into it remains valid because nothing is inserted
  // from here on.
  for (const auto& [id, p] : by_id)
    if (p.name == name) top = &p;
  if (!top) return dravel::platform::kNotFound;
  nlohmann::ordered_json body;
  if (!encode_record(by_id, *top, value, body, 0)) return dravel::platform::kInvalidArgument;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[name] = std::move(body);
  const std::string text = doc.dump();
  out.assign(text.begin(), text.end());
  return kOk;
}

std::vector<SimOpdata::Record> SimOpdata::records() const {
  std::lock_guard g(m_);
  return records_;
}

bool SimOpdata::registered() const {
  std::lock_guard g(m_);
  return registered_;
}

int SimOpdata::binds_alive() const {
  std::lock_guard g(m_);
  return *binds_;
}

// The test's close_connection reaches dravel through the callback this object stores in the
// simulator.
class SimIfEventConn final : public dravel::platform::IfEventConn {
 public:
  SimIfEventConn(SimInterfaceManager& m, std::shared_ptr<EvmCore> core, std::function<int()> open_fn)
      : m_(m), core_(std::move(core)), open_fn_(std::move(open_fn)) {}
  // Clears the close callback, so a close that is queued but has not run yet finds nothing to
  // call.
  ~SimIfEventConn() override {
    std::lock_guard g(m_.m_);
    m_.on_close_ = nullptr;
  }
  Status notify(std::uint32_t mask, std::function<void(std::uint32_t)> on_event) override {
    if (Status s = m_.faults_.check("event_conn_notify"); s != kOk) return s;
    std::lock_guard g(m_.m_);
    // Keeps the callback only if the mask has bit 0x2000 or 0x4000. Other masks are accepted with
    // kOk and their callback is dropped. close_connection later reports 0x2000.
    if (mask & 0x6000) m_.on_close_ = std::move(on_event);
    return kOk;
  }
  Status open() override {
    if (Status s = m_.faults_.check("event_conn_open"); s != kOk) return s;
    // The open function runs on the connection's manager, as the service's
    // open completion would.
    return core_->post([fn = open_fn_] { fn(); }) ? kOk : dravel::platform::kNotConnected;
  }

 private:
  SimInterfaceManager& m_;
  std::shared_ptr<EvmCore> core_;  // the connection may outlive dravel's handle
  std::function<int()> open_fn_;
};

// Stores its message handler in the simulator, which has room for one: a second registration or
// client replaces the handler of the first.
class SimIfCtrlClient final : public dravel::platform::IfCtrlClient {
 public:
  SimIfCtrlClient(SimInterfaceManager& m) : m_(m) {}
  // From here on send returns false, and messages already queued are dropped when the loop finds
  // no handler.
  ~SimIfCtrlClient() override {
    std::lock_guard g(m_.m_);
    m_.handler_ = nullptr;
  }
  Status connid(int& out) override {
    if (Status s = m_.faults_.check("conn_ctx_to_connid"); s != kOk) return s;
    out = 3;
    return kOk;
  }
  Status register_notify_handler(const std::string&, int, std::function<void(const dravel::platform::IfMessage&)> h) override {
    if (Status s = m_.faults_.check("ifmgr_register_notify_handler"); s != kOk) return s;
    if (!h) return dravel::platform::kInvalidArgument;
    std::lock_guard g(m_.m_);
    m_.handler_ = std::move(h);
    return kOk;
  }
  Status attr_register(std::uint32_t attribute, std::vector<Status>& status) override {
    if (Status s = m_.faults_.check("ifcfg_attr_register"); s != kOk) return s;
    // One attribute is registered per call, so the status list has one entry.
    status.assign(1, kOk);
    std::lock_guard g(m_.m_);
    m_.attributes_.push_back(attribute);
    return kOk;
  }

 private:
  SimInterfaceManager& m_;
};

Made<dravel::platform::IfEventConn> SimInterfaceManager::event_conn_create(dravel::platform::EventManager& evm, int,
                                                                           std::function<int()> open_fn) {
  if (Status s = faults_.check("event_conn_create"); s != kOk) return {nullptr, s};
  auto core = core_of(evm);
  if (!core || !open_fn) return {nullptr, dravel::platform::kInvalidArgument};
  {
    std::lock_guard g(m_);
    // Copied, not moved, because the connection below takes its own share. send and
    // close_connection post to this core.
    core_ = core;
  }
  return {std::make_unique<SimIfEventConn>(*this, std::move(core), std::move(open_fn)), kOk};
}

Made<dravel::platform::IfCtrlClient> SimInterfaceManager::ctrl_bind(int) {
  if (Status s = faults_.check("ifmgr_ctrl_bind"); s != kOk) return {nullptr, s};
  return {std::make_unique<SimIfCtrlClient>(*this), kOk};
}

// reading: a name is a type word followed by rack/slot/instance/port, and
// a sub-interface adds ".<n>"; the node fields are rack and slot.
Status SimInterfaceManager::ifname_parse(const std::string& name, dravel::platform::IfParsedName& out) {
  // Reads "HundredGigE0/1/2/3.300" as node fields 0 and 1, instance 2 and port 3. The letters are
  // skipped without being checked against known types, and what follows the dot is not examined.
  if (Status s = faults_.check("ifcfg_ifname_parse"); s != kOk) return s;
  std::size_t i = 0;
  while (i < name.size() && std::isalpha(static_cast<unsigned char>(name[i]))) ++i;
  if (i == 0) return dravel::platform::kInvalidArgument;
  std::uint32_t f[4];
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= name.size() || name[i] != '/') return dravel::platform::kInvalidArgument;
      ++i;
    }
    std::size_t start = i;
    std::uint32_t v = 0;
    // At most 6 digits are taken, so v stays below 1000000 and cannot overflow before it is
    // compared with 255.
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && i - start < 6)
      v = v * 10 + static_cast<std::uint32_t>(name[i++] - '0');
    if (i == start || v > 255) return dravel::platform::kInvalidArgument;
    f[k] = v;
  }
  if (i < name.size() && name[i] != '.') return dravel::platform::kInvalidArgument;
  // The output is filled only after the whole name has been accepted; a refused name leaves it
  // untouched.
  out.node_fields = {f[0], f[1]};
  out.instance = f[2];
  out.port = f[3];
  return kOk;
}

void SimInterfaceManager::nodeid_extract_slot_fields(const std::vector<std::uint32_t>& node_fields,
                                                     std::uint32_t& first, std::uint32_t& second) {
  // Missing fields read as 0, so an empty or one-element list is allowed.
  first = node_fields.size() > 0 ? node_fields[0] : 0;
  second = node_fields.size() > 1 ? node_fields[1] : 0;
}

// reading: the simulated router numbers its adapters as the instances.
std::uint32_t SimInterfaceManager::nodeid_inst_to_spaid(std::uint32_t instance) { return instance; }

Status SimInterfaceManager::get_parent(std::uint32_t ifhandle, std::uint32_t& parent) {
  if (Status s = faults_.check("ifmgr_get_parent"); s != kOk) return s;
  std::lock_guard g(m_);
  auto it = intfs_.find(ifhandle);
  if (it == intfs_.end()) return dravel::platform::kNotFound;
  parent = it->second.parent;
  return kOk;
}

std::vector<std::uint32_t> SimInterfaceManager::attributes() const {
  std::lock_guard g(m_);
  return attributes_;
}

void SimInterfaceManager::add_interface(const std::string& name, std::uint32_t ifhandle, std::uint32_t parent) {
  std::lock_guard g(m_);
  // Adding a handle again replaces its name and parent.
  intfs_[ifhandle] = {name, parent};
}

// Delivers a message to the client's handler on the loop. It needs both a registered handler and
// the core stored by event_conn_create; without either it returns false and posts nothing. A true
// result means queued, not yet handled.
bool SimInterfaceManager::send(dravel::platform::IfMessage msg) {
  std::shared_ptr<EvmCore> core;
  {
    std::lock_guard g(m_);
    if (!handler_ || !core_) return false;
    core = core_;
  }
  // The handler is looked up again on the loop: an unbind in between drops the message.
  return core->post([this, msg = std::move(msg)] {
    std::function<void(const dravel::platform::IfMessage&)> h;
    {
      std::lock_guard g(m_);
      h = handler_;
    }
    // Called after the lock is released, so the handler may call back into the simulator, for
    // example get_parent, which takes m_.
    if (h) h(msg);
  });
}

bool SimInterfaceManager::link(std::uint32_t ifhandle, bool up) {
  dravel::platform::IfMessage msg;
  msg.opcode = 20;
  {
    std::lock_guard g(m_);
    auto it = intfs_.find(ifhandle);
    if (it == intfs_.end()) return false;
    // The record carries the pair {1, 3} for up and {1, 2} for down. The 1 behind the name sets it
    // apart from the record that remove sends, which has 0 there.
    msg.records.push_back({ifhandle, it->second.name, 1, {{1, up ? 3u : 2u}}});
  }
  // Outside the block above because send takes m_ itself.
  return send(std::move(msg));
}

// Takes the interface out of the table and then announces it. The entry is gone even if send
// returns false, and by the time the handler runs get_parent answers kNotFound.
bool SimInterfaceManager::remove(std::uint32_t ifhandle) {
  dravel::platform::IfMessage msg;
  msg.opcode = 20;
  {
    std::lock_guard g(m_);
    auto it = intfs_.find(ifhandle);
    if (it == intfs_.end()) return false;
    // Built before the erase, which would invalidate the iterator the name is read through.
    msg.records.push_back({ifhandle, it->second.name, 0, {}});
    intfs_.erase(it);
  }
  return send(std::move(msg));
}

bool SimInterfaceManager::close_connection() {
  std::shared_ptr<EvmCore> core;
  {
    std::lock_guard g(m_);
    if (!on_close_ || !core_) return false;
    core = core_;
  }
  // The callback is read on the loop and called outside the lock, so it is free to take m_ through
  // other calls or to destroy the connection, whose destructor locks it.
  return core->post([this] {
    std::function<void(std::uint32_t)> f;
    {
      std::lock_guard g(m_);
      f = on_close_;
    }
    if (f) f(0x2000);
  });
}

// Gives dravel access to the one inventory state in SimInventory. Callbacks are posted to the core
// with the lock held, but as copies, so they run later on the loop.
class SimInvHandle final : public dravel::platform::InvHandle {
 public:
  SimInvHandle(SimInventory& inv, std::shared_ptr<EvmCore> core) : inv_(inv), core_(std::move(core)) {}
  // Removes callbacks and core together, after which offer_endpoints and notify_disconnect return
  // false. Callbacks posted before this are copies and stay queued.
  ~SimInvHandle() override {
    std::lock_guard g(inv_.m_);
    inv_.cbs_ = {};
    inv_.core_.reset();
  }
  void set_callbacks(dravel::platform::InvCallbacks cbs) override {
    std::lock_guard g(inv_.m_);
    inv_.cbs_ = std::move(cbs);
  }
  Status connect() override {
    if (Status s = inv_.faults_.check("inv_connect"); s != kOk) return s;
    std::lock_guard g(inv_.m_);
    // With the service down the call still returns kOk and only notes that someone waits.
    // set_service_up(true) then completes the connect and posts the callback.
    if (!inv_.up_) {
      inv_.waiting_ = true;
      return kOk;
    }
    inv_.transport_connected_ = true;
    // The connect callback follows on the handle's light manager.
    if (inv_.cbs_.connected) core_->post(inv_.cbs_.connected);
    return kOk;
  }
  Status retrieve_inv_data_group(const dravel::platform::InvDataGroupQuery& q, void* query_context) override {
    if (Status s = inv_.faults_.check("inv_retrieve_inv_data_group"); s != kOk) return s;
    std::lock_guard g(inv_.m_);
    if (!inv_.transport_connected_) return dravel::platform::kNotConnected;
    // Recorded only for queries that passed the fault and connection checks; refused ones do not
    // show up in queries().
    inv_.queries_.push_back({q.eid.encoded, q.type, q.subtype, q.field_value, q.flags});
    dravel::platform::InvDataGroupResponse r;
    r.status = 1;
    r.message_id = ++inv_.message_id_;
    r.type = q.type;
    r.subtype = q.subtype;
    // All entries added by the test are returned, whatever the query asks for; what was asked can
    // be checked through queries().
    r.entries = inv_.entries_;
    if (inv_.cbs_.data_group_response)
      core_->post([cb = inv_.cbs_.data_group_response, r, query_context] { cb(r, query_context); });
    return kOk;
  }
  dravel::platform::InvEndpoint current_endpoint() override {
    std::lock_guard g(inv_.m_);
    return inv_.current_;
  }
  bool connected_or_connecting() override {
    std::lock_guard g(inv_.m_);
    return inv_.transport_connected_;
  }
  // Changes the state and counts the call but posts no disconnected callback; a test triggers that
  // one with notify_disconnect.
  Status ipcc_disconnect() override {
    if (Status s = inv_.faults_.check("ipcc_disconnect"); s != kOk) return s;
    std::lock_guard g(inv_.m_);
    inv_.transport_connected_ = false;
    ++inv_.disconnects_;
    return kOk;
  }
  Status connect_with_endpoint(const dravel::platform::InvEndpoint& ep) override {
    std::lock_guard g(inv_.m_);
    // Noted before the fault check, so connects() also lists attempts that were made to fail.
    // Those leave the current endpoint and the connection state as they were.
    inv_.connects_.push_back(ep);
    if (Status s = inv_.faults_.check("connect_with_endpoint"); s != kOk) return s;
    inv_.current_ = ep;
    inv_.transport_connected_ = true;
    return kOk;
  }

 private:
  SimInventory& inv_;
  std::shared_ptr<EvmCore> core_;  // the light manager may be dropped first
};

Made<dravel::platform::InvHandle> SimInventory::inv_handle_create(dravel::platform::EventManager& levm) {
  if (Status s = faults_.check("inv_handle_create"); s != kOk) return {nullptr, s};
  auto core = core_of(levm);
  if (!core) return {nullptr, dravel::platform::kInvalidArgument};
  {
    std::lock_guard g(m_);
    core_ = core;
  }
  return {std::make_unique<SimInvHandle>(*this, std::move(core)), kOk};
}

// reading: the service's encoding is the id's bytes behind a length byte.
Status SimInventory::convert_eid_to_tesl_eid(const std::vector<unsigned char>& eid,
                                             dravel::platform::InvTeslEid& out) {
  if (Status s = faults_.check("inv_util_convert_eid_to_tesl_eid"); s != kOk) return s;
  // The bytes 11 22 become 02 11 22, and an empty id becomes a single 0. The length fits its byte
  // for ids of up to 255 bytes.
  out.encoded.assign(1, static_cast<unsigned char>(eid.size()));
  out.encoded.insert(out.encoded.end(), eid.begin(), eid.end());
  return kOk;
}

void SimInventory::add_entry(const std::string& name, const std::string& product_id) {
  std::lock_guard g(m_);
  entries_.push_back({name, product_id});
}

// Going down affects later connects only: a transport that is already connected stays so.
void SimInventory::set_service_up(bool up) {
  std::lock_guard g(m_);
  up_ = up;
  if (up && waiting_) {
    // Reset before the callback is posted, so a repeated call with true does not report the same
    // connect twice.
    waiting_ = false;
    transport_connected_ = true;
    if (core_ && cbs_.connected) core_->post(cbs_.connected);
  }
}

std::vector<SimInventory::Query> SimInventory::queries() const {
  std::lock_guard g(m_);
  return queries_;
}

// Posts the candidates to the endpoint filter callback. Whatever the filter decides is seen
// through connects() and disconnects(), as its outcome is not returned here.
bool SimInventory::offer_endpoints(std::vector<dravel::platform::InvEndpoint> eps) {
  std::lock_guard g(m_);
  if (!core_ || !cbs_.endpoint_filter) return false;
  return core_->post([cb = cbs_.endpoint_filter, eps = std::move(eps)] { cb(eps); });
}

// Sets the state silently, without a callback, so a test can prepare the situation in which it
// then offers endpoints or reports a disconnect.
void SimInventory::set_transport(dravel::platform::InvEndpoint current, bool connected) {
  std::lock_guard g(m_);
  current_ = current;
  transport_connected_ = connected;
}

// Runs the callback alone and leaves the connection state as it is; set_transport changes that
// separately.
bool SimInventory::notify_disconnect() {
  std::lock_guard g(m_);
  if (!core_ || !cbs_.disconnected) return false;
  return core_->post(cbs_.disconnected);
}

std::vector<dravel::platform::InvEndpoint> SimInventory::connects() const {
  std::lock_guard g(m_);
  return connects_;
}

int SimInventory::disconnects() const {
  std::lock_guard g(m_);
  return disconnects_;
}

}  // namespace router_sim
