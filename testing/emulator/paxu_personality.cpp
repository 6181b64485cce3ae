/*
 * Plays the OLT side of the PAXU protocol for tests: it takes request frames, keeps attribute
 * values in memory and sends back the answer frames a device would. on_frame checks a frame, parse
 * turns it into items and joined values, answer_get, answer_set or answer_file work out the reply,
 * shape cuts it into frames, and deliver sends them. Attribute values sit in one map per store
 * beside a set of existing objects, and a second pair holds what a reboot restores. The mutex m_
 * guards this state; frames, opcode handlers and reset listeners go out with it released, while
 * attribute and object hooks run with it held.
 */
#include "testing/emulator/paxu_personality.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "testing/emulator/paxu_ec_reader.h"
#include "testing/emulator/vc_walk.h"

namespace testkit::emu {

namespace paxu::ec {

// Cuts data into pieces of at most kMaxVcData bytes, each behind one header byte. With 128-byte
// pieces, 300 bytes give three: header 0x82 (two more follow), header 0x81, then header 44 for the
// rest. Empty input gives no bytes at all, not the empty marker that empty() makes.
Bytes wrap(const Bytes& data) {
  Bytes out;
  if (data.empty()) return out;
  const size_t pieces = (data.size() + kMaxVcData - 1) / kMaxVcData;
  for (size_t i = 0; i < pieces; ++i) {
    const size_t from = i * kMaxVcData;
    const size_t len = std::min(kMaxVcData, data.size() - from);
    if (i + 1 < pieces) {
      // The top bit marks a piece with more behind it, and the low seven bits count the pieces
      // still to come. The count stays at 127 while more than that remain, as it has no room to go
      // higher.
      out.push_back(static_cast<uint8_t>(0x80 | std::min<size_t>(pieces - 1 - i, 127)));
    } else {
      // A full last piece is written as 0, because its real length of 128 would set the top bit
      // and read as a continuation.
      out.push_back(static_cast<uint8_t>(len == kMaxVcData ? 0 : len));
    }
    out.insert(out.end(), data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + len));
  }
  return out;
}

namespace {
// Writes the low width bytes of v, highest byte first, filling from the end: 0x1234 with width 2
// gives 12 34. Higher bytes are dropped, so the caller has to pick a width that holds the value.
Bytes paxu_be(uint64_t v, int width) {
  Bytes b(static_cast<size_t>(width));
  for (int i = width - 1; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return b;
}
}  // namespace

// Uses the smallest of 1, 2, 4 or 8 bytes that holds the value. 255 becomes 01 FF, and 256 becomes
// 02 01 00, where the first byte is the length that wrap adds.
Bytes ui(uint64_t v) {
  const int w = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
  return wrap(paxu_be(v, w));
}

// The ranges are symmetric, so -127 fits one byte but -128 already takes two (FF 80). The cast to
// unsigned keeps the two's complement bits, and paxu_be then takes the low bytes.
Bytes si(int64_t v) {
  const int w = (v >= -127 && v <= 127) ? 1 : (v >= -32767 && v <= 32767) ? 2 : (v >= -2147483647 && v <= 2147483647) ? 4 : 8;
  return wrap(paxu_be(static_cast<uint64_t>(v), w));
}

// An empty string has to become the explicit marker, since wrap would give no bytes and the field
// would vanish from a record, shifting those after it.
Bytes text(std::string_view s) { return s.empty() ? empty() : wrap(Bytes(s.begin(), s.end())); }
Bytes octets(const Bytes& b) { return wrap(b); }
Bytes mac(const Mac& m) { return wrap(Bytes(m.begin(), m.end())); }

// An object context as a value inside a table or record: branch, type, the length 4 and a
// four-byte instance make 8 bytes, so the result with its length byte is 9 bytes long. oc_vc
// builds the same 8 bytes without that length, for use directly in a frame.
Bytes oc(uint16_t type, uint32_t instance) {
  Bytes d{kBranchObjectContext, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 4};
  Bytes i = paxu_be(instance, 4);
  d.insert(d.end(), i.begin(), i.end());
  return wrap(d);
}

Bytes vd(uint8_t branch, uint16_t leaf) {
  return wrap(Bytes{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf)});
}

// wrap cannot produce this byte as a header: a last piece stays below 0x80 and a continuation
// counts at least one more piece, so starts at 0x81. That leaves 0x80 free to mean an empty value.
Bytes empty() { return Bytes{0x80}; }

// Joins the fields with no length around them, so a reader must know the field order. sequence
// adds the outer length, which lets rows of a table be told apart.
Bytes record(const std::vector<Bytes>& children) {
  Bytes out;
  for (const auto& c : children) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes sequence(const std::vector<Bytes>& children) { return wrap(record(children)); }

}  // namespace paxu::ec

namespace {

using namespace paxu;

void paxu_put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void paxu_put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

Bytes oc_vc(uint16_t type, uint32_t instance) {
  Bytes b{kBranchObjectContext};
  paxu_put16(b, type);
  b.push_back(4);
  paxu_put32(b, instance);
  return b;
}

// The result code sits in the byte where a value VC has its length, and no data follows it.
Bytes code_vc(uint8_t branch, uint16_t leaf, uint8_t code) {
  Bytes b{branch};
  paxu_put16(b, leaf);
  b.push_back(code);
  return b;
}

// The VCs carrying one value: continuation pieces of 128 bytes with a
// countdown, then the last piece; an empty value is the empty-list VC.
std::vector<Bytes> value_vcs(uint8_t branch, uint16_t leaf, const Bytes& v) {
  std::vector<Bytes> out;
  if (v.empty()) {
    Bytes b{branch};
    paxu_put16(b, leaf);
    b.push_back(1);
    b.push_back(0x80);
    out.push_back(b);
    return out;
  }
  // For 300 bytes the loop sends two pieces of 128 with countdowns 2 and 1, and the last VC then
  // carries the 44 bytes left.
  size_t pos = 0;
  uint8_t countdown = static_cast<uint8_t>(std::min<size_t>(v.size() / kMaxVcData, 255));
  // The test is strictly greater, so a remainder of exactly 128 bytes leaves the loop and goes out
  // as the last piece. With >= the last piece could end up empty, and its length byte 0 would
  // claim 128 bytes.
  while (v.size() - pos > kMaxVcData) {
    Bytes b{branch};
    // The top bit of the leaf tells the receiver that this VC continues in the next one. Real leaf
    // numbers therefore have to stay at or below 0x7FFF.
    paxu_put16(b, static_cast<uint16_t>(leaf | 0x8000));
    b.push_back(countdown--);
    b.insert(b.end(), v.begin() + static_cast<long>(pos), v.begin() + static_cast<long>(pos + kMaxVcData));
    out.push_back(b);
    pos += kMaxVcData;
  }
  const size_t len = v.size() - pos;
  Bytes b{branch};
  paxu_put16(b, leaf);
  // As in wrap, 0 stands for a full piece of 128 bytes.
  b.push_back(static_cast<uint8_t>(len == kMaxVcData ? 0 : len));
  b.insert(b.end(), v.begin() + static_cast<long>(pos), v.end());
  out.push_back(b);
  return out;
}

// Gives the text put in a detail row when a failure has no notes of its own. Code 0x00 reads as
// undetermined, so success is not zero in this protocol's result codes.
const char* code_name(uint8_t code) {
  switch (code) {
    case rc::kNoError: return "No Error";
    case rc::kBadParameters: return "Bad Parameters";
    case rc::kNoResources: return "No Resources";
    case rc::kSystemBusy: return "System Busy";
    case 0x00:
    case rc::kUndetermined: return "Undetermined Error";
    case rc::kUnsupported: return "Unsupported";
    case rc::kHardwareFailure: return "Hardware Failure";
    case rc::kOverflow: return "Overflow";
    case rc::kNotFound: return "Not Found";
    case rc::kInvalidState: return "Invalid State";
    case rc::kTimedOut: return "Timed Out";
    default: return "Unknown";
  }
}

// Leaves 0x5000 to 0x5FFF are counters, which answer_get sets back to zero after a read.
bool is_statistic(uint16_t leaf) { return leaf >= 0x5000 && leaf < 0x6000; }
// Leaves 0x7000 to 0x7FFF trigger something and hold no value, so answer_set acknowledges them
// without storing.
bool is_action(uint16_t leaf) { return leaf >= 0x7000 && leaf < 0x8000; }

struct StoreOp {
  PaxuRequestKind kind;
  PaxuStore store;
};

// Maps a request opcode to what it does and which store it works on. File transfer names RAM only
// to fill the field, as answer_file does not look at the store. An opcode not listed gives
// nullopt, which leaves the request without an answer.
std::optional<StoreOp> request_op(uint8_t opcode) {
  switch (opcode) {
    case op::kGet: return StoreOp{PaxuRequestKind::Get, PaxuStore::Ram};
    case op::kSet: return StoreOp{PaxuRequestKind::Set, PaxuStore::Ram};
    case op::kGetSave: return StoreOp{PaxuRequestKind::Get, PaxuStore::Save};
    case op::kSetSave: return StoreOp{PaxuRequestKind::Set, PaxuStore::Save};
    case op::kGetPers: return StoreOp{PaxuRequestKind::Get, PaxuStore::Pers};
    case op::kSetPers: return StoreOp{PaxuRequestKind::Set, PaxuStore::Pers};
    case op::kGetSyst: return StoreOp{PaxuRequestKind::Get, PaxuStore::Syst};
    case op::kSetSyst: return StoreOp{PaxuRequestKind::Set, PaxuStore::Syst};
    case op::kFileTransfer: return StoreOp{PaxuRequestKind::FileTransfer, PaxuStore::Ram};
    default: return std::nullopt;
  }
}

uint64_t parse_number(const std::string& t) {
  size_t used = 0;
  // Base 0 lets the prefix choose the base: 0x10 is 16, 010 is 8 and 10 is ten.
  const uint64_t v = std::stoull(t, &used, 0);
  // stoull stops quietly at the first character it can't use, so without this test "12abc" would
  // pass as 12.
  if (used != t.size()) throw std::invalid_argument("not a number: " + t);
  return v;
}

struct CounterSeed {
  uint8_t branch;
  uint16_t leaf;
  bool encryption;  // exists from R3.2.0
};

// The NNI port's counters (object ETH Port 0): branch Generic 0x6E, OAM 0x0A,
// Cascading 0xCA, MKA 0xAA.
constexpr CounterSeed kNniCounters[] = {
    {0x6E, 0x501B, false}, {0x6E, 0x501C, false}, {0x6E, 0x501D, false}, {0x6E, 0x501E, false},
    {0x6E, 0x501F, false}, {0x6E, 0x5020, false}, {0x6E, 0x5021, false}, {0x6E, 0x5022, false},
    {0x6E, 0x5023, false}, {0x6E, 0x5024, false}, {0x6E, 0x5025, false}, {0x6E, 0x5026, false},
    {0x6E, 0x5027, false}, {0x6E, 0x5028, false}, {0x6E, 0x500B, false}, {0x6E, 0x500D, false},
    {0x6E, 0x500F, false}, {0x6E, 0x5018, false}, {0x0A, 0x5003, false}, {0x6E, 0x5029, false},
    {0x6E, 0x502B, false}, {0x6E, 0x502D, false}, {0x6E, 0x502A, false}, {0x6E, 0x502C, false},
    {0x6E, 0x502E, false}, {0xCA, 0x5001, false}, {0x0A, 0x5001, false}, {0xCA, 0x5002, false},
    {0x6E, 0x500C, false}, {0x6E, 0x500E, false}, {0x6E, 0x5010, false}, {0x6E, 0x5017, false},
    {0x0A, 0x5004, false}, {0xCA, 0x5004, false}, {0xCA, 0x5006, false}, {0x6E, 0x5001, false},
    {0x0A, 0x5002, false}, {0xCA, 0x5003, false}, {0xCA, 0x5005, false}, {0x6E, 0x5005, false},
    {0x6E, 0x5004, false}, {0x6E, 0x5003, false}, {0x6E, 0x5002, false},
    {0x6E, 0x5007, true},  {0x6E, 0x5008, true},  {0x6E, 0x5009, true},  {0x6E, 0x500A, true},
    {0x6E, 0x5014, true},  {0x6E, 0x5016, true},  {0x6E, 0x5031, true},  {0x6E, 0x5032, true},
    {0x6E, 0x5033, true},  {0xAA, 0x5001, true},  {0xAA, 0x5004, true},  {0xAA, 0x5005, true},
    {0xAA, 0x5006, true},  {0xAA, 0x5007, true},
};

// Instance tables the OLT answers from the objects that exist: (object,
// branch, leaf) of the table, and the type it lists.
struct InstanceTable {
  uint16_t object;
  uint8_t branch;
  uint16_t leaf;
  uint16_t lists;
};
constexpr InstanceTable kInstanceTables[] = {
    {obj::kDevice, kBranchDevice, 0x0020, obj::kTrafficProfile},
    {obj::kDevice, kBranchDevice, 0x0021, obj::kTrafficControl},
    {obj::kDevice, kBranchDevice, 0x0022, obj::kL2Domain},
    {obj::kDevice, 0xCF, 0x0001, obj::kProtocolFilter},
    {obj::kPonPort, 0x07, 0x0007, obj::kPonLink},
    {obj::kPonPort, 0x7A, 0x0001, obj::kPriorityMap},
    {obj::kEthPort, 0xE7, 0x0007, obj::kEthChannel},
};

// The instance in the key is not compared, so a table is recognised on whichever instance of the
// object type is asked. Returns null when the attribute is not one of the tables.
const InstanceTable* instance_table(const PaxuAttrKey& k) {
  for (const auto& t : kInstanceTables)
    if (t.object == k.object_type && t.branch == k.branch && t.leaf == k.leaf) return &t;
  return nullptr;
}

struct Preload {
  PaxuStore store;
  PaxuAttrKey key;
  Bytes value;
};

// Builds the values a device of the given release starts with, as a list that preload_release then
// stores. Several attributes are in more than one store, so that a test reading PERS or SYST finds
// something there too.
std::vector<Preload> release_preload(const std::string& release) {
  const PaxuAttrKey dev{obj::kDevice, 0, kBranchDevice, 0};
  // Makes a key on device 0 in the device branch, with just the leaf changed.
  auto at = [&](uint16_t leaf) {
    PaxuAttrKey k = dev;
    k.leaf = leaf;
    return k;
  };
  std::vector<Preload> p;
  p.push_back({PaxuStore::Ram, PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName}, ec::text("Emulated OLT")});
  p.push_back({PaxuStore::Ram, at(0x0001), ec::ui(1)});  // Admin State
  p.push_back({PaxuStore::Ram, at(0x0002), ec::ui(1)});  // PON Mode
  p.push_back({PaxuStore::Ram, at(0x0007), ec::ui(2)});  // Number of PON Ports
  p.push_back({PaxuStore::Ram, at(0x0009), ec::text("OrViK")});
  p.push_back({PaxuStore::Ram, at(0x000A), ec::text("EMU-OLT")});
  p.push_back({PaxuStore::Ram, at(olt_leaf::kCookies), cookies_value({})});
  p.push_back({PaxuStore::Ram, at(0x002D), ec::ui(0)});  // Up Time
  p.push_back({PaxuStore::Pers, at(0x0002), ec::ui(1)});
  p.push_back({PaxuStore::Pers, at(0x0009), ec::text("OrViK")});
  p.push_back({PaxuStore::Syst, at(0x0009), ec::text("OrViK")});
  p.push_back({PaxuStore::Syst, at(0x000A), ec::text("EMU-OLT")});
  p.push_back({PaxuStore::Syst, at(0x000F), ec::ui(1)});  // Device Type
  // assumption: the NNI's MTU at power-on is the least one it accepts.
  p.push_back({PaxuStore::Ram, PaxuAttrKey{obj::kEthPort, 0, 0xE7, 0x0003}, ec::ui(1518)});
  // Counters start at distinct values, so a test sees which one it read.
  uint64_t n = 1000;
  for (const auto& c : kNniCounters) {
    // Counts before the release check, so a skipped counter still uses up its number and the
    // others keep the same start value in all releases. The first row gets 1001, the second 1002.
    ++n;
    if (c.encryption && !release_at_least(release, "R3.2.0")) continue;
    p.push_back({PaxuStore::Ram, PaxuAttrKey{obj::kEthPort, 0, c.branch, c.leaf}, ec::ui(n)});
  }
  return p;
}

const std::vector<std::string>& known_releases() {
  // The older ones are those the library's release gates name.
  static const std::vector<std::string> r{"R5.0.0", "R4.1.0", "R4.0.0", "R3.2.0", "R3.1.1", "R3.1.0", "R3.0.1",
                                          "R3.0.0", "R2.3.0", "R2.2.0", "R2.1.0", "R1.3.0", "R1.2.1", "R1.2.0"};
  return r;
}

}  // namespace

