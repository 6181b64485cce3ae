/*
 * Keeps a message as an ordered list of shared layers and derives its bytes, text and offsets from
 * that list. Lookups scan it from the front and compare kind names. Encoding has each layer append
 * itself in list order.
 */
#include "kesta/codec/packet.h"

#include "kesta/runtime/kesta_time.h"

namespace kesta {

Bytes Layer::pack() const {
  Bytes out;
  out.reserve(length());
  pack_into(out);
  return out;
}

Packet::Packet(std::optional<int64_t> timestamp_ns) : timestamp_(timestamp_ns ? *timestamp_ns : get_time_ns()) {}

void Packet::add_layer(LayerPtr layer) {
  if (!layer) return;
  for (LayerPtr& l : layers_) {
    if (l->kind() == layer->kind()) {
      // Replacing in place keeps the earlier layer's position, and with it the encoding order.
      l = std::move(layer);
      return;
    }
  }
  layers_.push_back(std::move(layer));
}

bool Packet::has_layer(std::string_view kind) const { return get_layer(kind) != nullptr; }

LayerPtr Packet::get_layer(std::string_view kind) const {
  for (const LayerPtr& l : layers_)
    if (l->kind() == kind) return l;
  return nullptr;
}

Bytes Packet::build() const {
  Bytes out;
  size_t n = 0;
  for (const LayerPtr& l : layers_) n += l->length();
  out.reserve(n);
  for (const LayerPtr& l : layers_) l->pack_into(out);
  return out;
}

int Packet::get_index(std::string_view kind) const { return get_layer_index_from_list(layers_, kind); }

int Packet::get_layer_index_from_list(const std::vector<LayerPtr>& layers, std::string_view kind) {
  size_t sum = 0;
  for (const LayerPtr& l : layers) {
    // A recorded offset wins over the running sum, even when it is 0. Without one, a layer that
    // follows layers of 14 and 4 bytes is at 18.
    if (l->kind() == kind) return l->offset() >= 0 ? l->offset() : static_cast<int>(sum);
    sum += l->length();
  }
  return -1;
}

std::string Packet::to_text() const {
  std::string out;
  for (const LayerPtr& l : layers_) {
    if (!out.empty()) out += " / ";
    out += l->to_text();
  }
  return out;
}

}  // namespace kesta
