#include "wuro/lib/paxu/paxu_messages.h"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>

#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/paxu_obj_ctxt.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;
using common::ReadResult;

constexpr std::uint8_t kBranchPaxu = 0x71;
constexpr std::uint16_t kLeafDetails = 0x0002;
constexpr std::uint16_t kLeafActionCreate = 0x7001;

std::string ref_text(const json& v, bool wide) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer())
    return wide ? fmt::format("0x{:04X}", v.get<std::int64_t>()) : fmt::format("0x{:02X}", v.get<std::int64_t>());
  return v.dump();
}

// A request's description is shown only in the verbose frame dump.
std::string attr_desc(int verbose, const json& branch, const json& leaf) {
  return verbose > 0 ? ref_text(branch, false) + "/" + ref_text(leaf, true) : std::string();
}

common::Clock::duration secs(double s) { return common::Clock::seconds(s); }

const char* kind_text(PaxuKind k) {
  switch (k) {
    case PaxuKind::get: return "Get Request";
    case PaxuKind::set: return "Set Request";
    case PaxuKind::read_hw: return "Read HW Request";
    case PaxuKind::write_hw: return "Write HW Request";
    case PaxuKind::file_transfer: return "FileTransfer frame";
  }
  return "request";
}

}  // namespace

namespace file_xfer {

std::optional<Bytes> write_request(std::string_view file_name) {
  auto name = text_to_octets(file_name);
  if (!name) return std::nullopt;
  Bytes out{WRITE_REQUEST};
  out.insert(out.end(), name->begin(), name->end());
  return out;
}

Bytes data(std::uint16_t block, ByteView bytes) {
  const auto width = static_cast<std::uint16_t>(std::min<std::size_t>(bytes.size(), 0xFFFF));
  Bytes out;
  out.reserve(5 + width);
  out.push_back(DATA);
  out.push_back(static_cast<std::uint8_t>(block >> 8));
  out.push_back(static_cast<std::uint8_t>(block));
  out.push_back(static_cast<std::uint8_t>(width >> 8));
  out.push_back(static_cast<std::uint8_t>(width));
  out.insert(out.end(), bytes.begin(), bytes.begin() + width);
  return out;
}

Bytes ack(std::uint16_t block, std::uint8_t code) {
  return Bytes{ACK, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block), code};
}

AckRsp ack_rsp(ByteView b) {
  AckRsp r;
  if (b.size() >= 2) r.block = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  if (b.size() >= 3) r.code = b[2];
  return r;
}

}  // namespace file_xfer

Paxu_Messages::Paxu_Messages(PaxuMessagesOptions o)
    : o_(std::move(o)),
      codecs_(o_.olt_mac, o_.codec_source),
      engine_(RequestEngine::Options{"OLT " + o_.olt_mac, "PAXU", o_.clock, ReqPending::TIMEOUT,
                                     1, MAX_CORTAG, o_.first_cortag, MAX_PAXU_SEGMENTS}),
      cortag_en_(o_.cortagEn) {
  Paxu_Response::Options ro;
  ro.interface = o_.interface;
  ro.da = o_.olt_mac;
  ro.etype = o_.etype;
  ro.verbose = o_.verbose;
  ro.timeout = o_.sniffer_timeout;
  ro.global_sniffer = o_.global_sniffer;
  ro.mgmt_interface = o_.mgmt_interface;
  ro.clock = o_.clock;
  ro.lookup = &lookup_;
  ro.codecs = &codecs_;
  response_ = std::make_unique<Paxu_Response>(std::move(ro));
  response_->enable_tags(o_.cortagEn);
  OAM_Send::Params sp;
  sp.verbose = o_.verbose;
  sp.etype = o_.etype;
  sp.da = o_.olt_mac;
  sp.interface = o_.interface;
  sp.socket = o_.socket;
  sp.ensure_min = o_.ensure_min;
  send_ = std::make_unique<Paxu_Send>(std::move(sp), o_.transmit);
}

Paxu_Messages::~Paxu_Messages() { finish(); }

void Paxu_Messages::finish() {
  if (response_) response_->finish();
}

void Paxu_Messages::set_version(std::string version) { codecs_.set_version(std::move(version)); }

std::string Paxu_Messages::olt_version() const { return codecs_.version(); }

void Paxu_Messages::change_timeout_warnings(bool state) { response_->change_timeout_warnings(state); }
void Paxu_Messages::clear_timeout_warnings() { response_->clear_timeout_warnings(); }