// "R3.1.0" as (3, 1, 0); text after the third number is ignored.
static std::array<int, 3> release_numbers(const std::string& release) {
  std::array<int, 3> n{0, 0, 0};
  // Steps over the leading letter without checking which one it is. An empty release stays at (0,
  // 0, 0).
  size_t pos = release.empty() ? 0 : 1;
  for (int i = 0; i < 3 && pos < release.size(); ++i) {
    size_t used = 0;
    try {
      n[static_cast<size_t>(i)] = std::stoi(release.substr(pos), &used);
    } catch (const std::exception&) {
      // Text that is no number ends the parsing, and the parts not read stay 0, so "R3" compares
      // as 3.0.0.
      break;
    }
    // Moves past the digits and one separator. For "R3.1.0" the position goes from 1 to 3 to 5,
    // reading 3, 1 and 0.
    pos += used + 1;
  }
  return n;
}

// Compares number by number, not as text, so R3.10.0 counts as later than R3.9.0. An empty gate
// lets any release through.
bool release_at_least(const std::string& release, std::string_view gate) {
  return gate.empty() || release_numbers(release) >= release_numbers(std::string(gate));
}


std::optional<PaxuStore> paxu_store_from_name(std::string_view name) {
  std::string up;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "RAM") return PaxuStore::Ram;
  if (up == "SAVE") return PaxuStore::Save;
  if (up == "PERS") return PaxuStore::Pers;
  if (up == "SYST") return PaxuStore::Syst;
  return std::nullopt;
}

const char* paxu_store_name(PaxuStore s) {
  switch (s) {
    case PaxuStore::Ram: return "RAM";
    case PaxuStore::Save: return "SAVE";
    case PaxuStore::Pers: return "PERS";
    case PaxuStore::Syst: return "SYST";
  }
  return "?";
}

