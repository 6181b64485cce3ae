#pragma once
// EAP layers: the requests and responses of the types the authenticator
// handles, Success and Failure, and the parse of an EAP packet. Every layer
// is immutable after construction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kesta/codec/codec_types.h"
#include "kesta/codec/packet.h"

namespace kesta {

enum class EapCode : uint8_t {
  REQUEST = 1,
  RESPONSE = 2,
  SUCCESS = 3,
  FAILURE = 4,
  INITIALIZE = 5,
  FINISH = 6,
};

enum class EapType : uint8_t {
  IDENTITY = 1,
  LEGACY_NAK = 3,
  MD5_CHALLENGE = 4,
  TLS = 13,
  TTLS = 21,
  PEAP = 25,
};

inline constexpr size_t kEapHeaderLength = 4;

// Wire form: code, identifier, length (big-endian, the whole packet), and
// for requests and responses a type byte and the type data.
class Eap : public Layer {
 public:
  EapCode code() const { return code_; }
  uint8_t identifier() const { return identifier_; }

  // Code 1 or 2 of a type in the table below, Success or Failure; nothing
  // for any other code. Errors: fewer than 4 bytes or an EAP length beyond
  // the bytes (truncated), an EAP length shorter than its header
  // (bad_length), a request or response of a type without a layer
  // (unknown_type), type data its layer refuses (bad_value). Bytes past the
  // EAP length are ignored.
  static Parsed<std::shared_ptr<const Eap>> parse(ByteView bytes);

 protected:
  Eap(EapCode code, uint8_t identifier) : code_(code), identifier_(identifier) {}

 private:
  EapCode code_;
  uint8_t identifier_;
};

using EapPtr = std::shared_ptr<const Eap>;

// A request or a response: header, type byte, type data.
class EapRequestResponse : public Eap {
 public:
  virtual EapType packet_type() const = 0;
  size_t length() const override { return kEapHeaderLength + 1 + type_data_length(); }
  void pack_into(Bytes& out) const override;

 protected:
  using Eap::Eap;
  virtual size_t type_data_length() const = 0;
  virtual void pack_type_data(Bytes& out) const = 0;
};

class EapIdentity final : public EapRequestResponse {
 public:
  static constexpr std::string_view kKind = "EapIdentity";
  static constexpr EapType PACKET_TYPE = EapType::IDENTITY;
  // identity: UTF-8 text, empty when there is none.
  EapIdentity(EapCode code, uint8_t identifier, std::string identity);
  std::string_view kind() const override { return kKind; }
  EapType packet_type() const override { return PACKET_TYPE; }
  const std::string& identity() const { return identity_; }
  std::string to_text() const override;

 protected:
  size_t type_data_length() const override { return identity_.size(); }
  void pack_type_data(Bytes& out) const override;

 private:
  std::string identity_;
};

class EapLegacyNak final : public EapRequestResponse {
 public:
  static constexpr std::string_view kKind = "EapLegacyNak";
  static constexpr EapType PACKET_TYPE = EapType::LEGACY_NAK;
  EapLegacyNak(EapCode code, uint8_t identifier, Bytes desired_types);
  std::string_view kind() const override { return kKind; }
  EapType packet_type() const override { return PACKET_TYPE; }
  const Bytes& desired_types() const { return desired_types_; }
  std::string to_text() const override;

 protected:
  size_t type_data_length() const override { return desired_types_.size(); }
  void pack_type_data(Bytes& out) const override;

 private:
  Bytes desired_types_;
};

// Type data: value length (1 byte), the challenge (or the response value),
// and extra data (the rest, the name of the sender).
class EapMd5Challenge final : public EapRequestResponse {
 public:
  static constexpr std::string_view kKind = "EapMd5Challenge";
  static constexpr EapType PACKET_TYPE = EapType::MD5_CHALLENGE;
  // challenge: at most 255 bytes (the value length is one byte); longer is
  // cut to 255.
  EapMd5Challenge(EapCode code, uint8_t identifier, Bytes challenge, Bytes extra_data = {});
  std::string_view kind() const override { return kKind; }
  EapType packet_type() const override { return PACKET_TYPE; }
  const Bytes& challenge() const { return challenge_; }
  const Bytes& extra_data() const { return extra_data_; }
  std::string to_text() const override;

 protected:
  size_t type_data_length() const override { return 1 + challenge_.size() + extra_data_.size(); }
  void pack_type_data(Bytes& out) const override;

 private:
  Bytes challenge_;
  Bytes extra_data_;
};

// TLS, TTLS and PEAP: flags (1 byte) and data. Text form "{kind}:
// packet_id: {identifier}, flags: {flags}/0x{flags:02x}, extra_data:
// {length} : '{hex}'", the hex cut after 128 bytes and then "...".
class EapTlsLike : public EapRequestResponse {
 public:
  uint8_t flags() const { return flags_; }
  const Bytes& data() const { return data_; }
  std::string to_text() const override;

 protected:
  EapTlsLike(EapCode code, uint8_t identifier, uint8_t flags, Bytes data);
  size_t type_data_length() const override { return 1 + data_.size(); }
  void pack_type_data(Bytes& out) const override;

 private:
  uint8_t flags_;
  Bytes data_;
};

class EapTLS final : public EapTlsLike {
 public:
  static constexpr std::string_view kKind = "EapTLS";
  static constexpr EapType PACKET_TYPE = EapType::TLS;
  EapTLS(EapCode code, uint8_t identifier, uint8_t flags, Bytes data = {});
  std::string_view kind() const override { return kKind; }
  EapType packet_type() const override { return PACKET_TYPE; }
};

class EapTTLS final : public EapTlsLike {
 public:
  static constexpr std::string_view kKind = "EapTTLS";
  static constexpr EapType PACKET_TYPE = EapType::TTLS;
  EapTTLS(EapCode code, uint8_t identifier, uint8_t flags, Bytes data = {});
  std::string_view kind() const override { return kKind; }
  EapType packet_type() const override { return PACKET_TYPE; }
};

class EapPEAP final : public EapTlsLike {
 public:
  static constexpr std::string_view kKind = "EapPEAP";
  static constexpr EapType PACKET_TYPE = EapType::PEAP;
  EapPEAP(EapCode code, uint8_t identifier, uint8_t flags, Bytes data = {});
  std::string_view kind() const override { return kKind; }
  EapType packet_type() const override { return PACKET_TYPE; }
};

// Code 3, the identifier, length 4.
class EapSuccess final : public Eap {
 public:
  static constexpr std::string_view kKind = "EapSuccess";
  explicit EapSuccess(uint8_t identifier) : Eap(EapCode::SUCCESS, identifier) {}
  std::string_view kind() const override { return kKind; }
  size_t length() const override { return kEapHeaderLength; }
  void pack_into(Bytes& out) const override;
  std::string to_text() const override;
};

// Code 4, the identifier, length 4.
class EapFailure final : public Eap {
 public:
  static constexpr std::string_view kKind = "EapFailure";
  explicit EapFailure(uint8_t identifier) : Eap(EapCode::FAILURE, identifier) {}
  std::string_view kind() const override { return kKind; }
  size_t length() const override { return kEapHeaderLength; }
  void pack_into(Bytes& out) const override;
  std::string to_text() const override;
};

}  // namespace kesta
