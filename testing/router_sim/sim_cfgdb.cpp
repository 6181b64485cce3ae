/*
 * Stands in for the configuration database: it keeps one registration, runs commits against it and
 * handles tuples and reversible passwords. bind makes a connection, the callbacks are set on a
 * function table, and register_verify_apply copies both together with the loop. From then on
 * commit posts one event to that loop, which runs verify and, if accepted, apply, and reports
 * through a future. A mutex guards the registration. Most service calls first ask the fault table
 * whether they should fail.
 */
#include "testing/router_sim/sim_cfgdb.h"

#include <fmt/format.h>

namespace router_sim {

using dravel::platform::kOk;

namespace {

class SimCfgdbConn final : public dravel::platform::CfgdbConn {
 public:
  explicit SimCfgdbConn(std::string p) : path_(std::move(p)) {}
  const std::string& bind_path() const override { return path_; }

 private:
  std::string path_;
};

class SimFns final : public dravel::platform::CfgVerifyApplyFns {
 public:
  void set_verify(dravel::platform::CfgVerifyFn fn) override { verify = std::move(fn); }
  void set_apply(dravel::platform::CfgApplyFn fn) override { apply = std::move(fn); }
  dravel::platform::CfgVerifyFn verify;
  dravel::platform::CfgApplyFn apply;
};

// reading: the simulator's "type 7" is the bytes XOR-ed with a repeating key
// after a two-digit decimal seed, in upper-case hex: reversible, and
// recognisable enough for pw_valid to refuse arbitrary text.
constexpr std::string_view kKey = "dsfd;kfoA,.iyewrkldJKDHSUBsgvca69834ncxv9873254k;fg87";

// Lower-case digits are refused, in line with the encoder, which writes upper case only.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> type7_decode(std::string_view enc) {
  if (enc.size() < 2 || enc.size() % 2 != 0) return std::nullopt;
  if (enc[0] < '0' || enc[0] > '9' || enc[1] < '0' || enc[1] > '9') return std::nullopt;
  const std::size_t seed = static_cast<std::size_t>((enc[0] - '0') * 10 + (enc[1] - '0'));
  // The seed is an offset into the key, so two digits beyond its length, such as 99, are refused.
  if (seed >= kKey.size()) return std::nullopt;
  std::string out;
  for (std::size_t i = 2; i < enc.size(); i += 2) {
    const int hi = hex_digit(enc[i]), lo = hex_digit(enc[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // out.size() is the index of the byte being decoded, so the key position matches seed + i in
    // type7_encode. The two must change together.
    out.push_back(static_cast<char>((hi * 16 + lo) ^ kKey[(seed + out.size()) % kKey.size()]));
  }
  return out;
}

}  // namespace

// The seed depends only on the length, so equal passwords give equal text and tests can compare
// it. For "a" the seed is 1, and 0x61 XOR the key's second character 's' (0x73) is 0x12, which
// gives "0112".
std::string type7_encode(std::string_view plain) {
  const std::size_t seed = plain.size() % 16;
  std::string out = fmt::format("{:02d}", seed);
  for (std::size_t i = 0; i < plain.size(); ++i)
    out += fmt::format("{:02X}", static_cast<unsigned char>(plain[i] ^ kKey[(seed + i) % kKey.size()]));
  return out;
}

dravel::platform::CfgTuple cfg_tuple(std::optional<std::string> a, std::optional<std::string> b,
                                      std::optional<std::string> c, std::optional<std::string> d) {
  // The tuple has four fields however few are given; the absent ones stay in place as nullopt,
  // which keeps each field's position and mask bit fixed.
  return dravel::platform::CfgTuple{{std::move(a), std::move(b), std::move(c), std::move(d)}};
}

Made<dravel::platform::CfgdbConn> SimCfgdb::bind(const std::string& path) {
  if (Status s = faults_.check("cfgdb_bind"); s != kOk) return {nullptr, s};
  if (path.empty()) return {nullptr, dravel::platform::kInvalidArgument};
  std::lock_guard g(m_);
  bind_path_ = path;
  return {std::make_unique<SimCfgdbConn>(path), kOk};
}

Made<dravel::platform::CfgVerifyApplyFns> SimCfgdb::verify_apply_fns_init() {
  if (Status s = faults_.check("cfgdb_verify_apply_fns_init"); s != kOk) return {nullptr, s};
  return {std::make_unique<SimFns>(), kOk};
}

// Both callbacks must be set on fns before this call, since they are copied here; setting them
// later has no effect on commits. A second registration replaces the first.
Status SimCfgdb::register_verify_apply(dravel::platform::CfgdbConn& conn, dravel::platform::CfgVerifyApplyFns& fns,
                                       dravel::platform::EventManager& evm, int a, int b, int c) {
  if (Status s = faults_.check("cfgdb_register_verify_apply"); s != kOk) return s;
  auto* f = dynamic_cast<SimFns*>(&fns);
  auto core = core_of(evm);
  if (!f || !core || !f->verify || !f->apply) return dravel::platform::kInvalidArgument;
  std::lock_guard g(m_);
  bind_path_ = conn.bind_path();
  core_ = std::move(core);
  verify_ = f->verify;
  apply_ = f->apply;
  values_ = {a, b, c};
  return kOk;
}

Status SimCfgdb::tuple_unpack_mask(const dravel::platform::CfgTuple& tuple, std::string_view format,
                                   std::vector<std::string>& out, std::uint32_t& mask) {
  if (Status s = faults_.check("tuple_unpack_mask"); s != kOk) return s;
  std::size_t n = 0;
  // Counts the "%s" places and steps over the 's' of each. Writing i + 1 < size, and not i < size
  // - 1, keeps an empty format from wrapping around to a huge bound.
  for (std::size_t i = 0; i + 1 < format.size(); ++i)
    if (format[i] == '%' && format[i + 1] == 's') ++n, ++i;
  // reading: a tuple with more fields than the format has places does not unpack.
  if (n == 0 || tuple.fields.size() > n) return dravel::platform::kInvalidArgument;
  // Outputs are written only from here on, so a refused tuple leaves the caller's values as they
  // were.
  out.assign(n, "");
  mask = 0;
  for (std::size_t i = 0; i < tuple.fields.size(); ++i) {
    if (!tuple.fields[i]) continue;
    out[i] = *tuple.fields[i];
    // With fields 0 and 2 present the mask becomes 1 | 4 = 5.
    mask |= 1u << i;
  }
  return kOk;
}

std::string SimCfgdb::tuple_text(const dravel::platform::CfgTuple& tuple) {
  // reading: the fields in brackets, comma-separated, "-" for an absent one.
  std::string t = "[";
  for (std::size_t i = 0; i < tuple.fields.size(); ++i) {
    if (i) t += ",";
    t += tuple.fields[i] ? *tuple.fields[i] : "-";
  }
  return t + "]";
}

bool SimCfgdb::pw_valid(int type, std::string_view encoded) {
  // The return type has no room for a status, so an injected failure shows up as an invalid
  // password.
  if (faults_.check("pw_valid") != kOk) return false;
  return type == dravel::platform::kPasswordType7 && type7_decode(encoded).has_value();
}

Status SimCfgdb::pw_decrypt(int type, std::string_view encoded, std::string& plain) {
  if (Status s = faults_.check("pw_decrypt"); s != kOk) return s;
  if (type != dravel::platform::kPasswordType7) return dravel::platform::kInvalidArgument;
  auto p = type7_decode(encoded);
  if (!p) return dravel::platform::kInvalidArgument;
  plain = std::move(*p);
  return kOk;
}

// The future is fulfilled on each path: with a default outcome when nothing is registered or the
// loop refuses the event, otherwise by the event itself. Waiting for it on the loop's own thread
// would block the event it waits for.
std::future<CommitOutcome> SimCfgdb::commit(std::vector<std::string> elements, int event,
                                            std::optional<dravel::platform::CfgTuple> value) {
  auto promise = std::make_shared<std::promise<CommitOutcome>>();  // shared by the queued event and a drop
  auto fut = promise->get_future();
  std::lock_guard g(m_);
  if (!core_) {
    promise->set_value({});
    return fut;
  }
  dravel::platform::CfgItem item;
  item.path = bind_path_;
  // Adds a slash only where one is missing: "/cfg/gl/dravel/" with ord_z and cfg_file gives
  // "/cfg/gl/dravel/ord_z/cfg_file".
  for (const auto& e : elements) item.path += (item.path.ends_with('/') ? "" : "/") + e;
  item.elements = std::move(elements);
  item.event = event;
  item.value = std::move(value);
  // The event carries its own copies of the callbacks and the item, so it runs without m_ and a
  // new registration does not affect a commit already queued.
  const bool queued = core_->post([promise, verify = verify_, apply = apply_, item = std::move(item)] {
    CommitOutcome o;
    o.delivered = true;
    o.accepted = verify(item);
    // A refused item leaves applied false and apply_result at its default, so read the result only
    // when applied is true.
    if (o.accepted) {
      o.apply_result = apply(item);
      o.applied = true;
    }
    promise->set_value(o);
  });
  if (!queued) promise->set_value({});
  return fut;
}

bool SimCfgdb::registered() const {
  std::lock_guard g(m_);
  return core_ != nullptr;
}

std::vector<int> SimCfgdb::registration_values() const {
  std::lock_guard g(m_);
  return values_;
}

std::string SimCfgdb::bind_path() const {
  std::lock_guard g(m_);
  return bind_path_;
}

}  // namespace router_sim