void Paxu_Messages::enable_cortag(bool flag) {
  cortag_en_ = flag;
  response_->enable_tags(flag);
}

std::uint32_t Paxu_Messages::next_cortag() {
  auto ex = engine_.open();
  return ex ? ex->next_tag() : 0;
}

std::optional<Exchange> Paxu_Messages::open_exchange(std::string_view what) {
  auto ex = engine_.open();
  if (!ex) ERROR("OLT {}  Unable to send {}", o_.olt_mac, what);
  return ex;
}

bool Paxu_Messages::send_request(Exchange& ex, PaxuKind kind, ByteView tlvs, PaxuStore config, std::string_view desc,
                                 PaxuTag tag) {
  std::optional<std::uint32_t> t;
  if ((kind == PaxuKind::get || kind == PaxuKind::set) && cortag_en_.load())
    t = tag == PaxuTag::repeat ? ex.last_tag() : ex.next_tag();
  switch (kind) {
    case PaxuKind::get: return !send_->get_request(ex, tlvs, config, desc, t).empty();
    case PaxuKind::set: return !send_->set_request(ex, tlvs, config, desc, t).empty();
    case PaxuKind::read_hw: return !send_->get_register_request(ex, tlvs, desc).empty();
    case PaxuKind::write_hw: return !send_->set_register_request(ex, tlvs, desc).empty();
    case PaxuKind::file_transfer: return !send_->file_transfer(ex, tlvs, desc).empty();
  }
  return false;
}

RawReply Paxu_Messages::request(Exchange& ex, PaxuKind kind, ByteView tlvs, common::Clock::duration timeout,
                                PaxuStore config, std::string_view desc, PaxuTag tag, bool frames_expected) {
  const auto t0 = std::chrono::steady_clock::now();
  RawReply r = ex.request(
      *response_, timeout, [&] { return send_request(ex, kind, tlvs, config, desc, tag); }, frames_expected);
  response_->record(r, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                      std::chrono::steady_clock::now() - t0)
                                                      .count()),
                    frames_expected);
  return r;
}

RawReply Paxu_Messages::request(PaxuKind kind, ByteView tlvs, common::Clock::duration timeout, PaxuStore config,
                                std::string_view desc) {
  auto ex = open_exchange(kind_text(kind));
  if (!ex) return RawReply{};
  return request(*ex, kind, tlvs, timeout, config, desc);
}

std::vector<std::uint32_t> Paxu_Messages::build_tag_list(std::optional<std::uint32_t> t1, std::optional<std::uint32_t> v1,
                                                         std::optional<std::uint32_t> t2, std::optional<std::uint32_t> v2,
                                                         std::optional<std::uint32_t> t3, std::optional<std::uint32_t> v3,
                                                         std::optional<std::uint32_t> t4, std::optional<std::uint32_t> v4) {
  std::vector<std::uint32_t> out;
  const std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> pairs[] = {{t1, v1}, {t2, v2}, {t3, v3}, {t4, v4}};
  for (const auto& [t, v] : pairs) {
    if (!t || !v) break;
    out.push_back((*t << 16) | (*v & 0xFFFF));
  }
  return out;
}

json Paxu_Messages::get_paxu_msg_stats() const {
  json s = send_->get_paxu_msg_stats();
  const json r = response_->get_paxu_msg_stats();
  for (auto it = r.begin(); it != r.end(); ++it) s[it.key()] = it.value();
  return s;
}

void Paxu_Messages::clear_paxu_msg_stats() {
  send_->clear_paxu_msg_stats();
  response_->clear_paxu_msg_stats();
}

std::optional<std::uint16_t> Paxu_Messages::resolve_object(const json& t) const {
  if (t.is_number_integer() && t.get<std::int64_t>() >= 0 && t.get<std::int64_t>() <= 0xFFFF)
    return static_cast<std::uint16_t>(t.get<std::int64_t>());
  if (t.is_string())
    if (auto c = paxu_object_types_enum_key_to_val.find(t.get_ref<const std::string&>()))
      return static_cast<std::uint16_t>(*c);
  ERROR("Unrecognized Object Context Type {}", ref_text(t, true));
  return std::nullopt;
}

