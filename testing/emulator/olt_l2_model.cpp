/*
 * Answers Create, Delete and Set requests on the layer-2 domains of an emulated OLT, keeping each
 * domain as encoded attribute values in the personality's store. The constructor hooks the
 * handlers in; they check a request and return a result code. Plain attributes are left for the
 * personality to store, while the action leaves turn storing off and write the table they act on
 * themselves. The public methods read and seed the same stored values, so tests and requests see
 * one state; only the log and the count of forced errors live in the model.
 */
#include "testing/emulator/olt_l2_model.h"

#include <algorithm>
#include <cstdio>

#include "testing/emulator/paxu_ec_reader.h"

namespace testkit::emu {

namespace {

namespace ll = l2_leaf;
namespace l2_ot = paxu::obj;

using L2Ref = std::pair<uint16_t, uint32_t>;

// assumption: a new domain is multipoint, learns up to 64 MACs, has no
// outlet, no name and empty tables.
constexpr uint64_t kL2DefaultLimit = 64;
// assumption: the OLT accepts learning limits 0..2046 and names of at most
// 64 characters.
constexpr uint64_t kL2MaxLimit = 2046;
constexpr size_t kL2MaxName = 64;

PaxuAttrKey l2_key(uint32_t domain, uint16_t leaf) { return PaxuAttrKey{l2_ot::kL2Domain, domain, ll::kBranchL2, leaf}; }

std::string l2_hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(v));
  return b;
}

