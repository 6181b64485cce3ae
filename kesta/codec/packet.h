#pragma once
// The layered message of the authenticator: an ordered map from a layer's
// kind name to the layer. A client message (EAPOL side) and a server
// message (RADIUS side) are its two kinds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesta/codec/codec_types.h"

namespace kesta {

// One decoded layer. Immutable after construction, so one layer may be held
// by several messages and records on any thread.
class Layer {
 public:
  virtual ~Layer() = default;
  // The class name: "Ethernet", "RelayData", "Eapol", "EapIdentity", ...
  virtual std::string_view kind() const = 0;
  // Bytes of the layer's own encoding.
  virtual size_t length() const = 0;
  // Appends the layer's own encoding (length() bytes).
  virtual void pack_into(Bytes& out) const = 0;
  Bytes pack() const;
  virtual std::string to_text() const = 0;
  // The byte offset recorded when the layer was parsed; -1 when it has none.
  virtual int offset() const { return -1; }
};

// Shared: a layer is immutable and kept by the message and by the records
// that outlive it (the last packet sent, a request record).
using LayerPtr = std::shared_ptr<const Layer>;

// Owner thread only; a finished message is not changed again and may be
// handed to another loop.
class Packet {
 public:
  // timestamp_ns: wall-clock nanoseconds; nullopt takes the current time.
  explicit Packet(std::optional<int64_t> timestamp_ns = std::nullopt);
  virtual ~Packet() = default;
  Packet(const Packet&) = default;
  Packet& operator=(const Packet&) = default;
  Packet(Packet&&) = default;
  Packet& operator=(Packet&&) = default;

  // Appends the layer; a layer of a kind already present takes that entry's
  // place. A null layer is not added.
  void add_layer(LayerPtr layer);
  bool has_layer(std::string_view kind) const;
  template <class L>
  bool has_layer() const {
    return has_layer(L::kKind);
  }
  // Null when absent.
  LayerPtr get_layer(std::string_view kind) const;
  // L must be the class whose kKind names it.
  template <class L>
  std::shared_ptr<const L> get_layer() const {
    return std::static_pointer_cast<const L>(get_layer(L::kKind));
  }
  const std::vector<LayerPtr>& layers() const { return layers_; }
  int64_t timestamp() const { return timestamp_; }

  // The layers' encodings concatenated in order.
  Bytes build() const;
  // A layer's byte offset: its own recorded offset when it is 0 or more,
  // else the sum of the lengths of the layers before it; -1 when absent.
  int get_index(std::string_view kind) const;
  static int get_layer_index_from_list(const std::vector<LayerPtr>& layers, std::string_view kind);

  // The layers' text forms joined by " / ".
  std::string to_text() const;

 private:
  std::vector<LayerPtr> layers_;
  int64_t timestamp_ = 0;
};

}  // namespace kesta