std::optional<std::pair<std::uint8_t, std::uint16_t>> Paxu_Messages::resolve_attr(const json& branch,
                                                                                   const json& leaf) const {
  std::optional<std::uint8_t> b;
  if (branch.is_number_integer()) {
    const auto v = branch.get<std::int64_t>();
    if (v > 0 && v <= 0xFF) b = static_cast<std::uint8_t>(v);
  } else if (branch.is_string()) {
    b = lookup_.get_branch_id(branch.get_ref<const std::string&>());
    if (b == 0) b.reset();
  }
  if (!b) {
    ERROR("Unrecognized Branch {}", ref_text(branch, false));
    return std::nullopt;
  }
  std::optional<std::uint16_t> l;
  if (leaf.is_number_integer()) {
    const auto v = leaf.get<std::int64_t>();
    if (v > 0 && v <= 0x7FFF) l = static_cast<std::uint16_t>(v);
  } else if (leaf.is_string()) {
    auto id = lookup_.get_attribute_id(*b, PaxuRef::from_json(leaf));
    if (id != 0) l = id;
  }
  if (!l) {
    ERROR("Unrecognized Leaf {} on Branch {}", ref_text(leaf, true), ref_text(branch, false));
    return std::nullopt;
  }
  return std::make_pair(*b, *l);
}

namespace {
ReadResult map_enum(const ReadResult& v, const CodeToName* en, std::uint8_t branch, std::uint16_t leaf, bool* missing) {
  if (!en || !v.has_value() || !v.value().is_number_unsigned()) return v;
  auto name = en->find(static_cast<std::uint32_t>(v.value().get<std::uint64_t>()));
  if (!name) {
    ERROR("Value: {} not found in enum {} for branch 0x{:02X} leaf 0x{:04X}", v.value().dump(), "given", branch, leaf);
    if (missing) *missing = true;
    return ReadResult::empty();
  }
  return ReadResult::of(std::string(*name));
}
}  // namespace

DeviceReply Paxu_Messages::get_one(Exchange* ex, std::uint8_t branch, std::uint16_t leaf, std::uint16_t type,
                                   std::uint32_t instance, PaxuStore config, const CodeToName* en,
                                   common::Clock::duration timeout, PaxuTag tag, const std::string& desc) {
  // The object context and the VD, as build_paxu_obj_ctxt_vc and
  // build_paxu_vd lay them out, without a buffer of their own.
  const std::uint8_t tlvs[] = {kObjectContextBranch,
                               static_cast<std::uint8_t>(type >> 8),
                               static_cast<std::uint8_t>(type),
                               4,
                               static_cast<std::uint8_t>(instance >> 24),
                               static_cast<std::uint8_t>(instance >> 16),
                               static_cast<std::uint8_t>(instance >> 8),
                               static_cast<std::uint8_t>(instance),
                               branch,
                               static_cast<std::uint8_t>(leaf >> 8),
                               static_cast<std::uint8_t>(leaf)};
  RawReply raw = ex ? request(*ex, PaxuKind::get, tlvs, timeout, config, desc, tag)
                    : request(PaxuKind::get, tlvs, timeout, config, desc);
  if (!raw) return DeviceReply::no_answer();
  auto entries = get_tlvs_from_frame(*raw.body, lookup_, get_decode_encode_dict(), false, o_.verbose);
  const auto* e = find_entry_by_b_l(entries, branch, leaf);
  if (!e) return DeviceReply::no_answer();
  const AttrCode code{branch, leaf, e->rc};
  if (e->rc != kRcNoError) return DeviceReply::answer(ReadResult::no_answer(), {e->rc}, {code}, {code});
  return DeviceReply::answer(map_enum(e->value, en, branch, leaf, nullptr), {e->rc}, {code});
}

DeviceReply Paxu_Messages::get_attribute(const json& branch, const json& leaf, const json& object_type,
                                         std::uint32_t instance, PaxuStore config, const CodeToName* en,
                                         common::Clock::duration timeout) {
  auto bl = resolve_attr(branch, leaf);
  if (!bl) return DeviceReply::no_answer();
  auto type = resolve_object(object_type);
  if (!type) return DeviceReply::no_answer();
  return get_one(nullptr, bl->first, bl->second, *type, instance, config, en, timeout, PaxuTag::next,
                 attr_desc(o_.verbose, branch, leaf));
}