std::string l2_mac_text(const Mac& m) {
  char b[24];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

// The OLT's empty Inlet Table: one entry whose five fields are all empty.
Bytes l2_empty_inlet_table() {
  return paxu::ec::sequence({paxu::ec::empty(), paxu::ec::empty(), paxu::ec::empty(), paxu::ec::empty(), paxu::ec::empty()});
}

// Returns nullopt for a malformed list and an empty vector for a list without tags; l2_parse_inlet
// relies on that difference.
std::optional<std::vector<L2Tag>> l2_read_tags(paxu::EcReader& r) {
  auto list = r.next_record();
  if (!list) return std::nullopt;
  std::vector<L2Tag> out;
  while (!list->at_end()) {
    auto rec = list->next_record();
    if (!rec) return std::nullopt;
    L2Tag t;
    for (std::optional<uint64_t>* f : {&t.tpid, &t.vid}) {
      auto item = rec->next();
      if (!item) return std::nullopt;
      // An empty item leaves the field nullopt. Otherwise at most 8 bytes fit in v, read high byte
      // first: 81 00 gives (0x81 << 8) | 0x00 = 0x8100.
      if (!item->empty) {
        uint64_t v = 0;
        if (item->data.empty() || item->data.size() > 8) return std::nullopt;
        for (uint8_t b : item->data) v = (v << 8) | b;
        *f = v;
      }
    }
    if (!rec->finish()) return std::nullopt;
    out.push_back(t);
  }
  if (!list->finish()) return std::nullopt;
  return out;
}

// An Add / Remove value, or one Inlet Table entry's data.
std::optional<L2Inlet> l2_parse_inlet(const Bytes& v) {
  paxu::EcReader r(v);
  L2Inlet in;
  auto src = r.next_oc();
  if (!src) return std::nullopt;
  in.source = *src;
  auto m = l2_read_tags(r);
  auto pop = r.next_uint();
  // The fields must be read in wire order: source, match, pop, set, push. Each step hands a
  // failure on, so a filled p proves that m, pop and s are filled too, and the one test below
  // covers all four dereferences.
  auto s = m && pop ? l2_read_tags(r) : std::nullopt;
  auto p = s ? l2_read_tags(r) : std::nullopt;
  if (!p || !r.finish()) return std::nullopt;
  in.match = *m;
  in.pop = *pop;
  in.set = *s;
  in.push = *p;
  in.record = v;
  return in;
}

std::vector<L2Inlet> l2_table(const PaxuHookStores& st, uint32_t domain) {
  std::vector<L2Inlet> out;
  auto v = st.get(PaxuStore::Ram, l2_key(domain, ll::kInletTable));
  if (!v || *v == l2_empty_inlet_table()) return out;
  paxu::EcReader r(*v);
  while (!r.at_end()) {
    auto e = r.next();
    if (!e || e->empty) break;
    // An entry that does not parse is passed over, and a caller that writes the list back drops it
    // from the store.
    if (auto in = l2_parse_inlet(e->data)) out.push_back(std::move(*in));
  }
  return out;
}

void l2_store_table(PaxuHookStores& st, uint32_t domain, const std::vector<L2Inlet>& t) {
  // An emptied table goes back to the placeholder that init_domain writes, so it answers as a new
  // one does.
  if (t.empty()) {
    st.set(PaxuStore::Ram, l2_key(domain, ll::kInletTable), l2_empty_inlet_table());
    return;
  }
  Bytes out;
  for (const auto& in : t) {
    Bytes e = paxu::ec::wrap(in.record);
    out.insert(out.end(), e.begin(), e.end());
  }
  st.set(PaxuStore::Ram, l2_key(domain, ll::kInletTable), out);
}

// Three outcomes: a reference with ok true; nullopt with ok true for an explicit none; nullopt
// with ok false for a malformed value. A caller that must tell the last two apart has to look at
// ok.
std::optional<L2Ref> l2_ref(const Bytes& v, bool& ok) {
  ok = false;
  paxu::EcReader r(v);
  auto first = r.next();
  if (!first) return std::nullopt;
  if (first->empty) {
    ok = r.finish();
    return std::nullopt;
  }
  // next() has already consumed the item, so the typed read starts over with a fresh reader.
  paxu::EcReader again(v);
  auto oc = again.next_oc();
  ok = oc && again.finish();
  return ok ? oc : std::nullopt;
}

std::optional<L2Ref> l2_outlet(const PaxuHookStores& st, uint32_t domain) {
  auto v = st.get(PaxuStore::Ram, l2_key(domain, ll::kDefaultOutlet));
  bool ok = false;
  return v ? l2_ref(*v, ok) : std::nullopt;
}

// "-{Link-{OC}, MAC Address-{MAC}}+": one sequence per entry; the empty
// table is a lone empty EC.
Bytes l2_mac_table_value(const std::vector<L2MacEntry>& t) {
  if (t.empty()) return paxu::ec::empty();
  Bytes out;
  for (const auto& e : t) {
    Bytes s = paxu::ec::sequence({paxu::ec::oc(l2_ot::kPonLink, e.link), paxu::ec::mac(e.mac)});
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<L2MacEntry> l2_mac_table(const PaxuHookStores& st, uint32_t domain, uint16_t leaf) {
  std::vector<L2MacEntry> out;
  auto v = st.get(PaxuStore::Ram, l2_key(domain, leaf));
  if (!v || *v == paxu::ec::empty()) return out;
  paxu::EcReader r(*v);
  while (!r.at_end()) {
    auto rec = r.next_record();
    if (!rec) break;
    auto oc = rec->next_oc();
    auto mac = rec->next();
    // The size test also guards the copy below, which writes as many bytes as data holds into a
    // six-byte MAC.
    if (!oc || !mac || mac->data.size() != 6) break;
    L2MacEntry e;
    e.link = oc->second;
    std::copy(mac->data.begin(), mac->data.end(), e.mac.begin());
    out.push_back(e);
  }
  return out;
}

// "Link-{OC}, MAC Address-{MAC}" of a static MAC action.
std::optional<L2MacEntry> l2_mac_action(const PaxuHookStores& st, const Bytes& v) {
  paxu::EcReader r(v);
  auto oc = r.next_oc();
  auto mac = r.next();
  if (!oc || !mac || mac->data.size() != 6 || !r.finish()) return std::nullopt;
  // The link has to exist for a removal too: with the link gone, the answer is kBadParameters
  // before the table is searched.
  if (oc->first != l2_ot::kPonLink || !st.has_object(oc->first, oc->second)) return std::nullopt;
  L2MacEntry e;
  e.link = oc->second;
  std::copy(mac->data.begin(), mac->data.end(), e.mac.begin());
  return e;
}

// Identity of an entry for both Add and Remove. Pop, set and push do not count: an entry added
// with pop 0 is removed by a value with pop 1 if source and match agree. Tags compare in order.
bool l2_same_inlet(const L2Inlet& a, const L2Inlet& b) { return a.source == b.source && a.match == b.match; }

}  // namespace

Bytes l2_tag_list(const std::vector<L2Tag>& tags) {
  std::vector<Bytes> items;
  for (const auto& t : tags)
    items.push_back(paxu::ec::sequence({t.tpid ? paxu::ec::ui(*t.tpid) : paxu::ec::empty(),
                                        t.vid ? paxu::ec::ui(*t.vid) : paxu::ec::empty()}));
  return paxu::ec::sequence(items);
}

// The order of the fields has to stay that of l2_parse_inlet. The sequence around an entry is not
// added here, as l2_store_table does that.
Bytes l2_inlet_record(uint16_t source_type, uint32_t source, const std::vector<L2Tag>& match, uint64_t pop,
                      const std::vector<L2Tag>& set, const std::vector<L2Tag>& push) {
  return paxu::ec::record({paxu::ec::oc(source_type, source), l2_tag_list(match), paxu::ec::ui(pop), l2_tag_list(set),
                           l2_tag_list(push)});
}

// install() runs in the body, after shared_ is made, since a hook may be called from the receive
// thread as soon as it is in place.
OltL2Model::OltL2Model(PaxuPersonality& p) : p_(p), shared_(std::make_shared<Shared>()) { install(); }

OltL2Model::~OltL2Model() { uninstall(); }

void OltL2Model::install() {
  p_.on_create(l2_ot::kL2Domain, [this](PaxuHookStores& st, const PaxuObjectCall& c) { return domain_create(st, c); });
  p_.on_delete(l2_ot::kL2Domain, [this](PaxuHookStores& st, const PaxuObjectCall& c) { return domain_delete(st, c); });
  auto set = [this](uint16_t leaf, auto fn) {
    p_.on_set(l2_ot::kL2Domain, ll::kBranchL2, leaf, [this, fn](PaxuHookStores& st, PaxuSetCall& c) { return (this->*fn)(st, c); });
  };
  p_.on_set(l2_ot::kL2Domain, ll::kBranchL2, ll::kAddInlet,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return inlet_action(st, c, true); });
  p_.on_set(l2_ot::kL2Domain, ll::kBranchL2, ll::kRemoveInlet,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return inlet_action(st, c, false); });
  set(ll::kDefaultOutlet, &OltL2Model::outlet_set);
  set(ll::kSwitchingMode, &OltL2Model::mode_set);
  set(ll::kLearningLimit, &OltL2Model::limit_set);
  set(ll::kClearLearned, &OltL2Model::clear_learned);
  p_.on_set(l2_ot::kL2Domain, paxu::kBranchGeneric, paxu::kLeafName,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return name_set(st, c); });
  // Relies on the three static leaves being consecutive: 0x7004 + 0, 1, 2 are add, remove and
  // clear, and static_action receives the same number.
  for (int what : {0, 1, 2})
    p_.on_set(l2_ot::kL2Domain, ll::kBranchL2, static_cast<uint16_t>(ll::kAddStatic + what),
              [this, what](PaxuHookStores& st, PaxuSetCall& c) { return static_action(st, c, what); });
}