// The base class reads keep_requests before o is moved into o_, and olt_ takes its clock from o_,
// so o_ has to be declared ahead of olt_. Device 0 exists from the start, even without a preload.
// The seed file is read after the preload so that its values replace the preloaded ones; either
// step throws std::invalid_argument on bad input.
PaxuPersonality::PaxuPersonality(PaxuOptions o)
    : ScriptedReplies(o.keep_requests), o_(std::move(o)), olt_(o_.clock ? *o_.clock : common::default_clock()) {
  objects_.insert({obj::kDevice, 0});
  boot_objects_.insert({obj::kDevice, 0});
  olt_.set_quiet_time(o_.reset_quiet);
  if (!o_.release.empty()) preload_release(o_.release);
  if (!o_.seed_file.empty()) load_seed_file(o_.seed_file);
}

// Ownership goes to the device. The reference stays valid because moving the unique_ptr moves the
// pointer and not the object; it lives as long as the device keeps the personality. dev_ is set
// before add(), so the pointer is in place before the device can hand over a frame.
PaxuPersonality& PaxuPersonality::attach(Device& dev, PaxuOptions o) {
  auto p = std::make_unique<PaxuPersonality>(std::move(o));
  PaxuPersonality& ref = *p;
  {
    std::lock_guard g(ref.m_);
    ref.dev_ = &dev;
  }
  dev.add(std::move(p));
  return ref;
}

std::vector<std::string> PaxuPersonality::releases() { return known_releases(); }

// Accepts just the exact strings in known_releases and throws for others. The two PON ports added
// here match the port count of 2 among the preloaded values.
void PaxuPersonality::preload_release(const std::string& release) {
  const auto& known = known_releases();
  if (std::find(known.begin(), known.end(), release) == known.end())
    throw std::invalid_argument("no PAXU preload for release " + release);
  for (auto& p : release_preload(release)) set(p.store, p.key, p.value);
  for (uint32_t i = 0; i < 2; ++i) add_object(obj::kPonPort, i);
  add_object(obj::kEthPort, 0);
  // Taken this late because set() and add_object() lock m_ themselves. sync_firmware, on the other
  // hand, expects the lock to be held.
  std::lock_guard g(m_);
  OltFirmwareVersion app{"APP", release, o_.build_sha, 0, 1700000000};
  olt_.set_running(app);
  olt_.set_boot_version(OltFirmwareVersion{"BOOT", release, "b00710ad", 0, 1690000000});
  sync_firmware();
}

// Reads one attribute per line: store, type, instance, branch, leaf, then the value in hex. Text
// after # is ignored and blank lines are skipped. Lines ahead of a bad one have already been
// applied when the exception is thrown.
void PaxuPersonality::load_seed_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("cannot read PAXU seed file " + path);
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
    std::istringstream ls(line);
    std::string store, type, inst, branch, leaf;
    if (!(ls >> store)) continue;
    try {
      if (!(ls >> type >> inst >> branch >> leaf)) throw std::invalid_argument("too few fields");
      // The hex may be split by spaces, as the pieces are joined first: "02 03 E8" is read as
      // 0203E8.
      std::string rest, hex;
      while (ls >> rest) hex += rest;
      auto s = paxu_store_from_name(store);
      if (!s) throw std::invalid_argument("unknown store " + store);
      const uint64_t t = parse_number(type), i = parse_number(inst), b = parse_number(branch), l = parse_number(leaf);
      // The leaf stops at 0x7FFF, not 0xFFFF, because its top bit is the flag bit in a VC. The
      // check also has to come before the casts below, which would cut a large number down to a
      // wrong key.
      if (t > 0xFFFF || i > 0xFFFFFFFF || b > 0xFF || l > 0x7FFF) throw std::invalid_argument("number out of range");
      set(*s, PaxuAttrKey{static_cast<uint16_t>(t), static_cast<uint32_t>(i), static_cast<uint8_t>(b), static_cast<uint16_t>(l)},
          from_hex(hex));
    } catch (const std::exception& e) {
      // Puts the file and line number in front of the message, whichever step of the line failed.
      throw std::invalid_argument(fmt::format("{}:{}: {}", path, no, e.what()));
    }
  }
}

// Sets up a value from the test side. Unlike a write that arrives in a frame, a RAM value set here
// comes back after a reboot, and so does the object it belongs to.
void PaxuPersonality::set(PaxuStore s, const PaxuAttrKey& k, Bytes value) {
  std::lock_guard g(m_);
  // Copied here first, since the next statement moves the value away.
  if (s == PaxuStore::Ram) boot_ram_[k] = value;
  store_[static_cast<int>(s)][k] = std::move(value);
  objects_.insert({k.object_type, k.instance});
  boot_objects_.insert({k.object_type, k.instance});
}

// Sets RAM values only if the named object exists, with the test and the writes under one lock, so
// a delete request can't come between them. Returns false with nothing changed otherwise. The keys
// themselves are not checked against that object; a key of another object brings that object into
// being.
bool PaxuPersonality::set_existing(uint16_t type, uint32_t instance,
                                   const std::vector<std::pair<PaxuAttrKey, Bytes>>& values) {
  std::lock_guard g(m_);
  if (!objects_.count({type, instance})) return false;
  for (const auto& [k, v] : values) {
    boot_ram_[k] = v;
    store_[static_cast<int>(PaxuStore::Ram)][k] = v;
    objects_.insert({k.object_type, k.instance});
    boot_objects_.insert({k.object_type, k.instance});
  }
  return true;
}

std::optional<Bytes> PaxuPersonality::get(PaxuStore s, const PaxuAttrKey& k) const {
  std::lock_guard g(m_);
  const auto& st = store_[static_cast<int>(s)];
  auto it = st.find(k);
  if (it == st.end()) return std::nullopt;
  return it->second;
}

// Removes the value but leaves the object in place, so a later Get answers with the missing code
// and not with Not Found. A RAM value is also taken out of the boot copy, or the next reboot would
// bring it back.
void PaxuPersonality::erase(PaxuStore s, const PaxuAttrKey& k) {
  std::lock_guard g(m_);
  store_[static_cast<int>(s)].erase(k);
  if (s == PaxuStore::Ram) boot_ram_.erase(k);
}

void PaxuPersonality::add_object(uint16_t type, uint32_t instance) {
  std::lock_guard g(m_);
  objects_.insert({type, instance});
  boot_objects_.insert({type, instance});
}

bool PaxuPersonality::has_object(uint16_t type, uint32_t instance) const {
  std::lock_guard g(m_);
  return objects_.count({type, instance}) > 0;
}

// Plans the number for the next object of this type. allocate_instance uses it once and then goes
// back to counting from 1.
void PaxuPersonality::set_next_instance(uint16_t type, uint32_t instance) {
  std::lock_guard g(m_);
  next_instance_[type] = instance;
}

// This code answers a Get for an attribute that an existing object has no value for.
void PaxuPersonality::set_missing_code(uint8_t code) {
  std::lock_guard g(m_);
  missing_code_ = code;
}

std::string PaxuPersonality::file_name() const {
  std::lock_guard g(m_);
  return file_name_;
}

Bytes PaxuPersonality::file_bytes() const {
  std::lock_guard g(m_);
  return file_;
}

bool PaxuPersonality::file_finished() const {
  std::lock_guard g(m_);
  return file_done_;
}

// Code 0 means success in all three places. A nonzero data code turns down data blocks that are
// whole, and a nonzero final code keeps the finished file from being stored as firmware.
void PaxuPersonality::set_file_codes(uint8_t write_code, uint8_t data_code, uint8_t final_code) {
  std::lock_guard g(m_);
  file_codes_[0] = write_code;
  file_codes_[1] = data_code;
  file_codes_[2] = final_code;
}

