// Whether a DPoE link's downstream is encrypted, as the key exchange
// listener asks before it accepts a key for the link: anyone on the
// management segment can send a Key Exchange PDU in a link's name, so a key
// is taken only for a link that is meant to be encrypted.

#include <mutex>

#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"

namespace wuro {

bool DpoeLink::encryptionConfigured() {
  bool onu_known = false, olt_known = false;
  std::uint64_t gen = 0;
  {
    std::lock_guard g(olt_cache_m);
    if (onu_encrypts.value_or(false)) return true;
    if (enc_mode_olt && *enc_mode_olt != olt_enc::Disabled) return true;
    onu_known = onu_encrypts.has_value();
    olt_known = enc_mode_olt.has_value();
    gen = olt_cache_gen;
  }
  if (!olt_known) {
    const auto mode = getEncryptionModeOlt(false);
    if (mode && *mode != olt_encryption_mode_name(olt_enc::Disabled)) return true;
  }
  if (onu_known) return false;
  // Read here without the owner thread's caches: only the mirror learns it.
  auto t = onuTransport();
  if (!t) return false;
  auto r = t->get_attribute("DPoE Attributes", "Encryption Mode", "Unicast Logical Link",
                            static_cast<std::uint32_t>(lidx));
  if (!r.value.has_value() || !r.value.value().is_number_integer()) return false;
  const bool encrypts = r.value.value().get<int>() != dpoe_enc::None;
  std::lock_guard g(olt_cache_m);
  if (olt_cache_gen == gen && !onu_encrypts) onu_encrypts = encrypts;
  return encrypts;
}

}  // namespace wuro