// The hooks hold a bare this, so each one set by install() has to be removed here; a leaf missing
// from the list would leave a call into a destroyed model. A new hook needs a line in both
// methods.
void OltL2Model::uninstall() {
  p_.on_create(l2_ot::kL2Domain, nullptr);
  p_.on_delete(l2_ot::kL2Domain, nullptr);
  for (uint16_t l : {ll::kAddInlet, ll::kRemoveInlet, ll::kDefaultOutlet, ll::kSwitchingMode, ll::kLearningLimit,
                     ll::kClearLearned, ll::kAddStatic, ll::kRemoveStatic, ll::kClearStatic})
    p_.on_set(l2_ot::kL2Domain, ll::kBranchL2, l, nullptr);
  p_.on_set(l2_ot::kL2Domain, paxu::kBranchGeneric, paxu::kLeafName, nullptr);
}

// Takes the mutex itself, and std::mutex is not recursive, so callers must not hold it.
void OltL2Model::note(std::string line) {
  std::lock_guard g(shared_->m);
  shared_->log.push_back(std::move(line));
}

// Shared by the wire Create and add_domain, so both kinds of domain start with the same values.
void OltL2Model::init_domain(PaxuHookStores& st, uint32_t id) {
  st.set(PaxuStore::Ram, l2_key(id, ll::kInletTable), l2_empty_inlet_table());
  st.set(PaxuStore::Ram, l2_key(id, ll::kDefaultOutlet), paxu::ec::empty());
  st.set(PaxuStore::Ram, l2_key(id, ll::kLearningLimit), paxu::ec::ui(kL2DefaultLimit));
  st.set(PaxuStore::Ram, l2_key(id, ll::kLearningMacTable), paxu::ec::empty());
  st.set(PaxuStore::Ram, l2_key(id, ll::kStaticMacTable), paxu::ec::empty());
  st.set(PaxuStore::Ram, l2_key(id, ll::kSwitchingMode), paxu::ec::ui(1));
  st.set(PaxuStore::Ram, PaxuAttrKey{l2_ot::kL2Domain, id, paxu::kBranchGeneric, paxu::kLeafName}, paxu::ec::text(""));
  // The filter reference is the object model's leaf; a new domain has none.
  st.set(PaxuStore::Ram, PaxuAttrKey{l2_ot::kL2Domain, id, 0xCF, 0x0010}, paxu::ec::empty());
}