// Turns a frame into a request and reports a malformed one through r.error, not by throwing. The
// items keep the order of the VCs for the answer, while values holds the joined value of each
// attribute written. Callers have already checked the length, so the opcode at byte 21 is there.
PaxuRequest PaxuPersonality::parse(const Frame& f) const {
  PaxuRequest r;
  r.at = f.at;
  r.src = f.src();
  const Bytes& b = f.bytes;
  r.opcode = b[21];
  r.body.assign(b.begin() + kHeaderLen, b.end());
  auto kind = request_op(r.opcode);
  if (!kind) return r;
  r.kind = kind->kind;
  r.store = kind->store;
  if (r.kind == PaxuRequestKind::FileTransfer) return r;

  uint16_t ctx_type = 0;
  uint32_t ctx_inst = 0;
  bool have_ctx = false;
  struct Join {
    PaxuAttrKey key;
    Bytes value;
    std::vector<uint8_t> lens;
  };
  // Holds the value being put together from several VCs, and is empty between values.
  std::optional<Join> join;
  auto value_of = [&](const VcUnit& u) {
    return Bytes(b.begin() + static_cast<long>(u.value_at), b.begin() + static_cast<long>(u.value_at + u.value_len));
  };
  auto on_context = [&](const VcUnit& u, bool fits) -> std::string {
    const uint8_t len = u.length_byte;
    if ((len != 1 && len != 2 && len != 4 && len != 8) || !fits) return fmt::format("bad object context length {}", len);
    PaxuVcItem it;
    it.branch = u.branch;
    it.leaf = u.raw_leaf;
    it.length_or_code = len;
    it.value = value_of(u);
    uint64_t v = 0;
    // Folds the bytes together highest first: 00 00 01 02 gives 258. The result is later cut to 32
    // bits, so an eight-byte context keeps its low half.
    for (uint8_t x : it.value) v = v << 8 | x;
    // A correlation tag counts as one just when it is the very first VC. That puts it at index 0
    // of the items, which the answer loops rely on when they start at 1. Anywhere later, the same
    // type is handled as an ordinary object context.
    if (u.raw_leaf == obj::kCorTag && !have_ctx && !r.cortag && r.items.empty()) {
      r.cortag = static_cast<uint32_t>(v);
    } else {
      ctx_type = u.raw_leaf;
      ctx_inst = static_cast<uint32_t>(v);
      // The request as a whole is filed under its first object, while ctx_type and ctx_inst follow
      // the latest context, so one frame can address several objects.
      if (!have_ctx) {
        r.object_type = ctx_type;
        r.instance = ctx_inst;
      }
      have_ctx = true;
    }
    it.object_type = ctx_type;
    it.instance = ctx_inst;
    r.items.push_back(std::move(it));
    return {};
  };
  auto on_unit = [&](const VcUnit& u) -> std::string {
    PaxuVcItem it;
    it.branch = u.branch;
    it.leaf = u.leaf();
    it.flag = u.flag();
    it.object_type = ctx_type;
    it.instance = ctx_inst;
    // In a Get the flag asks for a counter to be kept and there is no value to collect. In a write
    // the same bit means that more pieces follow.
    if (r.kind != PaxuRequestKind::Get) {
      it.length_or_code = u.length_byte;
      it.value = value_of(u);
      const PaxuAttrKey key{ctx_type, ctx_inst, u.branch, it.leaf};
      // All pieces of a value must name the same object, branch and leaf. A different key while
      // pieces are still being gathered means the earlier value was cut off.
      if (join && !(join->key == key))
        return fmt::format("continuation of branch 0x{:02x} leaf 0x{:04x} without its last piece", join->key.branch,
                           join->key.leaf);
      if (!join) join = Join{key, {}, {}};
      join->value.insert(join->value.end(), it.value.begin(), it.value.end());
      // Keeps the raw length byte of each piece, so a test can check how the sender split the
      // value.
      join->lens.push_back(u.length_byte);
      if (!it.flag) {
        r.values.push_back(PaxuSetValue{join->key, std::move(join->value), std::move(join->lens)});
        // Moving the contents out leaves the optional filled, so it must be cleared or the next
        // attribute would look like a continuation.
        join.reset();
      }
    }
    r.items.push_back(std::move(it));
    return {};
  };
  const auto end = walk_vcs(b, kHeaderLen, kBranchObjectContext, r.kind == PaxuRequestKind::Get, "VC header cut short",
                            on_context, on_unit);
  // The first problem found is the one reported, with an error from the walk itself ahead of the
  // others.
  if (!end.error.empty()) r.error = end.error;
  else if (join) r.error = "continuation without its last piece";
  else if (!end.ended) r.error = "no end marker";
  else if (!have_ctx) r.error = "no object context";
  return r;
}

// Asks for a scripted fault on this attribute and returns its code. The notes are filled only when
// the caller wants them, and fall back to the name of the code.
std::optional<uint8_t> PaxuPersonality::take_fault(const PaxuAttrKey& k, bool is_set, std::string* notes) {
  auto f = take_fault_for(k, is_set);
  if (!f) return std::nullopt;
  if (notes) *notes = f->notes.empty() ? code_name(f->code) : f->notes;
  return f->code;
}

// Picks the first free number from 1, or from the planned one: with 5 planned and 5 and 6 taken,
// it gives 7. The object is not added here; the caller does that. m_ must be held. The search
// stops at kLastCreatedInstance, which is the number that stands for "the object just created".
uint32_t PaxuPersonality::allocate_instance(uint16_t type) {
  uint32_t i = 1;
  if (auto it = next_instance_.find(type); it != next_instance_.end()) {
    i = it->second;
    next_instance_.erase(it);
  }
  while (objects_.count({type, i}) && i < kLastCreatedInstance) ++i;
  return i;
}

// Builds one answer per requested attribute, in request order. The first rule that fits decides:
// missing object, scripted code, hook, values computed live, stored value, instance table, and
// last the missing code. Runs with m_ held.
std::vector<Bytes> PaxuPersonality::answer_get(const PaxuRequest& r, std::optional<uint8_t> code_all) {
  std::vector<Bytes> units;
  auto& st = store_[static_cast<int>(r.store)];
  // The leading tag is echoed in the head of the answer.
  for (size_t n = r.cortag ? 1 : 0; n < r.items.size(); ++n) {
    const PaxuVcItem& it = r.items[n];
    if (it.branch == kBranchObjectContext) {
      units.push_back(oc_vc(it.leaf, it.instance));
      continue;
    }
    const PaxuAttrKey k{it.object_type, it.instance, it.branch, it.leaf};
    // Tested ahead of the scripted codes, so an unknown object gives Not Found even when a fault
    // is planned.
    if (!objects_.count({k.object_type, k.instance})) {
      units.push_back(code_vc(k.branch, k.leaf, rc::kNotFound));
      continue;
    }
    if (code_all) {
      units.push_back(code_vc(k.branch, k.leaf, *code_all));
      continue;
    }
    if (auto code = take_fault(k, false, nullptr)) {
      units.push_back(code_vc(k.branch, k.leaf, *code));
      continue;
    }
    // The delay of an answer is the longest among its attributes and not their sum: 50 ms and 200
    // ms make 200 ms.
    pending_delay_ = std::max(pending_delay_, attr_delay(k));
    if (auto h = get_hooks_.find(AttrHookKey{k.object_type, k.branch, k.leaf}); h != get_hooks_.end()) {
      PaxuGetCall call{k, r.store, it.flag};
      // The hook runs with m_ held, so it gets a view that reaches the stores without locking.
      PaxuHookStores view(*this);
      std::optional<PaxuGetAnswer> a = h->second(view, call);
      pending_delay_ = std::max(pending_delay_, call.delay);
      // A hook that returns nothing declines, and the attribute is handled as if there were no
      // hook.
      if (a) {
        if (a->value && a->code == rc::kNoError) {
          for (auto& v : value_vcs(k.branch, k.leaf, *a->value)) units.push_back(std::move(v));
        } else {
          // An answer that claims success but has no value is sent as the missing code, because a
          // success code alone would leave the reader without data.
          units.push_back(code_vc(k.branch, k.leaf, a->code == rc::kNoError ? missing_code_ : a->code));
        }
        continue;
      }
    }
    // The lock value is asked from olt_ at the time of the read, so a value stored under this key
    // in RAM is not used.
    if (r.store == PaxuStore::Ram && device_key(k, olt_leaf::kManagementLock)) {
      for (auto& v : value_vcs(k.branch, k.leaf, olt_.lock_value())) units.push_back(std::move(v));
      continue;
    }
    if (k.object_type == obj::kDevice && k.branch == kBranchPaxu && k.leaf == kLeafDetails) {
      // Failures are found again by the tag of the request that caused them; a request without a
      // tag uses 0, the same default as in answer_set.
      const uint32_t tag = r.cortag.value_or(0);
      Bytes rows;
      for (const auto& d : details_) {
        if (d.tag != tag) continue;
        Bytes row = ec::sequence({ec::oc(obj::kCorTag, d.tag), ec::vd(d.branch, d.leaf), ec::ui(d.code), ec::text(d.notes)});
        rows.insert(rows.end(), row.begin(), row.end());
      }
      if (rows.empty()) rows = Bytes{0x04, 0x80, 0x80, 0x80, 0x80};  // the OLT's empty table: one all-empty row
      for (auto& v : value_vcs(k.branch, k.leaf, rows)) units.push_back(std::move(v));
      continue;
    }
    auto sv = st.find(k);
    if (sv == st.end()) {
      // A stored table wins; else the table lists the objects there are.
      if (const InstanceTable* t = instance_table(k)) {
        std::vector<Bytes> ocs;
        for (const auto& [type, inst] : objects_)
          if (type == t->lists) ocs.push_back(ec::oc(type, inst));
        for (auto& v : value_vcs(k.branch, k.leaf, ec::record(ocs))) units.push_back(std::move(v));
        continue;
      }
      units.push_back(code_vc(k.branch, k.leaf, missing_code_));
      continue;
    }
    for (auto& v : value_vcs(k.branch, k.leaf, sv->second)) units.push_back(std::move(v));
    // Counters clear on read unless the VD asked to keep them.
    // assumption: the keep bit exists from R2.3.0, the release from which the
    // library may ask for it; older firmware clears regardless.
    const bool keep = it.flag && (!olt_.firmware_known() || release_at_least(olt_.running().release, "R2.3.0"));
    // The value is already in the answer, so clearing it now affects the next read. The boot copy
    // is not touched, and after a reboot the counter is back at its start value.
    if (is_statistic(k.leaf) && !keep) sv->second = ec::ui(0);
  }
  return units;
}

