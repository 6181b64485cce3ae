#pragma once
// The server-side message: RADIUS Access-Requests built with their
// Message-Authenticator, and Access-Accept, Access-Reject and
// Access-Challenge answers accepted only after both authenticators check.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesta/codec/codec_types.h"
#include "kesta/codec/packet.h"
#include "kesta/codec/radius_attributes.h"

namespace kesta {

enum class RadiusType : uint8_t {
  ACCESS_REQUEST = 1,
  ACCESS_ACCEPT = 2,
  ACCESS_REJECT = 3,
  ACCOUNTING_REQUEST = 4,
  ACCOUNTING_RESPONSE = 5,
  ACCESS_CHALLENGE = 11,
  STATUS_SERVER = 12,
  STATUS_CLIENT = 13,
};

inline constexpr size_t kRadiusHeaderLength = 20;
inline constexpr size_t kRadiusAuthenticatorLength = 16;
// The length field's limit (RFC 2865).
inline constexpr size_t kRadiusMaxLength = 4096;
using RadiusAuthenticator = std::array<uint8_t, kRadiusAuthenticatorLength>;

// Code, identifier, length (big-endian: header and attributes),
// authenticator. As a layer its length is 20; its encoding writes the length
// field as 20 plus the attributes' length it was built with. One kind per
// code: RadiusAccessRequest, RadiusAccessAccept, RadiusAccessReject,
// RadiusAccessChallenge.
class Radius : public Layer {
 public:
  RadiusType code() const { return code_; }
  uint8_t identifier() const { return identifier_; }
  const RadiusAuthenticator& authenticator() const { return authenticator_; }
  size_t attributes_length() const { return attributes_length_; }

  size_t length() const override { return kRadiusHeaderLength; }
  void pack_into(Bytes& out) const override;
  std::string to_text() const override;

  // The header of its kind for codes 1, 2, 3 and 11; null for any other.
  static std::shared_ptr<const Radius> make(RadiusType code, uint8_t identifier,
                                            const RadiusAuthenticator& authenticator, size_t attributes_length);
  // The first 20 bytes; fewer are the error "RADIUS packet header truncated.
  // Needed 20 bytes, but only found {n}". Nothing for a code other than 1,
  // 2, 3 and 11. The attributes' length is what the bytes after the header
  // hold (the length field is not compared).
  static Parsed<std::shared_ptr<const Radius>> parse(ByteView bytes);

 protected:
  Radius(RadiusType code, uint8_t identifier, const RadiusAuthenticator& authenticator, size_t attributes_length)
      : code_(code), identifier_(identifier), authenticator_(authenticator), attributes_length_(attributes_length) {}

 private:
  RadiusType code_;
  uint8_t identifier_;
  RadiusAuthenticator authenticator_;
  size_t attributes_length_;
};

#define KESTA_RADIUS_KIND(Name)                                                                          \
  class Name final : public Radius {                                                                    \
   public:                                                                                               \
    static constexpr std::string_view kKind = #Name;                                                     \
    Name(uint8_t identifier, const RadiusAuthenticator& authenticator, size_t attributes_length);        \
    std::string_view kind() const override { return kKind; }                                             \
  };
KESTA_RADIUS_KIND(RadiusAccessRequest)
KESTA_RADIUS_KIND(RadiusAccessAccept)
KESTA_RADIUS_KIND(RadiusAccessReject)
KESTA_RADIUS_KIND(RadiusAccessChallenge)
#undef KESTA_RADIUS_KIND

// Where an answer's request authenticator is looked up by the identifier it
// was sent with (the request side of a server session keeps them). Called
// on the thread that parses the answer, which is the keeper's own.
class RequestAuthenticatorSource {
 public:
  virtual std::optional<RadiusAuthenticator> request_authenticator(uint8_t identifier) const = 0;

 protected:
  ~RequestAuthenticatorSource() = default;
};

// A map of them. Owner thread only.
class RequestAuthenticatorMap final : public RequestAuthenticatorSource {
 public:
  std::optional<RadiusAuthenticator> request_authenticator(uint8_t identifier) const override;
  // Replaces an earlier entry of the identifier.
  void set(uint8_t identifier, const RadiusAuthenticator& authenticator) { map_[identifier] = authenticator; }
  void clear() { map_.clear(); }
  size_t size() const { return map_.size(); }

 private:
  std::map<uint8_t, RadiusAuthenticator> map_;
};

// The header as first layer, then the attributes as layers (one per kind: a
// later attribute of a kind takes the earlier one's place), with the
// attribute list in order, the identifier and the shared secret. Owner
// thread only; immutable once built, so it may be handed to another loop.
class ServerMessage : public Packet {
 public:
  // Appends a Message-Authenticator of 16 zero bytes to the attributes and
  // gives the request with an Access-Request header whose attributes'
  // length is the sum of their lengths. Errors (bad_length): an attribute
  // whose value does not fit its one length byte, or a packet longer than
  // 4096 bytes.
  static Parsed<ServerMessage> create_radius_access_request(uint8_t identifier,
                                                            const RadiusAuthenticator& request_authenticator,
                                                            std::vector<AttributePtr> attributes,
                                                            SharedSecret secret);

  // The datagram: the header and the attributes in list order, with every
  // Message-Authenticator set to HMAC-MD5 (keyed with the secret) over the
  // packet as it is with 16 zero bytes in its place.
  Bytes pack() const;

  // An answer, checked: the identifier's request authenticator must be
  // known (else WARN "Cannot validate radius packet. Request authenticator
  // not found for packet_id: {id}"); only Access-Accept, Access-Reject and
  // Access-Challenge are taken (else INFO "Cannot validate radius packet:
  // {hex}"), with a Response Authenticator that checks (else INFO "Invalid
  // Response-Authenticator found in radius packet: {hex}"); the attributes
  // must decode; a Message-Authenticator must be present (else WARN "Cannot
  // validate radius packet. Message-Authenticator not in list of
  // attributes": an answer without one is the known forgery path) and check
  // (else WARN "Invalid Message-Authenticator found in radius packet:
  // {hex of the checked copy}"). Each of those gives nothing; a datagram
  // shorter than a header or attributes that cannot be walked give an
  // error. The length field is not compared: the datagram is taken whole.
  static Parsed<ServerMessage> parse(ByteView datagram, const SharedSecret& secret,
                                     const RequestAuthenticatorSource& lifecycle, int64_t receive_time_ns,
                                     const CodecLog& log = {});

  uint8_t packet_id() const { return packet_id_; }
  std::shared_ptr<const Radius> header() const { return header_; }
  RadiusType code() const { return header_->code(); }
  const std::vector<AttributePtr>& attributes() const { return attributes_; }
  const SharedSecret& secret() const { return secret_; }
  // Null when absent.
  std::shared_ptr<const EapMessage> eap_message() const { return get_layer<EapMessage>(); }
  std::shared_ptr<const State> state() const { return get_layer<State>(); }

  // "ServerMessage: {layers}"; never the secret.
  std::string to_text() const;

 private:
  ServerMessage(std::shared_ptr<const Radius> header, std::vector<AttributePtr> attributes, SharedSecret secret,
                std::optional<int64_t> timestamp_ns);

  std::shared_ptr<const Radius> header_;
  uint8_t packet_id_ = 0;
  std::vector<AttributePtr> attributes_;
  SharedSecret secret_;
};

}  // namespace kesta