uint8_t OltL2Model::domain_create(PaxuHookStores& st, const PaxuObjectCall& c) {
  if (c.parent_type != l2_ot::kDevice) return paxu::rc::kBadParameters;
  init_domain(st, c.instance);
  note("create domain " + l2_hex(c.instance));
  return paxu::rc::kNoError;
}

uint8_t OltL2Model::domain_delete(PaxuHookStores&, const PaxuObjectCall& c) {
  note("delete domain " + l2_hex(c.instance));
  return paxu::rc::kNoError;
}

uint8_t OltL2Model::inlet_action(PaxuHookStores& st, PaxuSetCall& c, bool add) {
  // The value is a command holding one entry, not the content of a leaf; the hook updates the
  // Inlet Table itself.
  c.store_value = false;
  auto in = l2_parse_inlet(c.value);
  if (!in) return paxu::rc::kBadParameters;
  const uint32_t d = c.key.instance;
  const bool chan = in->source.first == l2_ot::kEthChannel;
  if ((!chan && in->source.first != l2_ot::kPonLink) || !st.has_object(in->source.first, in->source.second))
    return paxu::rc::kBadParameters;
  auto t = l2_table(st, d);
  auto it = std::find_if(t.begin(), t.end(), [&](const L2Inlet& e) { return l2_same_inlet(e, *in); });
  const std::string what = l2_hex(d) + " " + l2_hex(in->source.first) + ":" + l2_hex(in->source.second);
  if (!add) {
    if (it == t.end()) return paxu::rc::kNotFound;
    t.erase(it);
    l2_store_table(st, d, t);
    note("remove inlet " + what);
    return paxu::rc::kNoError;
  }
  // assumption: a second entry with the same source and match is refused
  // as a bad parameter.
  if (it != t.end()) return paxu::rc::kBadParameters;
  t.push_back(*in);
  l2_store_table(st, d, t);
  note("add inlet " + what);
  // Taken only after note(), which locks the same mutex. The entry is already stored and logged
  // here, so with a count of 1 the first Add answers kInvalidState, and repeating it finds the
  // entry and answers kBadParameters. An Add refused earlier does not use up the count.
  std::lock_guard g(shared_->m);
  if (shared_->bad_state_adds > 0) {
    --shared_->bad_state_adds;
    return paxu::rc::kInvalidState;
  }
  return paxu::rc::kNoError;
}