std::vector<PaxuGetItemResult> Paxu_Messages::get_attributes(const std::vector<PaxuGetItem>& items,
                                                             const json& object_type, std::uint32_t instance,
                                                             PaxuStore config, common::Clock::duration timeout) {
  std::vector<PaxuGetItemResult> out;
  auto type = resolve_object(object_type);
  if (!type) return out;
  struct Wanted {
    std::uint8_t branch;
    std::uint16_t leaf;
    const PaxuGetItem* item;
  };
  std::vector<Wanted> wanted;
  Bytes tlvs = build_paxu_obj_ctxt_vc(*type, instance);
  for (const auto& it : items) {
    // A bad entry costs only itself; the others are still asked for.
    auto bl = resolve_attr(it.branch, it.leaf);
    if (!bl) continue;
    const bool keep = it.clear.has_value() && !*it.clear;
    Bytes vd = build_paxu_vd(bl->first, static_cast<std::uint16_t>(bl->second | (keep ? kLeafFlag : 0)));
    tlvs.insert(tlvs.end(), vd.begin(), vd.end());
    wanted.push_back({bl->first, bl->second, &it});
  }
  if (wanted.empty()) return out;
  for (const auto& w : wanted) out.push_back({w.item->branch, w.item->leaf, ReadResult::no_answer(), std::nullopt});
  RawReply raw = request(PaxuKind::get, tlvs, timeout, config,
                         o_.verbose > 0 ? fmt::format("{} attributes", wanted.size()) : std::string());
  if (!raw) return out;
  auto entries = get_tlvs_from_frame(*raw.body, lookup_, get_decode_encode_dict(), false, o_.verbose);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto* e = find_entry_by_b_l(entries, wanted[i].branch, wanted[i].leaf);
    if (!e) continue;
    if (e->rc != kRcNoError) {
      out[i].rc = e->rc;
      continue;
    }
    bool missing = false;
    auto v = map_enum(e->value, wanted[i].item->enumeration, wanted[i].branch, wanted[i].leaf, &missing);
    out[i].value = missing ? ReadResult::no_answer() : v;
  }
  return out;
}

Paxu_Messages::SetOutcome Paxu_Messages::set_exchange(ByteView tlvs, PaxuStore config, common::Clock::duration timeout,
                                                      const std::string& desc) {
  SetOutcome out{RawReply{}, DeviceReply::no_answer()};
  auto ex = open_exchange(kind_text(PaxuKind::set));
  if (!ex) return out;
  out.raw = request(*ex, PaxuKind::set, tlvs, timeout, config, desc);
  if (!out.raw) return out;
  out.reply = response_->fetch_response_codes_bytes(*out.raw.body);
  // Still inside the Set's exchange: the details are those of this Set.
  if (!out.reply.ok() && !out.reply.codes().empty()) log_details(*ex);
  return out;
}

DeviceReply Paxu_Messages::set_reply(const json& branch, const json& leaf, const json& value, const json& object_type,
                                     std::uint32_t instance, PaxuStore config, common::Clock::duration timeout) {
  auto type = resolve_object(object_type);
  if (!type) return DeviceReply::no_answer();
  Bytes vcs = handle_paxu_set(json::array({json{{"branch", branch}, {"leaf", leaf}, {"value", value}}}), lookup_,
                              get_decode_encode_dict());
  if (vcs.empty()) return DeviceReply::no_answer();
  Bytes tlvs = build_paxu_obj_ctxt_vc(*type, instance);
  tlvs.insert(tlvs.end(), vcs.begin(), vcs.end());
  return set_exchange(tlvs, config, timeout, attr_desc(o_.verbose, branch, leaf)).reply;
}

DeviceReply Paxu_Messages::set_attribute(const json& branch, const json& leaf, const json& value,
                                         const json& object_type, std::uint32_t instance, PaxuStore config,
                                         common::Clock::duration timeout) {
  return set_reply(branch, leaf, value, object_type, instance, config, timeout);
}