// Handles the writes one by one in request order, so a later one sees what an earlier one did,
// such as an object just created. A failed write does not stop or undo the others. Runs with m_
// held.
std::vector<Bytes> PaxuPersonality::answer_set(const PaxuRequest& r, std::optional<uint8_t> code_all) {
  std::vector<Bytes> units;
  auto& st = store_[static_cast<int>(r.store)];
  const uint32_t tag = r.cortag.value_or(0);
  std::optional<std::pair<uint16_t, uint32_t>> created;
  // Index into the joined values. It moves on once per last piece, which keeps it in step with the
  // items.
  size_t vi = 0;
  // Answers with the code and also records a row that a later Get of the details attribute
  // returns. The oldest rows go once there are more than 64.
  auto fail = [&](const PaxuAttrKey& k, uint8_t code, std::string notes) {
    units.push_back(code_vc(k.branch, k.leaf, code));
    details_.push_back(DetailRow{tag, k.branch, k.leaf, code, notes.empty() ? code_name(code) : std::move(notes)});
    while (details_.size() > 64) details_.pop_front();
  };
  // The leading tag is echoed in the head of the answer.
  for (size_t n = r.cortag ? 1 : 0; n < r.items.size(); ++n) {
    const PaxuVcItem& it = r.items[n];
    if (it.branch == kBranchObjectContext) {
      units.push_back(oc_vc(it.leaf, it.instance));
      continue;
    }
    if (it.flag) continue;  // its value closes with the last piece
    if (vi >= r.values.size()) break;
    const PaxuSetValue& v = r.values[vi++];
    PaxuAttrKey k = v.key;
    const bool knows_last_created =
        last_created_since_.empty() || !olt_.firmware_known() || release_at_least(olt_.running().release, last_created_since_);
    // Lets one request create an object and then configure it without knowing its number. If the
    // create gave instance 1, a following context with kLastCreatedInstance writes to instance 1.
    // The answer still echoes the context as it was sent.
    if (k.instance == kLastCreatedInstance && created && created->first == k.object_type && knows_last_created)
      k.instance = created->second;
    const bool exists = objects_.count({k.object_type, k.instance}) > 0;
    std::string notes;
    if (!exists) {
      fail(k, rc::kNotFound, "");
      continue;
    }
    if (code_all) {
      fail(k, *code_all, "");
      continue;
    }
    if (auto code = take_fault(k, true, &notes)) {
      fail(k, *code, notes);
      continue;
    }
    // Must come before the refusal test below: a host that does not hold the lock would otherwise
    // be turned away before write_lock could judge its request.
    if (device_key(k, olt_leaf::kManagementLock)) {
      const uint8_t code = olt_.write_lock(r.src, v.value);
      if (code == rc::kNoError) units.push_back(code_vc(k.branch, k.leaf, code));
      else fail(k, code, "");
      continue;
    }
    if (olt_.refuses(r.src)) {
      fail(k, olt_.refusal_code(), "managed by another host");
      continue;
    }
    // Creating and deleting have hooks of their own, by object type, so the attribute hooks are
    // not asked about them.
    const bool object_action = k.branch == kBranchGeneric && (k.leaf == kLeafActionCreate || k.leaf == kLeafActionDelete);
    if (!object_action) {
      pending_delay_ = std::max(pending_delay_, attr_delay(k));
      if (auto h = set_hooks_.find(AttrHookKey{k.object_type, k.branch, k.leaf}); h != set_hooks_.end()) {
        PaxuSetCall call{k, r.store, v.value, r.src};
        PaxuHookStores view(*this);
        const uint8_t code = h->second(view, call);
        pending_delay_ = std::max(pending_delay_, call.delay);
        if (code != rc::kNoError) {
          fail(k, code, "");
          continue;
        }
        // The hook took care of the value itself, so the write is acknowledged and nothing is put
        // in the store.
        if (!call.store_value) {
          units.push_back(code_vc(k.branch, k.leaf, rc::kNoError));
          continue;
        }
      }
    }
    if (r.store == PaxuStore::Ram &&
        (device_key(k, olt_leaf::kNextActiveFirmwareBank) || device_key(k, olt_leaf::kFirmwareDownloadBank))) {
      const uint8_t code = olt_.write_bank_number(k.leaf, v.value);
      if (code != rc::kNoError) {
        fail(k, code, "");
        continue;
      }
      // The bank numbers are readable attributes, so RAM has to be brought in line with what olt_
      // now holds.
      sync_firmware();
      units.push_back(code_vc(k.branch, k.leaf, code));
      continue;
    }
    // Checked for all stores. A well-formed table is not handled here but runs on to the plain
    // store at the end.
    if (device_key(k, olt_leaf::kCookies) && !parse_cookies(v.value)) {
      fail(k, rc::kBadParameters, "malformed cookie table");
      continue;
    }
    if (device_key(k, olt_leaf::kActionReset)) {
      // Just a note for on_frame, which reboots after the whole answer is built. Writes that
      // follow in the same request are still carried out.
      reboot_pending_ = true;
      units.push_back(code_vc(k.branch, k.leaf, rc::kNoError));
      continue;
    }
    if (k.branch == kBranchGeneric && k.leaf == kLeafActionCreate) {
      // The value is one VD EC naming the object context type to create.
      EcReader vr(v.value);
      const std::optional<EcItem> vd = vr.next();
      // Accepts exactly one element of three data bytes, the object context branch and a two-byte
      // type, with nothing after it.
      if (!vd || vd->empty || vd->data.size() != 3 || vd->data[0] != kBranchObjectContext || !vr.finish()) {
        fail(k, rc::kBadParameters, "Action Create needs a VD of an object type");
        continue;
      }
      const uint16_t type = static_cast<uint16_t>(vd->data[1] << 8 | vd->data[2]);
      // The number is chosen before the hook runs so the hook can be told it, but the object is
      // not in the set until the hook agrees.
      const uint32_t inst = allocate_instance(type);
      if (auto h = create_hooks_.find(type); h != create_hooks_.end()) {
        PaxuHookStores view(*this);
        const uint8_t code = h->second(view, PaxuObjectCall{type, inst, k.object_type, k.instance});
        if (code != rc::kNoError) {
          fail(k, code, "");
          continue;
        }
      }
      // Added to the live set and not to the boot set, so a reboot drops the object unless it has
      // values in a store that survives.
      objects_.insert({type, inst});
      created = {type, inst};
      Bytes vc{kBranchGeneric};
      paxu_put16(vc, kLeafActionCreate);
      Bytes e = ec::oc(type, inst);
      // The answer carries the new object as a value, so the length byte holds its size: one
      // header byte plus 8 bytes make 9.
      vc.push_back(static_cast<uint8_t>(e.size()));
      vc.insert(vc.end(), e.begin(), e.end());
      units.push_back(vc);
      continue;
    }
    if (k.branch == kBranchGeneric && k.leaf == kLeafActionDelete) {
      if (k.object_type == obj::kDevice) {
        fail(k, rc::kInvalidState, "the device cannot be deleted");
        continue;
      }
      // The hook runs while the object and its values are still there to be looked at, and can
      // refuse the delete with a code.
      if (auto h = delete_hooks_.find(k.object_type); h != delete_hooks_.end()) {
        PaxuHookStores view(*this);
        const uint8_t code = h->second(view, PaxuObjectCall{k.object_type, k.instance, 0, 0});
        if (code != rc::kNoError) {
          fail(k, code, "");
          continue;
        }
      }
      objects_.erase({k.object_type, k.instance});
      // Values go from all stores, since reboot() would otherwise recreate the object from a value
      // left in PERS or SAVE. An object from the boot set does come back at a reboot.
      for (auto& s : store_)
        std::erase_if(s, [&](const auto& e) { return e.first.object_type == k.object_type && e.first.instance == k.instance; });
      units.push_back(code_vc(k.branch, k.leaf, rc::kNoError));
      continue;
    }
    // Goes to the chosen store alone. A RAM write from a frame is not in the boot copy and is lost
    // at the next reboot.
    if (!is_action(k.leaf)) st[k] = v.value;
    units.push_back(code_vc(k.branch, k.leaf, rc::kNoError));
  }
  return units;
}

// Handles one step of a file transfer, where the first body byte selects start, data or end. The
// reply is 03, a two-byte block number and a code, and on_frame adds the end bytes. The file state
// lives in members, as a transfer spans many frames.
Bytes PaxuPersonality::answer_file(const PaxuRequest& r) {
  const Bytes& b = r.body;
  Bytes ack{0x03};
  auto reply = [&](uint16_t block, uint8_t code) {
    paxu_put16(ack, block);
    ack.push_back(code);
    return ack;
  };
  if (b.empty()) return reply(0, 5);
  switch (b[0]) {
    case 1: {
      // The name runs to the end marker: names hold no NUL.
      auto end = std::find(b.begin() + 1, b.end(), uint8_t{0});
      // A new start throws away what an earlier transfer left, finished or not.
      file_name_.assign(b.begin() + 1, end);
      file_.clear();
      file_blocks_ = 0;
      file_done_ = false;
      return reply(0, file_codes_[0]);
    }
    case 2: {
      // A data step has five bytes ahead of its data: the step, the block number and the width.
      // For 02 00 00 00 03 and three data bytes, block 0 is stored and the reply 03 00 01 00 asks
      // for block 1.
      if (b.size() < 5) return reply(0, 7);
      const uint16_t block = static_cast<uint16_t>(b[1] << 8 | b[2]);
      const uint16_t width = static_cast<uint16_t>(b[3] << 8 | b[4]);
      // The announced width must be there in full, or the copy below would run past the end of the
      // body. Extra bytes, such as padding, are ignored.
      if (b.size() < 5u + width) return reply(block, 7);
      if (file_codes_[1] != 0) return reply(block, file_codes_[1]);
      const size_t expected = file_blocks_;
      // The expected block is appended. The block just before it is a repeat, sent when the sender
      // missed the reply, and is acknowledged again without being stored twice. Others are refused
      // with the number of the block that is wanted.
      if (block == expected) {
        file_.insert(file_.end(), b.begin() + 5, b.begin() + 5 + width);
        ++file_blocks_;
      } else if (block + 1u != expected) {
        return reply(static_cast<uint16_t>(expected), 7);
      }
      return reply(static_cast<uint16_t>(block + 1), 0);
    }
    case 3:
      file_done_ = true;
      // With a failing final code the bytes stay readable through file_bytes(), but do not reach a
      // firmware bank.
      if (file_codes_[2] == 0) {
        olt_.store_upload(file_);
        sync_firmware();
      }
      return reply(0, file_codes_[2]);
    default:
      return reply(0, 5);
  }
}

