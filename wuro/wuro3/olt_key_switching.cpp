// EPON downstream key switching: the keys the key exchange listener hands
// over wait in the OLT's key table until the OLT worker programs them on
// their links.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/encrypted_link.h"
#include "wuro/wuro3/link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kKeyLength = 16;
constexpr int kMaxKeyIndex = 1;
// The OLT's "Downstream" encryption mode.
constexpr int kOltDownstream = 3;

// "aa:bb:.." or "aabb..", any case, to 12 lower-case hex digits.
std::string bare_address(const std::string& mac) {
  std::string out;
  for (char c : mac)
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string key_hex(ByteView key) {
  std::string out;
  out.reserve(key.size() * 2);
  for (auto b : key) out += fmt::format("{:02x}", b);
  return out;
}

struct PendingKey {
  std::string mac;
  json entry;
};

}  // namespace

std::shared_ptr<Link> Olt::getLinkByAddress(const std::string& mac) {
  const std::string want = bare_address(mac);
  if (want.empty()) return nullptr;
  for (const auto& l : getLinks()) {
    const auto* e = dynamic_cast<const EncryptedLink*>(l.get());
    if (e && e->linkAddress() == want) return l;
  }
  return nullptr;
}

bool Olt::saveEncryptionTransmitKey(const std::string& link_mac, int key_index, ByteView key) {
  if (key_index < 0 || key_index > kMaxKeyIndex || key.size() != kKeyLength) {
    ERROR("OLT {} Link {}  Received Invalid Encryption Key", address, link_mac);
    return false;
  }
  const auto k = mac_key(link_mac);
  if (!k) {
    ERROR("OLT {} Link {}  Received Invalid Encryption Key", address, link_mac);
    return false;
  }
  json entry{{"key index", key_index + 1}, {"key value", key_hex(key)}};
  // Held only for table copies: a wait here is short, and a key that
  // cannot be stored is reported, never dropped silently.
  if (!keyTableLock_.tryLock(kKeyTableLockWait)) {
    ERROR("OLT {} Link {}  Unable to save Encryption Key - key table busy", address, link_mac);
    return false;
  }
  // ordered_json keeps an existing key's place: a newer key replaces the older.
  keyTable_[mac_from_key(*k)] = std::move(entry);
  keyTableLock_.unlock();
  return true;
}

namespace {

// One key on its link: the transmit key, then the Downstream mode.
void switch_key(const std::string& olt, const std::string& mac, EncryptedLink& link, const json& entry) {
  const int index = entry.value("key index", 0);
  const std::string value = entry.value("key value", std::string());
  if (link.setEncryptionTransmitKeyOlt(index, value) && link.setEncryptionModeOlt(kOltDownstream))
    DEBUG("OLT {} Link {}  Switched Encryption Key", olt, mac);
  else
    WARNING("OLT {} Link {}  Failed to switch key", olt, mac);
}

}  // namespace

void Olt::performKeySwitches() {
  // The table is copied, not emptied: what this call does not reach stays
  // where it is, ahead of whatever arrives meanwhile, and nothing is lost
  // when the lock cannot be had a second time.
  std::vector<PendingKey> pending;
  if (!keyTableLock_.tryLock(kKeyTableLockWait)) {
    ERROR("OLT {}  Unable to switch Encryption Keys - key table busy", address);
    return;
  }
  for (const auto& [mac, entry] : keyTable_.items()) pending.push_back({mac, entry});
  keyTableLock_.unlock();

  std::vector<PendingKey> done;
  std::size_t switches = 0;
  for (auto& p : pending) {
    if (switches >= MAX_KEY_SWITCHES) break;
    auto link = getLinkByAddress(p.mac);
    auto* enc = dynamic_cast<EncryptedLink*>(link.get());
    if (enc) {
      switch_key(address, p.mac, *enc, p.entry);
      ++switches;
    }
    // Unknown links are dropped, and do not count.
    done.push_back(std::move(p));
  }
  if (done.empty()) return;

  if (!keyTableLock_.tryLock(kKeyTableLockWait)) {
    // The keys stay queued and are programmed again next time; the links
    // skip a key they already hold.
    ERROR("OLT {}  Unable to update the key table after switching - key table busy", address);
    return;
  }
  for (const auto& d : done) {
    auto it = keyTable_.find(d.mac);
    // A newer key that arrived meanwhile stays for the next call.
    if (it != keyTable_.end() && *it == d.entry) keyTable_.erase(it);
  }
  keyTableLock_.unlock();
}

void Olt::performKeySwitchOnu(const std::shared_ptr<Onu>& onu) {
  if (!onu) return;
  std::vector<std::pair<std::shared_ptr<Link>, EncryptedLink*>> links;
  for (const auto& l : onu->getDataLinks())
    if (auto* e = dynamic_cast<EncryptedLink*>(l.get())) links.emplace_back(l, e);
  if (links.empty()) return;
  std::vector<std::pair<EncryptedLink*, PendingKey>> taken;
  if (!keyTableLock_.tryLock(kKeyTableLockWait)) {
    ERROR("OLT {} ONU {}  Unable to switch Encryption Keys - key table busy", address, onu->address);
    return;
  }
  for (const auto& [l, e] : links) {
    const auto k = mac_key(e->linkAddress());
    if (!k) continue;
    const std::string mac = mac_from_key(*k);
    auto it = keyTable_.find(mac);
    if (it == keyTable_.end()) continue;
    taken.push_back({e, PendingKey{mac, *it}});
    keyTable_.erase(it);
  }
  keyTableLock_.unlock();
  for (const auto& [e, p] : taken) switch_key(address, p.mac, *e, p.entry);
}

}  // namespace wuro
