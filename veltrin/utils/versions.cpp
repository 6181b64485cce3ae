#include "veltrin/utils/versions.h"

#include <mongoc/mongoc.h>
#include <openssl/opensslv.h>
#include <pcap/pcap.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace veltrin {

namespace {

// "libpcap version 1.10.3 (with TPACKET_V3)" -> "1.10.3".
std::string pcap_version() {
  std::string text = pcap_lib_version();
  size_t at = text.find_first_of("0123456789");
  if (at == std::string::npos) return text;
  size_t end = at;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
  return text.substr(at, end - at);
}

}  // namespace

std::vector<std::string> get_component_versions() {
  std::vector<std::string> v{
      fmt::format("fmt=={}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100),
      fmt::format("libbson=={}", BSON_VERSION_S),
      fmt::format("libmongoc=={}", MONGOC_VERSION_S),
      fmt::format("libpcap=={}", pcap_version()),
      fmt::format("nlohmann_json=={}.{}.{}", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                  NLOHMANN_JSON_VERSION_PATCH),
      fmt::format("openssl=={}", OPENSSL_VERSION_STR),
  };
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace veltrin
