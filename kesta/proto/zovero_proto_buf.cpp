/*
 * Encodes protobuf messages and sends them over one lazily opened UDP endpoint. Sending takes the
 * mutex, encodes, opens the endpoint if there is none, hands over the datagram and then runs the
 * private I/O context by hand, since no thread runs it. Closing is final and drains the same
 * context, so that no handler is left behind.
 */
#include "kesta/proto/zovero_proto_buf.h"

#include <asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "common/daemon_logging.h"
#include "kesta/net/endpoint.h"
#include "sidecar.pb.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

namespace {

const json& zp_member(const json& doc, const char* key) {
  static const json kNull;
  if (!doc.is_object()) return kNull;
  const auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

// A number the descriptor does not know is logged as its decimal text.
template <class Enum>
std::string enum_name(const google::protobuf::EnumDescriptor* d, Enum v) {
  const auto* value = d->FindValueByNumber(static_cast<int>(v));
  return value ? value->name() : std::to_string(static_cast<int>(v));
}

}  // namespace

std::string encode_sidecar_message(const SideCarMessage& message) {
  if (!message.IsInitialized())
    throw std::invalid_argument(fmt::format("Missing required fields: {}", message.InitializationErrorString()));
  std::string out;
  if (!message.SerializeToString(&out)) throw std::runtime_error("Message could not be encoded");
  return out;
}

ZoveroProtoBuf::ZoveroProtoBuf(std::string controller_id, const json& init) : controller_id_(std::move(controller_id)) {
  const json& pb = zp_member(init, "Protobuf");
  const json& address = zp_member(pb, "server_address");
  const json& port = zp_member(pb, "server_port");
  // The type tests come first so that get cannot throw. The range is checked at 64 bits because
  // 65536 would become 0 in the cast to uint16_t below.
  if (!address.is_string() || !port.is_number_integer() || port.get<int64_t>() < 0 || port.get<int64_t>() > 65535)
    throw std::invalid_argument("Protobuf server_address and server_port must be configured");
  address_ = address.get<std::string>();
  port_ = static_cast<uint16_t>(port.get<int64_t>());
}

ZoveroProtoBuf::~ZoveroProtoBuf() { close(); }

bool ZoveroProtoBuf::endpoint_open() const {
  std::lock_guard lk(m_);
  return endpoint_ != nullptr;
}

// Called with the mutex held. On a throw `endpoint_` stays null, so the next send tries again.
void ZoveroProtoBuf::open() {
  std::error_code ec;
  asio::ip::make_address_v4(address_, ec);
  if (ec) throw std::invalid_argument(fmt::format("Not an IPv4 address: {}", address_));
  // No namespace switch: the socket is made in the daemon's own namespace.
  // A queue of one: whatever the peer might send is dropped at each pump.
  endpoint_ = open_remote_endpoint(io_.get_executor(), address_, port_, AddressFamily::IPv4, 1);
}

void ZoveroProtoBuf::pump() {
  // A context that has run out of work counts as stopped, and poll would then run nothing until it
  // is restarted.
  io_.restart();
  io_.poll();
  if (endpoint_ && !endpoint_->closed())
    while (endpoint_->receive_no_wait()) {
    }
}

bool ZoveroProtoBuf::send_unsolicited(const std::string& device_id, const SideCarMessage& message) {
  std::lock_guard lk(m_);
  try {
    if (closed_) throw std::runtime_error("Sender is closed");
    const std::string bytes = encode_sidecar_message(message);
    // Opening after encoding means that a message which cannot be encoded never creates a socket.
    if (!endpoint_) open();
    endpoint_->send(Datagram(bytes.begin(), bytes.end()));
    pump();
    const SideCarHeader& h = message.header();
    LOG_DEBUG("Unsolicited protobuf message sent: Record Type: {}, Record Sub Type: {}, Device: {}.",
              enum_name(RecordType_descriptor(), h.recordtype()), enum_name(RecordSubType_descriptor(), h.recordsubtype()),
              device_id);
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("Unsolicited protobuf message failed to send for Device: {}: {}", device_id, e.what());
    return false;
  }
}

void ZoveroProtoBuf::close() {
  std::lock_guard lk(m_);
  // Set before the early return, so a sender closed before its first send refuses too.
  closed_ = true;
  if (!endpoint_) return;
  endpoint_->close();
  // The transport finishes on the context: run it before the context goes.
  pump();
  endpoint_.reset();
  pump();
}

}  // namespace kesta