// Builds what follows the Ethernet header, which puts the opcode at byte 21 of the frame, where
// parse reads it.
Bytes PaxuPersonality::frame_payload(uint8_t opcode, const Bytes& body) const {
  Bytes p{kSubtype, 0x00, 0x50, kOamCode, 0x2A, 0xEA, 0x15, opcode};
  p.insert(p.end(), body.begin(), body.end());
  // 46 bytes is the least payload of an Ethernet frame. The zeros come after the end marker, so
  // they are not taken for content.
  if (o_.pad_to_min && p.size() < 46) p.resize(46, 0);
  return p;
}

// Turns the answer units into frame payloads and applies the planned misbehaviour: splitting,
// reordering, dropping, a stale answer or silence. One payload is the normal case; several carry a
// sequence VC with their number. A unit is not cut, so a value VC stays whole within one segment.
std::vector<Bytes> PaxuPersonality::shape(const Bytes& head, const std::vector<Bytes>& units, uint8_t opcode,
                                          const PaxuReplyPlan& p, std::optional<uint32_t> tag) const {
  std::vector<Bytes> out;
  auto one_go = [&](const Bytes& h) {
    Bytes body = h;
    for (const auto& u : units) body.insert(body.end(), u.begin(), u.end());
    body.push_back(0);
    body.push_back(0);
    return body;
  };
  const size_t room = o_.max_frame > 14 + 8 + 10 ? o_.max_frame - 14 - 8 - 10 : 64;  // header, sequence VC, end
  size_t total = head.size();
  for (const auto& u : units) total += u.size();

  // Segments as lists of unit indexes.
  std::vector<std::vector<size_t>> segs;
  if (p.parts > 1) {
    const size_t parts = static_cast<size_t>(std::min(p.parts, 255));
    segs.resize(parts);
    // Spreads the units evenly in order: five units over two parts give 0, 0, 0, 1, 1. With fewer
    // units than parts, some segments carry no units.
    for (size_t i = 0; i < units.size(); ++i) segs[i * parts / std::max<size_t>(units.size(), 1)].push_back(i);
  } else if (kHeaderLen + total + 2 > o_.max_frame) {
    segs.emplace_back();
    size_t used = head.size();
    for (size_t i = 0; i < units.size(); ++i) {
      // A unit larger than the room still gets a segment to itself, because an empty segment takes
      // whatever comes next.
      if (!segs.back().empty() && used + units[i].size() > room) {
        segs.emplace_back();
        // The head goes into the first segment alone, so later ones start with all their room.
        used = 0;
      }
      segs.back().push_back(i);
      used += units[i].size();
    }
  }

  auto add_stale = [&](std::vector<Bytes>& frames) {
    if (!p.stale_first || !tag) return;
    // Unless the plan names a tag, the one before the current is used, as a late answer to the
    // last request would have. Tags 0 and 1 use 0x7FFFFFFF instead, so that the stale tag does not
    // become 0.
    const uint32_t wrong = p.stale_tag.value_or(*tag <= 1 ? 0x7FFFFFFF : *tag - 1);
    frames.push_back(frame_payload(opcode, one_go(oc_vc(obj::kCorTag, wrong))));
  };
  add_stale(out);
  // Placed after the stale frame, so a silent plan can still send a wrong answer and no right one.
  if (p.silent) return out;
  if (segs.empty()) {
    out.push_back(frame_payload(opcode, one_go(head)));
    return out;
  }
  std::vector<Bytes> bodies(segs.size());
  for (size_t s = 0; s < segs.size(); ++s) {
    Bytes& body = bodies[s];
    if (s == 0) body = head;
    for (size_t i : segs[s]) body.insert(body.end(), units[i].begin(), units[i].end());
    // The state value is 1 in the last segment and 2 in the others, and the segment numbers start
    // at 0. They are fixed here, before any reordering, so the receiver can sort the frames.
    const bool last = s + 1 == segs.size();
    Bytes seq{kBranchGeneric, 0x00, kLeafSequenceTlv, 0x04, 0x01, static_cast<uint8_t>(last ? 1 : 2), 0x01,
              static_cast<uint8_t>(s)};
    body.insert(body.end(), seq.begin(), seq.end());
    body.push_back(0);
    body.push_back(0);
  }
  std::vector<int> order = p.order;
  if (order.empty())
    for (size_t s = 0; s < segs.size(); ++s) order.push_back(static_cast<int>(s));
  // The order may leave out or repeat segments: 1, 0 swaps two and 0, 0, 1 sends the first twice.
  // Numbers out of range are skipped. The dropped one is named by its segment number, not by its
  // place in the order.
  for (int s : order) {
    if (s < 0 || static_cast<size_t>(s) >= bodies.size()) continue;
    if (p.drop_segment && *p.drop_segment == s) continue;
    out.push_back(frame_payload(opcode, bodies[static_cast<size_t>(s)]));
  }
  return out;
}

// Called without m_ held, either straight from the frame handler or later from a timer.
void PaxuPersonality::deliver(Device& dev, const Mac& dst, std::vector<Bytes> payloads, uint64_t seq) {
  // The request counts as answered just before its last frame goes out, so
  // the library's next request can never arrive before the bookkeeping.
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i + 1 == payloads.size()) finish(seq);
    dev.send(dst, kEthertype, payloads[i]);
  }
  if (payloads.empty()) finish(seq);
}

// Entry point for received frames. Returns false for a frame that is no PAXU request to this
// device's address, and true once it is dealt with, even if no answer goes out. The work under the
// lock yields finished payloads, and sending happens after the lock is released.
bool PaxuPersonality::on_frame(Device& dev, const Frame& f) {
  const Bytes& b = f.bytes;
  if (b.size() < kHeaderLen || f.ethertype() != kEthertype || b[14] != kSubtype || b[17] != kOamCode ||
      b[18] != 0x2A || b[19] != 0xEA || b[20] != 0x15)
    return false;
  if (f.dst() != dev.mac()) return false;  // requests are unicast to the OLT
  std::optional<Hook> hook;
  {
    std::lock_guard g(m_);
    if (!dev_) dev_ = &dev;
    // A device that is restarting hears nothing, so the frame is counted and dropped before it can
    // be recorded as a request.
    if (olt_.quiet()) {
      ++dropped_quiet_;
      return true;
    }
    auto it = hooks_.find(f.bytes[21]);
    // Copied so that it can run without the lock, and goes on working if a test replaces the
    // handler meanwhile.
    if (it != hooks_.end()) hook = it->second;
  }
  if (hook) return on_hooked_frame(dev, f, *hook);
  std::vector<Bytes> payloads;
  std::chrono::microseconds delay{0};
  common::Clock::duration attr_wait{};
  uint64_t seq = 0;
  bool answer = false;
  bool rebooted = false;
  {
    std::lock_guard g(m_);
    if (!dev_) dev_ = &dev;
    // Cleared for each request, then raised by answer_get or answer_set while they go through the
    // attributes.
    pending_delay_ = {};
    PaxuRequest r = parse(f);
    last_src_ = r.src;
    seq = ++arrivals_;
    // An earlier answer that has not gone out yet means the sender did not wait for it.
    r.overlapped = !open_.empty();
    if (r.overlapped) ++overlaps_;
    // Unknown or malformed requests are recorded but get no answer, and they don't use up a reply
    // plan.
    const bool known = r.kind != PaxuRequestKind::Other && r.error.empty();
    if (known) {
      PaxuReplyPlan plan = next_plan();
      if (r.kind == PaxuRequestKind::Get) {
        auto it = silenced_gets_.find({r.object_type, r.instance});
        if (it != silenced_gets_.end() && it->second > 0) {
          // Only the sending is held back. The Get is still worked through, so its counters clear
          // as usual.
          plan.silent = true;
          if (--it->second == 0) silenced_gets_.erase(it);
        }
      }
      // An answer has the opcode of its request plus one, except for file transfer, which uses the
      // same opcode both ways.
      const uint8_t resp = static_cast<uint8_t>(r.opcode + (r.kind == PaxuRequestKind::FileTransfer ? 0 : 1));
      if (r.kind == PaxuRequestKind::FileTransfer) {
        Bytes ack = answer_file(r);
        if (!plan.silent) payloads.push_back(frame_payload(resp, [&] {
          ack.push_back(0);
          ack.push_back(0);
          return ack;
        }()));
      } else {
        std::vector<Bytes> units = r.kind == PaxuRequestKind::Get ? answer_get(r, plan.code) : answer_set(r, plan.code);
        Bytes head;
        if (r.cortag) head = oc_vc(obj::kCorTag, *r.cortag);
        payloads = shape(head, units, resp, plan, r.cortag);
      }
      answer = !payloads.empty();
    }
    // The request stays open until deliver() closes it, and one without an answer is not opened,
    // or those after it would all count as overlapping.
    if (answer) open_.insert(seq);
    delay = delay_;
    attr_wait = pending_delay_;
    requests_.add(std::move(r));
    // The answer is built from the state before the reset.
    rebooted = std::exchange(reboot_pending_, false);
    if (rebooted) reboot();
    cv_.notify_all();
  }
  if (answer) {
    const Mac dst = f.src();
    // With a clock given in the options the wait is spent on that clock, so a test that controls
    // it controls the delay. It happens without m_ held, and is then zeroed so it isn't added to
    // the timer below.
    if (attr_wait.count() > 0 && o_.clock) {
      o_.clock->sleep_for(attr_wait);
      attr_wait = {};
    }
    // The general delay and the attribute delay run side by side, so the longer one counts.
    // Rounding up keeps a wait under a microsecond from turning into none: 1500 ns becomes 2 µs.
    delay = std::max(delay, std::chrono::ceil<std::chrono::microseconds>(attr_wait));
    if (delay.count() == 0) {
      deliver(dev, dst, std::move(payloads), seq);
    } else {
      // The timer refers to this object and the device, so both must still exist when it fires.
      dev.emulator().after(delay, [this, &dev, dst, payloads = std::move(payloads), seq]() mutable {
        deliver(dev, dst, std::move(payloads), seq);
      });
    }
  }
  // Called outside the lock so that listeners can use this object. With a delayed answer they run
  // before that answer is sent.
  if (rebooted) after_reboot();
  return true;
}

