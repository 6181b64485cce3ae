/*
 * Parses VLAN tag matches from text, prints them and works out the tag operations between two of
 * them. Parsing normalises the text, splits it at the dots and reads each part as a number; the
 * parts are views into the normalised string, which must outlive them. network_int stops there,
 * while network_convert goes through a stricter check for exactly three parts in range.
 */
#include "veltrin/utils/network.h"

#include <charconv>
#include <cctype>

#include "common/text.h"

namespace veltrin {

namespace {

// "s100.c200.cx" becomes "100.200.65535". S and C are dropped wherever they stand, so "100.200.x"
// reads the same. toupper is undefined for negative values, hence the cast to unsigned char.
std::string normalised(std::string_view text) {
  std::string out;
  for (char c : text) {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (u == 'S' || u == 'C') continue;
    if (u == 'X')
      out += "65535";
    else
      out.push_back(u);
  }
  return out;
}

std::vector<std::string_view> split_dotted_view(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<int64_t> number(std::string_view part) {
  int64_t v = 0;
  const char* end = part.data() + part.size();
  // from_chars accepts a minus sign for a signed type, so the first character must be a digit. A
  // number too large for int64_t also ends in nullopt.
  if (part.empty() || !std::isdigit(static_cast<unsigned char>(part.front()))) return std::nullopt;
  auto [p, ec] = std::from_chars(part.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Exactly three numbers, each a VLAN id (0..4095) or 65535.
std::optional<TagMatch> tag_match(std::string_view text) {
  std::string n = normalised(text);
  auto parts = split_dotted_view(n);
  if (parts.size() != 3) return std::nullopt;
  TagMatch m{};
  for (size_t i = 0; i < 3; ++i) {
    auto v = number(parts[i]);
    if (!v || (*v > 4095 && *v != ANY_TAG)) return std::nullopt;
    m[i] = static_cast<int>(*v);
  }
  return m;
}

using common::lower;

std::string part(int64_t v, char any) { return v == ANY_TAG ? std::string(1, any) : std::to_string(v); }

}  // namespace

bool blocked_unicast_id(int id) { return (id & 0xFF) == 0xFF; }

// Parts after the third are not parsed, fewer than three give a shorter vector, and values are not
// held to the VLAN range.
std::optional<std::vector<int64_t>> network_int(std::string_view text) {
  std::string n = normalised(text);
  auto parts = split_dotted_view(n);
  std::vector<int64_t> out;
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    auto v = number(parts[i]);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// The texts are compared without parsing, so "s1.c2.c3" does not find "1.2.3".
int network_index(const nlohmann::ordered_json& networks, std::string_view tag_match_text) {
  if (!networks.is_array()) return ANY_TAG;
  std::string want = lower(tag_match_text);
  for (size_t i = 0; i < networks.size(); ++i) {
    const auto& n = networks[i];
    if (!n.is_object()) continue;
    auto it = n.find("TAG MATCH");
    if (it != n.end() && it->is_string() && lower(it->get_ref<const std::string&>()) == want)
      return static_cast<int>(i);
  }
  return ANY_TAG;
}

// {100, 0, 200} becomes {100, 200, 65535}, and {100, 0, 65535} becomes {100, 65535, 65535}.
TagMatch& network_inlet_convert(TagMatch& m) {
  if (m[0] != ANY_TAG && m[1] == 0) {
    if (m[2] == ANY_TAG) {
      m[1] = ANY_TAG;
    } else if (m[2] != 0) {
      m[1] = m[2];
      m[2] = ANY_TAG;
    }
  }
  return m;
}

std::string network_log_string(const TagMatch& m) {
  return "s" + part(m[0], 'x') + ".c" + part(m[1], 'x') + ".c" + part(m[2], 'x');
}

std::string network_string(const std::vector<int64_t>& m) {
  std::string out = "s" + (m.size() > 0 ? part(m[0], 'X') : "?");
  out += ".c" + (m.size() > 1 ? part(m[1], 'X') : "?");
  out += ".c" + (m.size() > 2 ? part(m[2], 'X') : "?");
  return out;
}

NetworkConversion network_convert(std::string_view nni_text, std::string_view pon_text) {
  NetworkConversion r;
  auto nni = tag_match(nni_text);
  auto pon = tag_match(pon_text);
  if (!nni || !pon) return r;
  r.nni_match = *nni;
  r.pon_match = *pon;
  const int ns = (*nni)[0], nc = (*nni)[1], ps = (*pon)[0], pc = (*pon)[1];
  // S-VLANs are compared first, and first C-VLANs decide only when both S-VLANs are 0. NNI 100.0.0
  // with PON 0.0.0 pops one tag on the NNI side and pushes 100 on the PON side.
  if (ps == 0 && ns != 0) {
    r.nni_op = {1, {}, {}};
    r.pon_op = {0, {}, {ns, 0, 0}};
  } else if (ps != 0 && ns == 0) {
    r.nni_op = {0, {}, {ps, 0, 0}};
    r.pon_op = {1, {}, {}};
  } else if (ps != 0 && ns != 0 && ps != ns) {
    r.nni_op = {0, {ps, 0, 0}, {}};
    r.pon_op = {0, {ns, 0, 0}, {}};
  } else if (ps == 0 && ns == 0 && pc == 0 && nc != 0) {
    r.nni_op = {1, {}, {}};
    r.pon_op = {0, {}, {0, nc, 0}};
  } else if (ps == 0 && ns == 0 && pc != 0 && nc == 0) {
    r.nni_op = {0, {}, {0, pc, 0}};
    r.pon_op = {1, {}, {}};
  } else if (ps == 0 && ns == 0 && pc != nc) {
    // Both C-VLANs are nonzero here, since the two branches above took the cases with a 0, so each
    // side sets the other's tag.
    r.nni_op = {0, {0, pc, 0}, {}};
    r.pon_op = {0, {0, nc, 0}, {}};
  } else if (*nni != *pon) {
    return r;  // no single operation relates them: matches kept, empty and invalid
  }
  // Equal matches arrive here too: valid, with nothing popped, set or pushed.
  r.empty = false;
  r.valid = true;
  return r;
}

}  // namespace veltrin
