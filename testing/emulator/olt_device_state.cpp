/*
 * Models the parts of an OLT that react to writes: the management lock, the four firmware banks
 * and the reboot. Incoming values are split into ECs and checked before any lock or bank state
 * changes, and the answer is a return code. An update runs through three steps: an upload fills
 * the download bank, a write selects it as next active, and the reboot makes it active and
 * running. The lock and the quiet period are deadlines compared with the injected clock whenever
 * they are asked for, so no timer is needed.
 */
#include "testing/emulator/olt_device_state.h"

#include <fmt/format.h>

#include "testing/emulator/paxu_ec_reader.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/images/image_gen.h"

namespace testkit::emu {
namespace {

namespace images = testkit::images;

// The data of each EC in b, in order; none for an empty EC. nullopt when the
// value is malformed.
std::optional<std::vector<std::optional<Bytes>>> read_ecs(const Bytes& b) {
  // next() stops the loop both at the end and on bad data; finish() tells the two apart, so a
  // partly read list is not returned.
  paxu::EcReader r(b);
  std::vector<std::optional<Bytes>> out;
  while (auto e = r.next()) {
    if (e->empty) out.emplace_back(std::nullopt);
    else out.emplace_back(std::move(e->data));
  }
  if (!r.finish()) return std::nullopt;
  return out;
}

// Big-endian, so 0E 10 gives 14 * 256 + 16 = 3600. An empty EC, zero bytes of data or more than 8
// bytes give nullopt.
std::optional<uint64_t> unsigned_of(const std::optional<Bytes>& d) {
  if (!d || d->empty() || d->size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t x : *d) v = v << 8 | x;
  return v;
}

Bytes text_or_empty(const std::string& s) { return s.empty() ? paxu::ec::empty() : paxu::ec::text(s); }

}  // namespace

Bytes firmware_version_value(const OltFirmwareVersion& v) {
  return paxu::ec::record({text_or_empty(v.app_kind), text_or_empty(v.release), text_or_empty(v.build_sha),
                           paxu::ec::ui(v.replicate), paxu::ec::ui(v.build_date)});
}

// Decodes two levels: each outer EC is a row whose data is itself a list of ECs. One row without
// exactly two fields rejects the whole value, while a row with only one empty field is kept with
// "" in its place.
std::optional<std::vector<OltCookie>> parse_cookies(const Bytes& value) {
  auto rows = read_ecs(value);
  if (!rows) return std::nullopt;
  std::vector<OltCookie> out;
  for (const auto& row : *rows) {
    if (!row) continue;
    auto fields = read_ecs(*row);
    if (!fields || fields->size() != 2) return std::nullopt;
    const auto& k = (*fields)[0];
    const auto& v = (*fields)[1];
    if (!k && !v) continue;  // the empty table's row
    out.push_back(OltCookie{k ? std::string(k->begin(), k->end()) : "", v ? std::string(v->begin(), v->end()) : ""});
  }
  return out;
}

Bytes cookies_value(const std::vector<OltCookie>& rows) {
  // A two-byte row holding two empty ECs, which parse_cookies reads back as no rows. A single
  // cookie with empty key and value encodes to the same bytes.
  if (rows.empty()) return from_hex("02 80 80");
  Bytes out;
  for (const auto& r : rows) {
    Bytes row = paxu::ec::sequence({text_or_empty(r.key), text_or_empty(r.value)});
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

OltDeviceState::OltDeviceState(common::Clock& clock) : clock_(clock) {}

uint8_t OltDeviceState::write_lock(const Mac& src, const Bytes& value) {
  OltLockWrite w;
  w.host = src;
  w.at = clock_.now();
  auto fields = read_ecs(value);
  if (fields && !fields->empty()) w.expires_in = unsigned_of((*fields)[0]);
  if (fields && fields->size() > 1) w.force = unsigned_of((*fields)[1]);
  // Taken before anything changes; an expired lock counts as free here.
  const auto holder = lock_holder();
  const bool mine = holder && *holder == src;
  // Expiry is required but force may be left out. A second field that is present but empty or
  // unreadable is refused, not treated as left out.
  if (!fields || fields->size() > 2 || !w.expires_in || (fields->size() == 2 && !w.force)) {
    w.code = paxu::rc::kBadParameters;
  } else if (w.force && *w.force != 1 && *w.force != 2) {
    w.code = paxu::rc::kBadParameters;
  } else if (w.force.value_or(2) == 2 && holder && !mine) {
    // Only a forced take may move the lock away from another host.
    w.code = refusal_code_;
  } else {
    w.code = paxu::rc::kNoError;
    // Expiry 0 frees the lock whoever holds it, since a write with force 1 from another host gets
    // this far too.
    if (*w.expires_in == 0) {
      holder_.reset();
      force_ = 0;
    } else {
      holder_ = src;
      expires_at_ = w.at + std::chrono::seconds(*w.expires_in);
      force_ = w.force.value_or(2);
    }
  }
  // Recorded after the code is set, so refused and malformed writes show up in the list with their
  // answer.
  lock_writes_.push_back(w);
  return w.code;
}

// Expiry is worked out on reading: holder_ keeps its old value after the deadline, so code that
// needs the current holder must ask here. At the deadline itself the lock is already free.
std::optional<Mac> OltDeviceState::lock_holder() const {
  if (!holder_ || clock_.now() >= expires_at_) return std::nullopt;
  return holder_;
}

uint64_t OltDeviceState::lock_expires_in() const {
  if (!lock_holder()) return 0;
  const auto left = expires_at_ - clock_.now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
  // The cast drops the fraction: with 1.2 s left it gives 1, and the remainder adds 1 to make 2. A
  // lock with 0.3 s left thus reads 1, not 0.
  return static_cast<uint64_t>(s.count()) + (left > s ? 1 : 0);
}

// force_ outlives an expired lock, so both fields are forced to 0 unless the lock is held now.
Bytes OltDeviceState::lock_value() const {
  const bool held = lock_holder().has_value();
  return paxu::ec::record({paxu::ec::ui(held ? lock_expires_in() : 0), paxu::ec::ui(held ? force_ : 0)});
}

// Replaces any holder without a check and leaves no entry among the lock writes.
void OltDeviceState::hold_lock(const Mac& host, uint64_t seconds) {
  holder_ = host;
  expires_at_ = clock_.now() + std::chrono::seconds(seconds);
  force_ = 1;
}

void OltDeviceState::drop_lock() {
  holder_.reset();
  force_ = 0;
}

bool OltDeviceState::refuses(const Mac& src) const {
  const auto h = lock_holder();
  return h && *h != src;
}

void OltDeviceState::set_running(const OltFirmwareVersion& v) {
  firmware_known_ = true;
  running_ = v;
  banks_[static_cast<size_t>(active_)].version = v;
}

bool OltDeviceState::set_bank(int bank, std::optional<OltFirmwareVersion> v, Bytes image) {
  if (bank < 0 || bank >= kFirmwareBanks) return false;
  firmware_known_ = true;
  banks_[static_cast<size_t>(bank)] = OltBank{std::move(v), std::move(image)};
  // Read from the bank because v has been moved from. Emptying the active bank leaves the running
  // version as it was.
  if (bank == active_ && banks_[static_cast<size_t>(bank)].version) running_ = *banks_[static_cast<size_t>(bank)].version;
  return true;
}

void OltDeviceState::set_active_bank(int b) {
  if (b < 0 || b >= kFirmwareBanks) return;
  firmware_known_ = true;
  // Next active follows along, so a reboot right after this stays in bank b.
  active_ = next_active_ = b;
  if (banks_[static_cast<size_t>(b)].version) running_ = *banks_[static_cast<size_t>(b)].version;
  // Keeps uploads off the active bank: if b and the download bank are both 3, downloads move to
  // bank 0.
  if (download_ == b) download_ = (b + 1) % kFirmwareBanks;
}

Bytes OltDeviceState::bank_table_value() const {
  // Length 5 and five empty ECs, one for each field of a firmware version. Legacy firmware sends
  // this row once, other firmware once for each bank without a version.
  const Bytes empty_row = from_hex("05 80 80 80 80 80");
  if (legacy_) return empty_row;
  Bytes out;
  for (const auto& b : banks_) {
    Bytes row = b.version ? paxu::ec::wrap(firmware_version_value(*b.version)) : empty_row;
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

uint8_t OltDeviceState::write_bank_number(uint16_t leaf, const Bytes& value) {
  if (legacy_) return paxu::rc::kUnsupported;
  auto fields = read_ecs(value);
  std::optional<uint64_t> n;
  if (fields && fields->size() == 1) n = unsigned_of((*fields)[0]);
  // Checked before the cast to int, so a huge number cannot wrap into a valid bank; 3 passes and 4
  // does not.
  if (!n || *n >= kFirmwareBanks) return paxu::rc::kBadParameters;
  const int b = static_cast<int>(*n);
  if (leaf == olt_leaf::kFirmwareDownloadBank) {
    // The running image cannot be overwritten.
    if (b == active_) return paxu::rc::kInvalidState;
    download_ = b;
    return paxu::rc::kNoError;
  }
  if (leaf == olt_leaf::kNextActiveFirmwareBank) {
    if (!banks_[static_cast<size_t>(b)].version) return paxu::rc::kInvalidState;  // nothing to boot there
    next_active_ = b;
    return paxu::rc::kNoError;
  }
  return paxu::rc::kUnsupported;
}

// Only the download bank changes; the new image runs after it is made next active and the OLT
// reboots. A version set for uploads stays in force for later ones.
int OltDeviceState::store_upload(Bytes image) {
  OltFirmwareVersion v = upload_version_.value_or(running_);
  // The CRC has to be taken before the image is moved into the bank below.
  if (!upload_version_) v.build_sha = fmt::format("{:08x}", images::crc32(image));
  auto& b = banks_[static_cast<size_t>(download_)];
  b.image = std::move(image);
  b.version = v;
  return download_;
}

void OltDeviceState::reboot() {
  ++reboots_;
  drop_lock();
  // The chosen bank may have been emptied since it was selected; the OLT then stays on its current
  // bank and the selection is reset below.
  if (next_active_ != active_ && banks_[static_cast<size_t>(next_active_)].version) {
    active_ = next_active_;
    running_ = *banks_[static_cast<size_t>(active_)].version;
    // With active 0 and both next and download 1, the reboot makes bank 1 active and moves
    // downloads to bank 2.
    if (download_ == active_) download_ = (active_ + 1) % kFirmwareBanks;
  }
  next_active_ = active_;
  quiet_until_ = clock_.now() + quiet_time_;
}

// False until the first reboot, as no deadline exists yet.
bool OltDeviceState::quiet() const { return quiet_until_ && clock_.now() < *quiet_until_; }

}  // namespace testkit::emu