namespace {
// The attribute `leaf` names on `branch`, without the lookup's warnings: a
// key that names nothing there just takes no code.
const PaxuAttribute* named_attr(std::int64_t branch, const json& leaf) {
  if (branch < 0 || branch > 0xFF) return nullptr;
  auto name = paxu_branches_enum_val_to_key.find(static_cast<std::uint32_t>(branch));
  const PaxuBranchAttrs* attrs = name ? paxu_attribute_dict.find(*name) : nullptr;
  if (!attrs) return nullptr;
  const PaxuRef ref = PaxuRef::from_json(leaf);
  if (ref.is_code())
    return ref.code() >= 0 && ref.code() <= 0xFFFF ? attrs->find(static_cast<std::uint32_t>(ref.code())) : nullptr;
  if (ref.is_name()) return attrs->find_name(ref.name());
  return nullptr;
}

std::optional<std::int64_t> branch_code(const json& b) {
  if (b.is_number_integer()) return b.get<std::int64_t>();
  if (b.is_string())
    if (auto id = paxu_branches_enum_key_to_val.find(b.get_ref<const std::string&>())) return *id;
  return std::nullopt;
}

bool is_create(const AttrCode& a) { return a.branch == kBranchGeneric && a.leaf == kLeafActionCreate; }

// The instance in the Action Create VC of an answer, when it carries one.
std::optional<std::uint32_t> created_instance(const Paxu_Response& rsp, ByteView body) {
  auto [vc, last] = rsp.get_paxu_vc(kBranchGeneric, kLeafActionCreate, body);
  if (!vc || vc->empty()) return std::nullopt;
  Bytes lv{0, static_cast<std::uint8_t>(vc->size() - 1)};
  lv.insert(lv.end(), vc->begin() + 1, vc->end());
  auto inst = extract_oc_val("Action Create", lv);
  if (inst.has_value() && inst.value().is_number_unsigned())
    return static_cast<std::uint32_t>(inst.value().get<std::uint64_t>());
  return std::nullopt;
}
}  // namespace

std::vector<std::pair<json, int>> codes_by_key(const DeviceReply& reply, const json& keys) {
  std::vector<std::pair<json, int>> out;
  const auto& attrs = reply.attrs();
  std::vector<bool> used(attrs.size(), false);
  if (!attrs.empty() && is_create(attrs.front())) {
    out.emplace_back("Action Create", attrs.front().code);
    used.front() = true;
  }
  if (!keys.is_array()) return out;
  for (const json& k : keys) {
    const json* leaf = &k;
    std::optional<std::int64_t> branch;
    if (k.is_object()) {
      auto l = k.find("leaf");
      if (l == k.end()) continue;
      leaf = &*l;
      if (auto b = k.find("branch"); b != k.end()) {
        branch = branch_code(*b);
        if (!branch) continue;
      }
    }
    for (std::size_t i = 0; i < attrs.size(); ++i) {
      if (used[i] || (branch && attrs[i].branch != *branch)) continue;
      const PaxuAttribute* a = named_attr(attrs[i].branch, *leaf);
      if (!a || a->leaf != attrs[i].leaf) continue;
      used[i] = true;
      out.emplace_back(*leaf, attrs[i].code);
      break;
    }
  }
  return out;
}

DeviceReply Paxu_Messages::set_attributes(const json& entries, const json& object_type, std::uint32_t instance,
                                          PaxuStore config, common::Clock::duration timeout) {
  auto type = resolve_object(object_type);
  if (!type) return DeviceReply::no_answer();
  std::vector<std::size_t> encoded;
  Bytes vcs = handle_paxu_set(entries, lookup_, get_decode_encode_dict(), &encoded);
  if (vcs.empty()) return DeviceReply::no_answer();
  Bytes tlvs = build_paxu_obj_ctxt_vc(*type, instance);
  tlvs.insert(tlvs.end(), vcs.begin(), vcs.end());
  return set_exchange(tlvs, config, timeout,
                      o_.verbose > 0 ? fmt::format("{} attributes", encoded.size()) : std::string())
      .reply;
}

