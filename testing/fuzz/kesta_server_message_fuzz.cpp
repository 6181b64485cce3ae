// RADIUS datagrams the authenticator receives. The first byte picks how the
// rest is used: a whole datagram, an attribute area in an answer signed with
// the right secret (so the mutations reach the attribute walk and the
// Message-Authenticator check), or an attribute area alone. Parsing never
// throws or over-reads; a well-signed answer whose attributes walk is taken.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kesta/codec/server_message.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/support/kesta/radius_wire_testing.h"

namespace {

using kesta::Bytes;
using kesta::ByteView;

constexpr const char* kFuzzSecret = "fuzz-secret";
const kesta::RadiusAuthenticator kFuzzRequestAuth = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

const kesta::CodecLog& quiet_log() {
  static const kesta::CodecLog log = [] {
    kesta::CodecLog l;
    l.logger = &common::logging::get_logger("ServerMessageFuzz");
    l.logger->set_propagate(false);
    l.logger->set_level(100);
    return l;
  }();
  return log;
}

const kesta::RequestAuthenticatorMap& every_id() {
  static const kesta::RequestAuthenticatorMap map = [] {
    kesta::RequestAuthenticatorMap m;
    for (int id = 0; id < 256; ++id) m.set(static_cast<uint8_t>(id), kFuzzRequestAuth);
    return m;
  }();
  return map;
}

// Every attribute but the gathered EAP-Message pieces is its bytes at its offset.
void check_attributes(ByteView area, const std::vector<kesta::AttributePtr>& attrs) {
  for (const auto& a : attrs) {
    (void)a->to_text();
    FUZZ_CHECK(a->offset() >= 0 && static_cast<size_t>(a->offset()) < area.size());
    if (a->type() == static_cast<uint8_t>(kesta::RadiusAttributeType::EAP_MESSAGE)) continue;
    const Bytes packed = a->pack();
    FUZZ_CHECK(static_cast<size_t>(a->offset()) + packed.size() <= area.size());
    FUZZ_CHECK(std::equal(packed.begin(), packed.end(), area.begin() + a->offset()));
  }
}

void check_answer(ByteView datagram, bool well_signed) {
  const kesta::SharedSecret secret{std::string(kFuzzSecret)};
  auto m = kesta::ServerMessage::parse(datagram, secret, every_id(), 1, quiet_log());
  if (m) {
    // Unsigned, only a Reject that carries no EAP is taken.
    if (!m->get_layer<kesta::MessageAuthenticator>()) {
      FUZZ_CHECK(m->code() == kesta::RadiusType::ACCESS_REJECT);
      for (const auto& a : m->attributes())
        FUZZ_CHECK(a->type() != static_cast<uint8_t>(kesta::RadiusAttributeType::EAP_MESSAGE));
    }
    FUZZ_CHECK(m->header() && m->packet_id() == datagram[1]);
    check_attributes(datagram.subspan(20), m->attributes());
    (void)m->to_text();
  }
  if (!well_signed) return;
  // Signed with the secret, the answer is refused only when its attributes
  // do not walk or another Message-Authenticator stands in for the signer's.
  auto attrs = kesta::Attribute::extract_attributes(datagram.subspan(20));
  if (!attrs) {
    FUZZ_CHECK(!m.has_value());
    return;
  }
  size_t signatures = 0;
  for (const auto& a : attrs.value()) signatures += a->kind() == kesta::MessageAuthenticator::kKind;
  if (signatures == 1) FUZZ_CHECK(m.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (rest.size() >= 20) check_answer(rest, false);
      else (void)kesta::ServerMessage::parse(rest, kesta::SharedSecret("s"), every_id(), 1, quiet_log());
      break;
    case 1: {
      static constexpr uint8_t kCodes[] = {2, 3, 11};
      const uint8_t code = kCodes[(data[0] / 3) % 3];
      const Bytes datagram = testkit::kesta::sign_answer(code, data[0], kFuzzRequestAuth,
                                                         Bytes(rest.begin(), rest.end()), kFuzzSecret);
      check_answer(datagram, true);
      break;
    }
    case 2: {
      auto attrs = kesta::Attribute::extract_attributes(rest);
      if (attrs) check_attributes(rest, attrs.value());
      break;
    }
  }
  return 0;
}
