#pragma once
// The per-release codec tables. The current set is paxu_decode_encode_dict()
// (paxu_codec.h); each older release family has its own table, built once on
// first use from the table before it. Immutable; any thread.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuro/lib/paxu/paxu_codec.h"

namespace wuro::paxu {

const PaxuCodecTable& paxu_decode_encode_dict_r4_0_0();
const PaxuCodecTable& paxu_decode_encode_dict_r3_2_0();
const PaxuCodecTable& paxu_decode_encode_dict_r3_1_1();
const PaxuCodecTable& paxu_decode_encode_dict_r3_0_0();
const PaxuCodecTable& paxu_decode_encode_dict_r2_3_0();

// The dictionary branch and the attribute name of a codec key; the key
// prefix "Protocol Filter" stands for branch "Control Frame Redirect".
// Empty views when no branch prefixes the key.
std::pair<std::string_view, std::string_view> split_codec_key(std::string_view key);

namespace detail {

inline constexpr std::size_t kMaxCodecFields = 9;

// Immutable after construction.
struct CodecFieldSpec {
  std::string_view name;
  EcType type = EcType::UI;
};

// One transcribed codec entry; `encode` is empty for a read-only entry.
// Immutable after construction.
struct CodecSpec {
  std::string_view key;
  CodecShape shape;
  std::array<CodecFieldSpec, kMaxCodecFields> fields;
  std::string_view decode;
  std::string_view encode;
};

using CodecEntries = std::vector<std::pair<std::string, PaxuCodecEntry>>;

std::vector<CodecField> fields_of(const CodecSpec& spec);
bool codec_key_secret(std::string_view key);
// Entries in the order given; functions of the same name are one object.
CodecEntries entries_of(std::span<const CodecSpec> specs, EncoderForm form);
// Removes the entries of `keys`; a key that is not there is a build error.
void remove_entries(CodecEntries& entries, std::span<const std::string_view> keys);
CodecEntries::iterator find_entry(CodecEntries& entries, std::string_view key);

}  // namespace detail
}  // namespace wuro::paxu