DeviceReply Paxu_Messages::create_set_attributes(const json& parent_type, std::uint32_t parent_instance,
                                                 const json& entries, const json& new_type, PaxuStore config,
                                                 common::Clock::duration timeout) {
  auto ptype = resolve_object(parent_type);
  if (!ptype) {
    ERROR("Unrecognized Object Context Type {} for Parent Object", ref_text(parent_type, true));
    return DeviceReply::no_answer();
  }
  auto ntype = resolve_object(new_type);
  if (!ntype) {
    ERROR("Unrecognized Object Context Type {} for Attribute", ref_text(new_type, true));
    return DeviceReply::no_answer();
  }
  const auto& table = get_decode_encode_dict();
  Bytes create = handle_paxu_set(
      json::array({json{{"branch", "Generic"}, {"leaf", "Action Create"}, {"value", {{"Branch", 0x0C}, {"Leaf", *ntype}}}}}),
      lookup_, table);
  Bytes attrs = handle_paxu_set(entries, lookup_, table);
  if (create.empty() || attrs.empty()) return DeviceReply::no_answer();
  Bytes tlvs = build_paxu_obj_ctxt_vc(*ptype, parent_instance);
  tlvs.insert(tlvs.end(), create.begin(), create.end());
  Bytes oc = build_paxu_obj_ctxt_vc(*ntype, LAST_CREATED_INST);
  tlvs.insert(tlvs.end(), oc.begin(), oc.end());
  tlvs.insert(tlvs.end(), attrs.begin(), attrs.end());
  auto ex = set_exchange(tlvs, config, timeout, "Create and Set");
  if (!ex.raw) return DeviceReply::no_answer();
  const auto instance = created_instance(*response_, *ex.raw.body);
  int create_code = kRcNoError;
  if (!instance) {
    create_code = 0xA0;
    for (const auto& a : ex.reply.attrs())
      if (is_create(a)) create_code = a.code;
  }
  // The create's code leads, so codes_by_key keys it whatever the entries are.
  std::vector<AttrCode> attrs_codes{{kBranchGeneric, kLeafActionCreate, create_code}};
  for (const auto& a : ex.reply.attrs())
    if (!is_create(a)) attrs_codes.push_back(a);
  auto r = DeviceReply::answer(ReadResult::no_answer(), ex.reply.codes(), std::move(attrs_codes), ex.reply.failed(),
                               instance.has_value() && ex.reply.ok());
  if (instance) return std::move(r).with_instance(*instance);
  return r;
}

DeviceReply Paxu_Messages::create_object(std::string_view object_type, std::string_view parent_type, PaxuStore config) {
  auto type = paxu_object_types_enum_key_to_val.find(object_type);
  auto parent = paxu_object_types_enum_key_to_val.find(parent_type);
  if (!type || !parent) {
    ERROR("INTERNAL: Invalid object_to_create: {}", object_type);
    return DeviceReply::refused(0x86);
  }
  Bytes vcs = handle_paxu_set(
      json::array({json{{"branch", "Generic"}, {"leaf", "Action Create"}, {"value", {{"Branch", 0x0C}, {"Leaf", *type}}}}}),
      lookup_, get_decode_encode_dict());
  Bytes tlvs = build_paxu_obj_ctxt_vc(static_cast<std::uint16_t>(*parent), 0);
  tlvs.insert(tlvs.end(), vcs.begin(), vcs.end());
  auto ex = set_exchange(tlvs, config, secs(3), fmt::format("Create {}", object_type));
  if (!ex.raw) return DeviceReply::no_answer();
  const AttrCode created{kBranchGeneric, kLeafActionCreate, kRcNoError};
  if (auto id = created_instance(*response_, *ex.raw.body))
    return DeviceReply::answer(ReadResult::no_answer(), {kRcNoError}, {created}).with_instance(*id);
  auto [vc, last] = response_->get_paxu_vc(kBranchGeneric, kLeafActionCreate, *ex.raw.body);
  std::optional<int> code = ex.reply.code();
  if (last && *last >= 0x80) code = *last;
  if (!code) return DeviceReply::answer(ReadResult::no_answer(), {}, {}, {}, false);
  const AttrCode refused{kBranchGeneric, kLeafActionCreate, *code};
  return DeviceReply::answer(ReadResult::no_answer(), {*code}, {refused}, {refused});
}

DeviceReply Paxu_Messages::delete_object(std::string_view object_type, std::uint32_t id, bool provide_rc_list,
                                         PaxuStore config) {
  auto r = set_reply("Generic", "Action Delete", nullptr, std::string(object_type), id, config, secs(3));
  if (r.ok()) {
    if (o_.verbose > 2) DEBUG("Delete {} succeeded. Id = {}", object_type, id);
    return r;
  }
  if (r.codes().empty()) return r;
  if (r.codes().front() == 0xA5) {
    // Already gone: the state the caller asked for.
    std::vector<int> codes = r.codes();
    std::vector<AttrCode> attrs = r.attrs();
    codes.front() = kRcNoError;
    if (!attrs.empty()) attrs.front().code = kRcNoError;
    std::vector<AttrCode> failed;
    for (const auto& a : attrs)
      if (a.code != kRcNoError) failed.push_back(a);
    return DeviceReply::answer(ReadResult::no_answer(), std::move(codes), std::move(attrs), std::move(failed));
  }
  if (!provide_rc_list)
    ERROR("Failed to Delete {} object with Id = 0x{:X} - {}", object_type, id, response_code_name(r.codes().front()));
  return r;
}

