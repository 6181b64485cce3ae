#include <map>
#include <stdexcept>

#include "wuro/lib/paxu/paxu_codec_tables.h"
#include "wuro/lib/paxu/paxu_defs.h"

namespace wuro::paxu {

std::pair<std::string_view, std::string_view> split_codec_key(std::string_view key) {
  constexpr std::string_view kProtocolFilter = "Protocol Filter ";
  if (key.starts_with(kProtocolFilter)) return {"Control Frame Redirect", key.substr(kProtocolFilter.size())};
  std::string_view best;
  for (const auto& b : paxu_attribute_dict.branches()) {
    auto n = b.name();
    if (n.size() > best.size() && key.size() > n.size() && key.starts_with(n) && key[n.size()] == ' ') best = n;
  }
  if (best.empty()) return {};
  return {best, key.substr(best.size() + 1)};
}

namespace detail {

std::vector<CodecField> fields_of(const CodecSpec& spec) {
  std::vector<CodecField> fields;
  for (const auto& f : spec.fields)
    if (!f.name.empty()) fields.push_back({std::string(f.name), f.type});
  return fields;
}

bool codec_key_secret(std::string_view key) {
  auto [branch, attr] = split_codec_key(key);
  const auto* b = paxu_attribute_dict.find(branch);
  const auto* a = b ? b->find_name(attr) : nullptr;
  return a && a->secret;
}

CodecEntries entries_of(std::span<const CodecSpec> specs, EncoderForm form) {
  std::map<std::string_view, std::shared_ptr<const PaxuDecoder>> decoders;
  std::map<std::string_view, std::shared_ptr<const PaxuEncoder>> encoders;
  CodecEntries entries;
  entries.reserve(specs.size());
  for (const auto& s : specs) {
    auto [branch, attr] = split_codec_key(s.key);
    if (attr.empty()) throw std::logic_error("codec key without a branch: " + std::string(s.key));
    const bool secret = codec_key_secret(s.key);
    PaxuCodecEntry e;
    auto& d = decoders[s.decode];
    if (!d) d = std::make_shared<const PaxuDecoder>(std::string(s.decode), std::string(attr), s.shape, fields_of(s), secret);
    e.decode = d;
    if (!s.encode.empty()) {
      auto& en = encoders[s.encode];
      if (!en) en = std::make_shared<const PaxuEncoder>(std::string(s.encode), std::string(attr), fields_of(s), form, secret);
      e.encode = en;
    }
    entries.emplace_back(std::string(s.key), std::move(e));
  }
  return entries;
}

CodecEntries::iterator find_entry(CodecEntries& entries, std::string_view key) {
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->first == key) return it;
  throw std::logic_error("codec table has no entry " + std::string(key));
}

void remove_entries(CodecEntries& entries, std::span<const std::string_view> keys) {
  for (auto k : keys) entries.erase(find_entry(entries, k));
}

}  // namespace detail
}  // namespace wuro::paxu
