#pragma once
// A relayed frame as an ordered list of decoded layers that the relays edit
// in place and write back with fresh lengths and checksums. A value type:
// owner thread only.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "zendrik/parser/dhcpv4.h"
#include "zendrik/parser/dhcpv6.h"
#include "zendrik/parser/layers.h"
#include "zendrik/parser/pppoe.h"
#include "zendrik/parser/relay_data.h"
#include "zendrik/parser/wire_reader.h"

namespace zendrik {

using Layer = std::variant<Ethernet, Umt, Ipv4, Ipv6, Udp, Eapol, Eap, Dhcpv4, Dhcpv6, Pppoe, RelayData>;

// The written frame, or why it could not be written.
struct Built {
  Bytes bytes;
  std::string error;
  bool ok() const { return error.empty(); }
};

class Packet {
 public:
  static constexpr size_t kMinimumFrame = 20;

  // A UMT frame (outer Ethernet 0xA8C8, UMT header, the subscriber's frame)
  // or an authenticator frame (Ethernet 0x888E). No packet for a frame the
  // relay does not handle; a DHCP message or PPPoE header cut short is left
  // out, PPPoE tags that run past the frame drop it.
  static Decoded<Packet> parse(ByteView frame);
  // The layers up to the IP layer, then IP, UDP and the DHCP message with
  // fresh lengths and checksums; at least 20 bytes.
  Built build() const;

  template <class T>
  T* get_layer() {
    for (Layer& l : layers_)
      if (auto* p = std::get_if<T>(&l)) return p;
    return nullptr;
  }
  template <class T>
  const T* get_layer() const {
    return const_cast<Packet*>(this)->get_layer<T>();
  }
  // All layers of that kind in order (a UMT frame has two Ethernet layers:
  // outer first, inner second).
  template <class T>
  std::vector<T*> get_layers() {
    std::vector<T*> out;
    for (Layer& l : layers_)
      if (auto* p = std::get_if<T>(&l)) out.push_back(p);
    return out;
  }
  template <class T>
  bool has_layer() const {
    return get_layer<T>() != nullptr;
  }
  bool has_layer(std::string_view name) const;

  void add_layer(Layer layer);
  // Past the end appends.
  void insert_layer(size_t index, Layer layer);
  // False when there is no layer at that position.
  bool pop_layer(size_t index = 0);
  const std::vector<Layer>& layers() const { return layers_; }

  // "EAPOL", "DHCPv4", "DHCPv6", "PPPoE" by that precedence; "" when none.
  std::string_view protocol_type() const;
  // The sum of the layers' lengths at the time they were added.
  size_t length() const { return length_; }
  common::Clock::time_point timestamp() const { return timestamp_; }
  void set_timestamp(common::Clock::time_point t) { timestamp_ = t; }

  // Each layer's text form followed by a blank.
  std::string to_text() const;

 private:
  std::vector<Layer> layers_;
  size_t length_ = 0;
  common::Clock::time_point timestamp_{};
};

std::string_view layer_name(const Layer& l);

}  // namespace zendrik