DeviceReply Paxu_Messages::create_traffic_profile(PaxuStore c) { return create_object("Traffic Profile", "Device", c); }
DeviceReply Paxu_Messages::create_traffic_control(PaxuStore c) { return create_object("Traffic Control", "Device", c); }
DeviceReply Paxu_Messages::create_l2sd(PaxuStore c) { return create_object("L2 Switching Domain", "Device", c); }
DeviceReply Paxu_Messages::create_protocol_filter(PaxuStore c) { return create_object("Protocol Filter", "Device", c); }
DeviceReply Paxu_Messages::create_pon_link(PaxuStore c) { return create_object("PON Link", "PON Port", c); }
DeviceReply Paxu_Messages::create_eth_chan(PaxuStore c) { return create_object("ETH Channel", "ETH Port", c); }
DeviceReply Paxu_Messages::delete_traffic_profile(std::uint32_t id, bool p) { return delete_object("Traffic Profile", id, p); }
DeviceReply Paxu_Messages::delete_traffic_control(std::uint32_t id, bool p) { return delete_object("Traffic Control", id, p); }
DeviceReply Paxu_Messages::delete_l2sd(std::uint32_t id, bool p) { return delete_object("L2 Switching Domain", id, p); }
DeviceReply Paxu_Messages::delete_protocol_filter(std::uint32_t id, bool p) { return delete_object("Protocol Filter", id, p); }
DeviceReply Paxu_Messages::delete_pon_link(std::uint32_t id, bool p) { return delete_object("PON Link", id, p); }
DeviceReply Paxu_Messages::delete_eth_chan(std::uint32_t id, bool p) { return delete_object("ETH Channel", id, p); }

DeviceReply Paxu_Messages::inlet_action(bool add, std::uint16_t source_type, std::uint32_t l2sd_id,
                                        std::uint32_t source_id, const json& inlet, PaxuStore config, bool log_result) {
  auto r = set_reply("L2 Switching Domain", add ? "Action Add Inlet entry" : "Action Remove Inlet entry", inlet,
                     "L2 Switching Domain", l2sd_id, config, secs(3));
  if (!log_result) return r;
  const bool chan = source_type == 0x0ECA;
  const std::string what = fmt::format("{} L2Sd Inlet Table Entry {}", add ? "Add" : "Remove", chan ? "Eth Chan" : "Pon Link");
  const std::string tail = fmt::format("l2sd_id = 0x{:X}. {} = 0x{:X}", l2sd_id, chan ? "channel_id" : "pon_link_id", source_id);
  if (!r.ok()) WARNING("{} FAILED. {}", what, tail);
  else if (o_.verbose > 2) DEBUG("{} succeeded. {}", what, tail);
  return r;
}

namespace {
json inlet_record(std::uint16_t type, std::uint32_t id, const std::vector<std::uint32_t>& m, std::uint32_t pop,
                  const std::vector<std::uint32_t>& s, const std::vector<std::uint32_t>& p) {
  return json{{"source", {{"branch", 0x0C}, {"leaf", type}, {"value", id}}},
              {"tag_match", m},
              {"tag_op_pop", pop},
              {"tag_op_set", s},
              {"tag_op_push", p}};
}
}  // namespace

DeviceReply Paxu_Messages::add_l2sd_inlet_table_entry_eth_chan(std::uint32_t l2, std::uint32_t id,
                                                               const std::vector<std::uint32_t>& m, std::uint32_t pop,
                                                               const std::vector<std::uint32_t>& s,
                                                               const std::vector<std::uint32_t>& p, PaxuStore c) {
  return inlet_action(true, 0x0ECA, l2, id, inlet_record(0x0ECA, id, m, pop, s, p), c, true);
}
DeviceReply Paxu_Messages::add_l2sd_inlet_table_entry_pon_link(std::uint32_t l2, std::uint32_t id,
                                                               const std::vector<std::uint32_t>& m, std::uint32_t pop,
                                                               const std::vector<std::uint32_t>& s,
                                                               const std::vector<std::uint32_t>& p, PaxuStore c) {
  return inlet_action(true, 0x0011, l2, id, inlet_record(0x0011, id, m, pop, s, p), c, true);
}
DeviceReply Paxu_Messages::remove_l2sd_inlet_table_entry_eth_chan(std::uint32_t l2, std::uint32_t id,
                                                                  const std::vector<std::uint32_t>& m,
                                                                  std::uint32_t pop,
                                                                  const std::vector<std::uint32_t>& s,
                                                                  const std::vector<std::uint32_t>& p, PaxuStore c) {
  return inlet_action(false, 0x0ECA, l2, id, inlet_record(0x0ECA, id, m, pop, s, p), c, true);
}
DeviceReply Paxu_Messages::remove_l2sd_inlet_table_entry_pon_link(std::uint32_t l2, std::uint32_t id,
                                                                  const std::vector<std::uint32_t>& m,
                                                                  std::uint32_t pop,
                                                                  const std::vector<std::uint32_t>& s,
                                                                  const std::vector<std::uint32_t>& p, PaxuStore c) {
  return inlet_action(false, 0x0011, l2, id, inlet_record(0x0011, id, m, pop, s, p), c, true);
}
DeviceReply Paxu_Messages::remove_l2sd_inlet_table_entry(std::uint32_t l2, const json& inlet, PaxuStore c) {
  return inlet_action(false, 0, l2, 0, inlet, c, false);
}