uint8_t OltL2Model::outlet_set(PaxuHookStores& st, PaxuSetCall& c) {
  bool ok = false;
  auto r = l2_ref(c.value, ok);
  if (!ok) return paxu::rc::kBadParameters;
  const std::string d = l2_hex(c.key.instance);
  // An explicit none is a valid value and clears the outlet. As store_value is left alone, the
  // personality keeps the value.
  if (!r) {
    note("outlet " + d + " none");
    return paxu::rc::kNoError;
  }
  if (r->first != l2_ot::kPonLink || !st.has_object(r->first, r->second)) return paxu::rc::kBadParameters;
  note("outlet " + d + " " + l2_hex(r->first) + ":" + l2_hex(r->second));
  return paxu::rc::kNoError;
}

uint8_t OltL2Model::mode_set(PaxuHookStores& st, PaxuSetCall& c) {
  paxu::EcReader r(c.value);
  auto v = r.next_uint();
  // assumption: "None" (0) cannot be written.
  if (!v || !r.finish() || *v < 1 || *v > 2) return paxu::rc::kBadParameters;
  // The range is checked first, so 3 gives kBadParameters even on a domain in use. To change the
  // mode, remove the inlets and set the outlet to none; even writing the present mode again is
  // refused before that.
  if (!l2_table(st, c.key.instance).empty() || l2_outlet(st, c.key.instance)) return paxu::rc::kInvalidState;
  return paxu::rc::kNoError;
}