// Lets a test's handler answer an opcode in place of the built-in code. A gated handler takes part
// in the overlap count and the delay; an ungated one is sent at once and left out of both. The
// request is recorded either way.
bool PaxuPersonality::on_hooked_frame(Device& dev, const Frame& f, const Hook& hook) {
  PaxuRequest r;
  uint64_t seq = 0;
  {
    std::lock_guard g(m_);
    r = parse(f);
    last_src_ = r.src;
    if (hook.gated) {
      seq = ++arrivals_;
      r.overlapped = !open_.empty();
      if (r.overlapped) ++overlaps_;
    }
  }
  // Runs without m_ held, so the handler may call the methods that lock it. This is why the lock
  // is taken in two separate blocks.
  std::vector<PaxuReplyFrame> frames = hook.fn(r);
  std::vector<Bytes> payloads;
  std::chrono::microseconds delay{0};
  {
    std::lock_guard g(m_);
    for (const auto& fr : frames) payloads.push_back(frame_payload(fr.opcode, fr.body));
    const bool answer = hook.gated && !payloads.empty();
    if (answer) open_.insert(seq);
    delay = delay_;
    requests_.add(std::move(r));
    cv_.notify_all();
  }
  if (payloads.empty()) return true;
  const Mac dst = f.src();
  if (!hook.gated) {
    for (const auto& p : payloads) dev.send(dst, kEthertype, p);
  } else if (delay.count() == 0) {
    deliver(dev, dst, std::move(payloads), seq);
  } else {
    dev.emulator().after(delay, [this, &dev, dst, payloads = std::move(payloads), seq]() mutable {
      deliver(dev, dst, std::move(payloads), seq);
    });
  }
  return true;
}

// The key has no instance, so a hook covers this attribute on all objects of the type. An empty
// function removes it. The hook will run with m_ held and must work through the view it is given.
void PaxuPersonality::on_set(uint16_t type, uint8_t branch, uint16_t leaf, PaxuSetHook fn) {
  std::lock_guard g(m_);
  if (fn) set_hooks_[AttrHookKey{type, branch, leaf}] = std::move(fn);
  else set_hooks_.erase(AttrHookKey{type, branch, leaf});
}

void PaxuPersonality::on_get(uint16_t type, uint8_t branch, uint16_t leaf, PaxuGetHook fn) {
  std::lock_guard g(m_);
  if (fn) get_hooks_[AttrHookKey{type, branch, leaf}] = std::move(fn);
  else get_hooks_.erase(AttrHookKey{type, branch, leaf});
}

void PaxuPersonality::on_create(uint16_t type, PaxuObjectHook fn) {
  std::lock_guard g(m_);
  if (fn) create_hooks_[type] = std::move(fn);
  else create_hooks_.erase(type);
}

void PaxuPersonality::on_delete(uint16_t type, PaxuObjectHook fn) {
  std::lock_guard g(m_);
  if (fn) delete_hooks_[type] = std::move(fn);
  else delete_hooks_.erase(type);
}

// Gives a test several store operations as one step that no frame can come between. The lock is
// held during fn, so fn should use the view and not the locking methods of this class.
void PaxuPersonality::with_stores(const std::function<void(PaxuHookStores&)>& fn) {
  std::lock_guard g(m_);
  PaxuHookStores view(*this);
  fn(view);
}

// Sets the first release that understands kLastCreatedInstance. On older firmware a write to that
// number is looked up as it stands and not replaced by the new object.
void PaxuPersonality::set_last_created_since(std::string release) {
  std::lock_guard g(m_);
  last_created_since_ = std::move(release);
}

// A duration of zero or less removes the delay. The delay covers the attribute on all instances of
// the type.
void PaxuPersonality::set_answer_delay(uint16_t type, uint8_t branch, uint16_t leaf, common::Clock::duration d) {
  std::lock_guard g(m_);
  if (d.count() > 0) attr_delays_[AttrHookKey{type, branch, leaf}] = d;
  else attr_delays_.erase(AttrHookKey{type, branch, leaf});
}

common::Clock::duration PaxuPersonality::attr_delay(const PaxuAttrKey& k) const {
  auto it = attr_delays_.find(AttrHookKey{k.object_type, k.branch, k.leaf});
  return it == attr_delays_.end() ? common::Clock::duration{} : it->second;
}

common::Clock& PaxuPersonality::clock() const { return olt_.clock(); }

// The methods of this view take no lock, because the code that creates one already holds m_.
std::optional<Bytes> PaxuHookStores::get(PaxuStore s, const PaxuAttrKey& k) const {
  const auto& st = p_.store_[static_cast<int>(s)];
  auto it = st.find(k);
  if (it == st.end()) return std::nullopt;
  return it->second;
}

// Does not touch the boot copy, so a RAM value written by a hook is gone after a reboot, unlike
// one from PaxuPersonality::set.
void PaxuHookStores::set(PaxuStore s, const PaxuAttrKey& k, Bytes value) {
  p_.store_[static_cast<int>(s)][k] = std::move(value);
  p_.objects_.insert({k.object_type, k.instance});
}

void PaxuHookStores::erase(PaxuStore s, const PaxuAttrKey& k) { p_.store_[static_cast<int>(s)].erase(k); }

bool PaxuHookStores::has_object(uint16_t type, uint32_t instance) const {
  return p_.objects_.count({type, instance}) > 0;
}

std::vector<uint32_t> PaxuHookStores::instances(uint16_t type) const {
  std::vector<uint32_t> out;
  // The set is sorted by type and then instance, so the walk starts at the first object of the
  // type and stops at the next type. The numbers come out in rising order.
  for (auto it = p_.objects_.lower_bound({type, 0}); it != p_.objects_.end() && it->first == type; ++it)
    out.push_back(it->second);
  return out;
}

std::map<PaxuAttrKey, Bytes> PaxuHookStores::object_values(PaxuStore s, uint16_t type, uint32_t instance) const {
  const auto& st = p_.store_[static_cast<int>(s)];
  std::map<PaxuAttrKey, Bytes> out;
  // Keys of one object lie next to each other in the map, and branch 0 with leaf 0 is the lowest
  // key it can have.
  for (auto it = st.lower_bound(PaxuAttrKey{type, instance, 0, 0});
       it != st.end() && it->first.object_type == type && it->first.instance == instance; ++it)
    out.insert(*it);
  return out;
}

// Adds the object without asking the create hook, so a hook can create further objects without
// setting off itself.
uint32_t PaxuHookStores::create_object(uint16_t type) {
  const uint32_t inst = p_.allocate_instance(type);
  p_.objects_.insert({type, inst});
  return inst;
}

// Removes the object and its values in all stores, without asking the delete hook.
void PaxuHookStores::remove_object(uint16_t type, uint32_t instance) {
  p_.objects_.erase({type, instance});
  for (auto& s : p_.store_)
    std::erase_if(s, [&](const auto& e) { return e.first.object_type == type && e.first.instance == instance; });
}

const std::string& PaxuHookStores::release() const { return p_.olt_.running().release; }

common::Clock& PaxuHookStores::clock() const { return p_.clock(); }

void PaxuPersonality::set_opcode_handler(uint8_t opcode, PaxuOpcodeHandler h, bool gated) {
  std::lock_guard g(m_);
  hooks_[opcode] = Hook{std::move(h), gated};
}

Device* PaxuPersonality::device() const {
  std::lock_guard g(m_);
  return dev_;
}

// Sends a frame that no request asked for, to the set host or else to the last one that sent a
// request. Returns false if there is no device yet or no address is known. The send itself is done
// after the lock is released.
bool PaxuPersonality::send_raw(uint8_t opcode, const Bytes& body) {
  Device* dev;
  Mac dst;
  Bytes payload;
  {
    std::lock_guard g(m_);
    dev = dev_;
    if (!dev || !(host_ || last_src_)) return false;
    dst = host_ ? *host_ : *last_src_;
    payload = frame_payload(opcode, body);
  }
  return dev->send(dst, kEthertype, payload);
}