DeviceReply Paxu_Messages::details(Exchange& ex) {
  // The Get repeats the tag of the request before it in this exchange, so
  // the OLT reports on that request.
  response_->change_timeout_warnings(false);
  auto r = get_one(&ex, kBranchPaxu, kLeafDetails, 0x0DCE, 0, PaxuStore::ram, nullptr, secs(3), PaxuTag::repeat,
                   "PAXU/Details");
  response_->clear_timeout_warnings();
  return r;
}

DeviceReply Paxu_Messages::get_paxu_details() {
  auto ex = open_exchange(kind_text(PaxuKind::get));
  if (!ex) return DeviceReply::no_answer();
  return details(*ex);
}

void Paxu_Messages::log_details(Exchange& ex) {
  auto r = details(ex);
  if (!r.value().has_value() || !r.value().value().is_array()) return;
  for (const auto& row : r.value().value())
    if (row.is_object() && row.contains("Notes") && row["Notes"].is_string())
      ERROR("OLT Details - '{}' ", row["Notes"].get<std::string>());
}

DeviceReply Paxu_Messages::file_exchange(ByteView pdu, common::Clock::duration timeout, std::uint16_t* block) {
  RawReply raw = request(PaxuKind::file_transfer, pdu, timeout);
  if (!raw || raw.body->empty()) return DeviceReply::no_answer();
  const Bytes& body = *raw.body;
  if (body[0] != file_xfer::ACK) {
    ERROR("Unexpected File Transfer Opcode ({})", body[0]);
    return DeviceReply::answer(ReadResult::no_answer(), {file_xfer::UNDEFINED}, {}, {}, false);
  }
  auto ack = file_xfer::ack_rsp(ByteView(body).subspan(1));
  if (block) *block = ack.block;
  return DeviceReply::answer(ReadResult::no_answer(), {ack.code}, {}, {}, ack.code == file_xfer::OK);
}

DeviceReply Paxu_Messages::file_transfer_write(std::string_view file_name) {
  auto pdu = file_xfer::write_request(file_name);
  if (!pdu) {
    ERROR("File name is not Latin-1 text: {}", file_name);
    return DeviceReply::refused(file_xfer::UNDEFINED);
  }
  return file_exchange(*pdu, secs(3), nullptr);
}

std::pair<int, std::uint16_t> Paxu_Messages::file_transfer_data(std::uint16_t block, ByteView bytes) {
  std::uint16_t acked = block;
  const DeviceReply r = file_exchange(file_xfer::data(block, bytes), secs(3), &acked);
  return {r.code().value_or(file_xfer::TIMEOUT), acked};
}

int Paxu_Messages::file_transfer_ack(std::uint8_t code) {
  return file_exchange(file_xfer::ack(0, code), secs(20), nullptr).code().value_or(file_xfer::TIMEOUT);
}

bool Paxu_Messages::send_data_stream(std::string_view text) {
  auto octets = text_to_octets(text);
  if (!octets) return false;
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(octets->size(), 0xFFFF));
  Bytes body{0x5D, 0x10, 0, 0, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  body.insert(body.end(), octets->begin(), octets->begin() + n);
  return !send_->data_stream(body).empty();
}

std::vector<std::string> Paxu_Messages::get_data_stream(common::Clock::duration timeout) {
  return response_->fetch_data_stream(timeout);
}

}  // namespace wuro::paxu