uint8_t OltL2Model::limit_set(PaxuHookStores&, PaxuSetCall& c) {
  paxu::EcReader r(c.value);
  auto v = r.next_uint();
  if (!v || !r.finish() || *v > kL2MaxLimit) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

uint8_t OltL2Model::name_set(PaxuHookStores&, PaxuSetCall& c) {
  paxu::EcReader r(c.value);
  auto t = r.next_text();
  if (!t || !r.finish() || t->size() > kL2MaxName) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

// The value is not read, so whatever the request carries is accepted, and no log line is written.
uint8_t OltL2Model::clear_learned(PaxuHookStores& st, PaxuSetCall& c) {
  c.store_value = false;
  st.set(PaxuStore::Ram, l2_key(c.key.instance, ll::kLearningMacTable), paxu::ec::empty());
  return paxu::rc::kNoError;
}

uint8_t OltL2Model::static_action(PaxuHookStores& st, PaxuSetCall& c, int what) {
  c.store_value = false;
  const uint32_t d = c.key.instance;
  auto t = l2_mac_table(st, d, ll::kStaticMacTable);
  if (what == 2) {
    st.set(PaxuStore::Ram, l2_key(d, ll::kStaticMacTable), paxu::ec::empty());
    note("clear static " + l2_hex(d));
    return paxu::rc::kNoError;
  }
  auto e = l2_mac_action(st, c.value);
  if (!e) return paxu::rc::kBadParameters;
  auto it = std::find(t.begin(), t.end(), *e);
  const std::string line = l2_hex(d) + " " + l2_hex(e->link) + " " + l2_mac_text(e->mac);
  if (what == 0) {
    // Adding a pair that is present succeeds and is logged but makes no second row, unlike an
    // inlet, which is refused. The pair is link and MAC, so one MAC may stand under two links.
    if (it == t.end()) t.push_back(*e);
    note("add static " + line);
  } else {
    if (it == t.end()) return paxu::rc::kNotFound;
    t.erase(it);
    note("remove static " + line);
  }
  st.set(PaxuStore::Ram, l2_key(d, ll::kStaticMacTable), l2_mac_table_value(t));
  return paxu::rc::kNoError;
}

std::vector<uint32_t> OltL2Model::domains() const {
  std::vector<uint32_t> out;
  p_.with_stores([&](PaxuHookStores& st) { out = st.instances(l2_ot::kL2Domain); });
  return out;
}

std::vector<L2Inlet> OltL2Model::inlets(uint32_t domain) const {
  std::vector<L2Inlet> out;
  p_.with_stores([&](PaxuHookStores& st) { out = l2_table(st, domain); });
  return out;
}

std::optional<std::pair<uint16_t, uint32_t>> OltL2Model::default_outlet(uint32_t domain) const {
  std::optional<L2Ref> out;
  p_.with_stores([&](PaxuHookStores& st) { out = l2_outlet(st, domain); });
  return out;
}

namespace {
std::optional<uint64_t> l2_uint_of(PaxuPersonality& p, const PaxuAttrKey& k) {
  auto v = p.get(k);
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  auto n = r.next_uint();
  if (!n || !r.finish()) return std::nullopt;
  return n;
}
}  // namespace

std::optional<uint64_t> OltL2Model::switching_mode(uint32_t domain) const { return l2_uint_of(p_, l2_key(domain, ll::kSwitchingMode)); }

std::optional<uint64_t> OltL2Model::learning_limit(uint32_t domain) const { return l2_uint_of(p_, l2_key(domain, ll::kLearningLimit)); }

std::optional<std::string> OltL2Model::name(uint32_t domain) const {
  auto v = p_.get(PaxuAttrKey{l2_ot::kL2Domain, domain, paxu::kBranchGeneric, paxu::kLeafName});
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  return r.next_text();
}

std::vector<L2MacEntry> OltL2Model::static_macs(uint32_t domain) const {
  std::vector<L2MacEntry> out;
  p_.with_stores([&](PaxuHookStores& st) { out = l2_mac_table(st, domain, ll::kStaticMacTable); });
  return out;
}

// Replaces the table as a whole; an empty list clears it. Neither the domain nor the links are
// checked.
void OltL2Model::seed_learned_macs(uint32_t domain, const std::vector<L2MacEntry>& entries) {
  p_.with_stores([&](PaxuHookStores& st) {
    st.set(PaxuStore::Ram, l2_key(domain, ll::kLearningMacTable), l2_mac_table_value(entries));
  });
}

uint32_t OltL2Model::add_domain(const std::vector<Bytes>& inlet_records, std::optional<uint32_t> outlet_link) {
  uint32_t id = 0;
  // One with_stores call covers the whole build, so a request does not meet a half-made domain.
  p_.with_stores([&](PaxuHookStores& st) {
    id = st.create_object(l2_ot::kL2Domain);
    init_domain(st, id);
    std::vector<L2Inlet> t;
    // Records that do not parse are left out, and the source and duplicate checks of inlet_action
    // do not apply.
    for (const auto& rec : inlet_records)
      if (auto in = l2_parse_inlet(rec)) t.push_back(std::move(*in));
    l2_store_table(st, id, t);
    if (outlet_link) st.set(PaxuStore::Ram, l2_key(id, ll::kDefaultOutlet), paxu::ec::oc(l2_ot::kPonLink, *outlet_link));
  });
  return id;
}

void OltL2Model::answer_bad_state_after_add(int times) {
  std::lock_guard g(shared_->m);
  // Sets the count and does not add to it: 2 followed by 1 leaves 1, and 0 turns it off.
  shared_->bad_state_adds = times;
}

std::vector<std::string> OltL2Model::log() const {
  std::lock_guard g(shared_->m);
  return shared_->log;
}

void OltL2Model::clear_log() {
  std::lock_guard g(shared_->m);
  shared_->log.clear();
}

}  // namespace testkit::emu