// An event has the layout of an answer, with the object first and its values after it, but it
// carries no tag and is not split into segments.
bool PaxuPersonality::send_event(uint16_t object_type, uint32_t instance,
                                 const std::vector<std::pair<PaxuAttrKey, Bytes>>& vcs) {
  Bytes body = oc_vc(object_type, instance);
  for (const auto& [k, v] : vcs)
    for (const auto& vc : value_vcs(k.branch, k.leaf, v)) body.insert(body.end(), vc.begin(), vc.end());
  body.push_back(0);
  body.push_back(0);
  return send_raw(op::kEvent, body);
}

bool PaxuPersonality::send_log_event(const PaxuLogEntry& e) {
  const Bytes value =
      ec::record({ec::ui(e.timestamp_ms), ec::ui(e.level), ec::text(e.component), ec::text(e.text), ec::text(e.debug)});
  return send_event(obj::kDevice, 0, {{PaxuAttrKey{obj::kDevice, 0, kBranchLogging, kLeafLastLog}, value}});
}

bool PaxuPersonality::device_key(const PaxuAttrKey& k, uint16_t leaf) const {
  return k.object_type == obj::kDevice && k.instance == 0 && k.branch == kBranchDevice && k.leaf == leaf;
}

// Copies the firmware state of olt_ into the attributes a Get reads, so it must follow each change
// to that state. The values go into the boot copy too. Needs m_ held, and does nothing while the
// firmware is unknown.
void PaxuPersonality::sync_firmware() {
  if (!olt_.firmware_known()) return;
  auto put = [&](uint16_t leaf, std::optional<Bytes> v) {
    const PaxuAttrKey k{obj::kDevice, 0, kBranchDevice, leaf};
    if (v) {
      store_[static_cast<int>(PaxuStore::Ram)][k] = *v;
      boot_ram_[k] = std::move(*v);
    } else {
      store_[static_cast<int>(PaxuStore::Ram)].erase(k);
      boot_ram_.erase(k);
    }
  };
  put(olt_leaf::kRunningFirmwareVersion, firmware_version_value(olt_.running()));
  if (olt_.boot_version()) put(olt_leaf::kRunningBootloaderVersion, firmware_version_value(*olt_.boot_version()));
  put(olt_leaf::kFirmwareInfoTable, olt_.bank_table_value());
  // Legacy firmware has no bank numbers, so their attributes are removed and a Get for them gives
  // the missing code.
  const bool banks = !olt_.legacy();
  put(olt_leaf::kActiveFirmwareBank, banks ? std::optional(ec::ui(static_cast<uint64_t>(olt_.active_bank()))) : std::nullopt);
  put(olt_leaf::kNextActiveFirmwareBank,
      banks ? std::optional(ec::ui(static_cast<uint64_t>(olt_.next_active_bank()))) : std::nullopt);
  put(olt_leaf::kFirmwareDownloadBank,
      banks ? std::optional(ec::ui(static_cast<uint64_t>(olt_.download_bank()))) : std::nullopt);
}

// Rebuilds the state a restart leaves behind. Needs m_ held, and after_reboot() must follow once
// it is released.
void PaxuPersonality::reboot() {
  auto& ram = store_[static_cast<int>(PaxuStore::Ram)];
  ram = boot_ram_;
  // PERS is laid over the boot values and SAVE over PERS. An attribute with 1 at boot, 2 in PERS
  // and 3 in SAVE starts up as 3.
  for (const auto& [k, v] : store_[static_cast<int>(PaxuStore::Pers)]) ram[k] = v;
  for (const auto& [k, v] : store_[static_cast<int>(PaxuStore::Save)]) ram[k] = v;
  objects_ = boot_objects_;
  // Objects made at run time are in no boot set, but they come back if one of their values
  // survived.
  for (const auto& st : store_)
    for (const auto& e : st) objects_.insert({e.first.object_type, e.first.instance});
  details_.clear();
  olt_.reboot();
  // Comes last, so the firmware attributes show the state after olt_.reboot() and not values laid
  // over them from PERS or SAVE.
  sync_firmware();
}

void PaxuPersonality::after_reboot() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard g(m_);
    // Copied so the listeners can run without the lock; they may then call this object or add
    // another listener.
    listeners = reset_listeners_;
  }
  for (auto& fn : listeners) fn();
  cv_.notify_all();
}

std::optional<Mac> PaxuPersonality::lock_holder() const {
  std::lock_guard g(m_);
  return olt_.lock_holder();
}

uint64_t PaxuPersonality::lock_expires_in() const {
  std::lock_guard g(m_);
  return olt_.lock_expires_in();
}

std::vector<OltLockWrite> PaxuPersonality::lock_writes() const {
  std::lock_guard g(m_);
  return olt_.lock_writes();
}

void PaxuPersonality::clear_lock_writes() {
  std::lock_guard g(m_);
  olt_.clear_lock_writes();
}

void PaxuPersonality::hold_lock(const Mac& host, uint64_t seconds) {
  std::lock_guard g(m_);
  olt_.hold_lock(host, seconds);
}

void PaxuPersonality::drop_lock() {
  std::lock_guard g(m_);
  olt_.drop_lock();
}

void PaxuPersonality::set_lock_refusal_code(uint8_t code) {
  std::lock_guard g(m_);
  olt_.set_refusal_code(code);
}

std::optional<std::vector<OltCookie>> PaxuPersonality::cookies() const {
  std::lock_guard g(m_);
  const auto& ram = store_[static_cast<int>(PaxuStore::Ram)];
  auto it = ram.find(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, olt_leaf::kCookies});
  // No stored table counts as an empty list, which differs from the nullopt of a table that can't
  // be parsed.
  if (it == ram.end()) return std::vector<OltCookie>{};
  return parse_cookies(it->second);
}

void PaxuPersonality::set_cookies(const std::vector<OltCookie>& rows) {
  set(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, olt_leaf::kCookies}, cookies_value(rows));
}

// Restarts as the reset action in a frame does, but with no request and no answer.
void PaxuPersonality::reset() {
  {
    std::lock_guard g(m_);
    reboot();
  }
  after_reboot();
}

int PaxuPersonality::resets() const {
  std::lock_guard g(m_);
  return olt_.reboots();
}

bool PaxuPersonality::rebooting() const {
  std::lock_guard g(m_);
  return olt_.quiet();
}

void PaxuPersonality::set_reset_quiet(std::chrono::milliseconds d) {
  std::lock_guard g(m_);
  olt_.set_quiet_time(d);
}

// Waits until the total number of reboots reaches n, so earlier ones count as well. Returns false
// if the limit passes first.
bool PaxuPersonality::wait_resets(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return olt_.reboots() >= n; });
}

void PaxuPersonality::add_reset_listener(std::function<void()> fn) {
  std::lock_guard g(m_);
  reset_listeners_.push_back(std::move(fn));
}

void PaxuPersonality::set_firmware_release(const std::string& release, const std::string& build_sha) {
  std::lock_guard g(m_);
  // Starts from the running version, so the fields not given here keep their values.
  OltFirmwareVersion v = olt_.running();
  v.release = release;
  v.build_sha = build_sha;
  olt_.set_running(v);
  sync_firmware();
}

void PaxuPersonality::set_running_firmware(const OltFirmwareVersion& v) {
  std::lock_guard g(m_);
  olt_.set_running(v);
  sync_firmware();
}

OltFirmwareVersion PaxuPersonality::running_firmware() const {
  std::lock_guard g(m_);
  return olt_.running();
}

void PaxuPersonality::set_bootloader(const OltFirmwareVersion& v) {
  std::lock_guard g(m_);
  olt_.set_boot_version(v);
  sync_firmware();
}

bool PaxuPersonality::set_bank(int bank, std::optional<OltFirmwareVersion> v, Bytes image) {
  std::lock_guard g(m_);
  const bool ok = olt_.set_bank(bank, std::move(v), std::move(image));
  sync_firmware();
  return ok;
}

OltBank PaxuPersonality::bank(int b) const {
  std::lock_guard g(m_);
  return olt_.bank(b);
}

int PaxuPersonality::active_bank() const {
  std::lock_guard g(m_);
  return olt_.active_bank();
}

int PaxuPersonality::next_active_bank() const {
  std::lock_guard g(m_);
  return olt_.next_active_bank();
}

int PaxuPersonality::download_bank() const {
  std::lock_guard g(m_);
  return olt_.download_bank();
}

void PaxuPersonality::set_active_bank(int b) {
  std::lock_guard g(m_);
  olt_.set_active_bank(b);
  sync_firmware();
}

void PaxuPersonality::set_legacy_firmware(bool on) {
  std::lock_guard g(m_);
  olt_.set_legacy(on);
  sync_firmware();
}

void PaxuPersonality::set_upload_version(std::optional<OltFirmwareVersion> v) {
  std::lock_guard g(m_);
  olt_.set_upload_version(std::move(v));
}

// Stores an image as a finished file transfer would, without the frames, and returns the bank
// number from olt_.
int PaxuPersonality::store_firmware_upload(Bytes image) {
  std::lock_guard g(m_);
  const int b = olt_.store_upload(std::move(image));
  sync_firmware();
  return b;
}

// The next count Gets whose first object context is this object get no answer. A new count
// replaces the old one, and zero or less ends the silence.
void PaxuPersonality::silence_gets(uint16_t type, uint32_t instance, int count) {
  std::lock_guard g(m_);
  if (count > 0)
    silenced_gets_[{type, instance}] = count;
  else
    silenced_gets_.erase({type, instance});
}

}  // namespace testkit::emu
