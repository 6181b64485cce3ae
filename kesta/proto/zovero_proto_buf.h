#pragma once
// The sidecar sender: encodes one sidecar message and sends it as one UDP
// datagram to the peer the init file names ("Protobuf"."server_address"
// and "server_port"). Nothing is received or answered.
//
// Any thread: sends and close are serialised by the sender's mutex. The
// endpoint lives on the sender's own I/O context, which only the sender
// drives (after each send and at close), so no loop of the program is
// needed and callers on the database pool and on a loop can share it.

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class SideCarMessage;

namespace kesta {

class RemoteEndpoint;

// The protocol-buffers binary encoding; std::invalid_argument naming the
// missing fields when a required field is not set (the library itself
// would encode such a message partially in a release build).
std::string encode_sidecar_message(const SideCarMessage& message);

class ZoveroProtoBuf {
 public:
  // Throws std::invalid_argument when "Protobuf" lacks "server_address"
  // or a "server_port" from 0 to 65535.
  ZoveroProtoBuf(std::string controller_id, const nlohmann::ordered_json& init);
  ~ZoveroProtoBuf();
  ZoveroProtoBuf(const ZoveroProtoBuf&) = delete;
  ZoveroProtoBuf& operator=(const ZoveroProtoBuf&) = delete;

  // True when sent. `device_id` only names the device in the log lines.
  // The endpoint is opened by the first send and stays open after a
  // failure; a closed sender refuses.
  bool send_unsolicited(const std::string& device_id, const SideCarMessage& message);
  // Closes the endpoint; idempotent.
  void close();

  bool endpoint_open() const;
  const std::string& controller_id() const { return controller_id_; }
  const std::string& server_address() const { return address_; }
  uint16_t server_port() const { return port_; }

 private:
  void open();
  // Runs what the endpoint's transport has ready; under the mutex.
  void pump();

  const std::string controller_id_;
  std::string address_;
  uint16_t port_ = 0;
  mutable std::mutex m_;
  bool closed_ = false;
  // Declared before the endpoint: its handlers hold the transport, so the
  // endpoint goes first.
  asio::io_context io_;
  std::shared_ptr<RemoteEndpoint> endpoint_;
};

}  // namespace kesta
