// Frames the authenticator receives from the relay. The first byte picks
// how the rest is used: a whole frame, a block and EAPOL frame behind a
// well-formed Ethernet header, an EAPOL frame behind a well-formed block, or
// an EAP packet alone. Parsing never throws or over-reads; what parses is
// written again to bytes that parse to the same layers.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kesta/codec/client_message.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using kesta::Bytes;
using kesta::ByteView;

const uint8_t kRelayEthernet[] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x17, 0x38};
// Override "ALICE" and the default-NAS-id flag.
const uint8_t kBlock[] = {0x00, 0x00, 0x00, 0x0e, 0x01, 0x05, 'A', 'L', 'I', 'C', 'E', 0x04, 0x01, 0x01};

const kesta::CodecLog& quiet_log() {
  static const kesta::CodecLog log = [] {
    kesta::CodecLog l;
    l.logger = &common::logging::get_logger("ClientMessageFuzz");
    l.logger->set_propagate(false);
    l.logger->set_level(100);  // the WARN of a foreign EtherType is no finding
    return l;
  }();
  return log;
}

void check_eap(ByteView bytes) {
  auto eap = kesta::Eap::parse(bytes);
  if (!eap) return;
  const Bytes packed = eap.value()->pack();
  FUZZ_CHECK(packed.size() == eap.value()->length());
  (void)eap.value()->to_text();
  auto again = kesta::Eap::parse(packed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again.value()->kind() == eap.value()->kind());
  FUZZ_CHECK(again.value()->pack() == packed);
}

void check_frame(ByteView frame) {
  auto m = kesta::ClientMessage::parse(frame, 1, quiet_log());
  if (!m) return;
  (void)m->to_text();
  FUZZ_CHECK(m->ethernet() && m->relay_data() && m->eapol());
  const size_t block = m->relay_data()->length();
  FUZZ_CHECK(block >= 4 && 14 + block + 4 <= frame.size());
  FUZZ_CHECK(m->get_index("Eapol") == static_cast<int>(14 + block));
  FUZZ_CHECK(m->eapol()->data().size() <= frame.size() - 18 - block);
  // An EAP packet of a code without a layer (5, 6) is not written again.
  if (m->eapol()->packet_type() == 0 && !m->eap()) return;
  // Written again, the frame parses to the same layers; bytes the EAP
  // packet did not cover (padding) are gone after the first round.
  const Bytes packed = m->pack();
  auto again = kesta::ClientMessage::parse(packed, 2, quiet_log());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->layers().size() == m->layers().size());
  FUZZ_CHECK(again->relay_data()->fields() == m->relay_data()->fields());
  const Bytes second = again->pack();
  FUZZ_CHECK(second.size() >= 14 + block + 4);
  FUZZ_CHECK(std::equal(packed.begin(), packed.begin() + static_cast<long>(14 + block), second.begin()));
  if (m->eap()) FUZZ_CHECK(again->eap() && again->eap()->pack() == m->eap()->pack());
  auto third = kesta::ClientMessage::parse(second, 3, quiet_log());
  FUZZ_CHECK(third.has_value() && third->pack() == second);
  if (auto eap = m->eap()) check_eap(eap->pack());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_frame(rest);
      break;
    case 1: {
      Bytes f(kRelayEthernet, kRelayEthernet + sizeof kRelayEthernet);
      f.insert(f.end(), rest.begin(), rest.end());
      check_frame(f);
      break;
    }
    case 2: {
      Bytes f(kRelayEthernet, kRelayEthernet + sizeof kRelayEthernet);
      f.insert(f.end(), kBlock, kBlock + sizeof kBlock);
      f.insert(f.end(), rest.begin(), rest.end());
      check_frame(f);
      break;
    }
    case 3:
      check_eap(rest);
      break;
  }
  return 0;
}
