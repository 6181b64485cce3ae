/*
 * Builds a MongoDB connection URI from a JSON configuration section, and hides the credentials of
 * a URI for logging. build_uri checks the settings in a fixed order and returns the first problem
 * as text beside an empty URI, without throwing for it. Small readers take each setting leniently,
 * while an optional strict pass first refuses values of the wrong type. Values that could contain
 * URI delimiters, such as the user name and password, are percent-encoded before they are joined
 * in.
 */
#include "common/mongo_uri.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

namespace common::mongo {

using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTextKeys[] = {"name",    "host",         "port",   "username",        "password",
                                          "auth_db", "ca_cert_path", "db_uri", "replica_set_name"};
constexpr std::string_view kBoolKeys[] = {"auth_enable", "tls_enable", "dns_srv", "replica_set_enable"};

// A null value counts as not set, the same as a missing key.
bool present(const json& s, std::string_view key) {
  auto it = s.find(key);
  return it != s.end() && !it->is_null();
}

// Missing keys and values of other types give an empty text, which callers treat as not set.
std::string text(const json& s, std::string_view key) {
  auto it = s.find(key);
  if (it == s.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Without the type check a numeric port is written as its digits.
  if (it->is_number_integer()) return it->dump();
  return {};
}

// Truthy as the daemons read flags: true, a non-zero number, a non-empty text.
bool flag(const json& s, std::string_view key) {
  auto it = s.find(key);
  if (it == s.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  // The text is not interpreted, so even "false" counts as true.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return false;
}

// Returns an empty text when all is well, otherwise a message for the first wrong value. Missing
// keys pass, but a null is refused, since it is neither a string nor a boolean.
std::string type_error(const json& s) {
  auto illegal = [](const json& v, std::string_view key) {
    // A password never goes into the message, whatever its type. The replace handler swaps invalid
    // UTF-8 for a substitute character, where dump would otherwise throw.
    std::string shown = key == "password" ? "*" : (v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace));
    return fmt::format("{} Illegal value ({}) for '{}' attribute in '{}' section", "Error parsing VeltrinInit.json -",
                       shown, key, "MongoDB");
  };
  for (std::string_view k : kTextKeys) {
    auto it = s.find(k);
    if (it != s.end() && !it->is_string()) return illegal(*it, k);
  }
  for (std::string_view k : kBoolKeys) {
    auto it = s.find(k);
    if (it != s.end() && !it->is_boolean()) return illegal(*it, k);
  }
  return {};
}

// "::1" becomes "[::1]", so that its colons are not taken for the one before the port. front() is
// reached only after a colon was found, so the text is not empty there.
std::string host_literal(const std::string& host) {
  // An IPv6 literal has a colon; one already in brackets stays as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace

// Keeps the characters a URI allows unescaped and writes every other byte as % and two hex digits:
// "a b/c" becomes "a%20b%2Fc".
std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, because a byte of 0x80 or more could be negative as a plain char and would not
  // format as two digits.
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '.' || c == '-' || c == '~';
    if (plain)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

UriResult build_uri(const json& section, const std::string& password, UriOptions opts) {
  static const json kEmpty = json::object();
  // A section that is not an object is read as an empty one, so without a type check it ends in
  // the error for missing name, host or port.
  const json& s = section.is_object() ? section : kEmpty;
  if (opts.type_check) {
    if (std::string e = type_error(s); !e.empty()) return {{}, e};
  }
  // A ready-made URI wins over all other settings and is returned as it stands, so the timeouts
  // and compression in opts are not added to it.
  if (std::string uri = text(s, "db_uri"); !uri.empty()) return {uri, {}};

  // All three are required in every mode, even where the URI leaves some out: the port with SRV,
  // host and port with a list of replica hosts.
  if (!present(s, "name") || !present(s, "host") || !present(s, "port"))
    return {{}, "Database initialization failed - MongoDB parameters name, host or port not set"};
  bool auth = flag(s, "auth_enable");
  // The password comes from the parameter; one in the section is not used for the URI.
  if (auth && (!present(s, "username") || password.empty() || !present(s, "auth_db")))
    return {{}, "Database initialization failed - MongoDB Authorization Enabled but parameters username, password, "
                "or auth_db not set"};
  bool tls = flag(s, "tls_enable");
  if (tls && !present(s, "ca_cert_path"))
    return {{}, "Database initialization failed - MongoDB TLS Enabled but ca_cert_path not set"};

  bool srv = flag(s, "dns_srv");
  bool replica = flag(s, "replica_set_enable");
  std::vector<std::string> options;
  std::string hosts;
  std::string host = text(s, "host");
  if (replica && !srv) {
    auto it = s.find("replica_set_hosts");
    if (it == s.end() || !it->is_array() || it->empty())
      return {{}, "Replica set enabled in configuration, but no replica hosts specified"};
    // Entries are joined as written, so each must carry its own port and brackets: "a:1" and "b:2"
    // give "a:1,b:2".
    for (const auto& h : *it) {
      if (!h.is_string()) return {{}, "Replica set enabled in configuration, but no replica hosts specified"};
      if (!hosts.empty()) hosts += ",";
      hosts += h.get<std::string>();
    }
  } else if (srv) {
    // A mongodb+srv URI takes one host name and no port, as DNS supplies the servers.
    hosts = host;
  } else {
    hosts = host_literal(host) + ":" + text(s, "port");
  }
  // Applies with SRV as well, so the set name is needed in both forms.
  if (replica) {
    std::string name = text(s, "replica_set_name");
    if (name.empty()) return {{}, "Replica set enabled in configuration, but no replica set name is set"};
    options.push_back("replicaSet=" + percent_encode(name));
  }
  std::string credentials;
  if (auth) {
    credentials = percent_encode(text(s, "username")) + ":" + percent_encode(password) + "@";
    options.push_back("authSource=" + percent_encode(text(s, "auth_db")));
  }
  // Written out even when false, because mongodb+srv turns TLS on by default.
  options.push_back(std::string("tls=") + (tls ? "true" : "false"));
  if (tls) options.push_back("tlsCAFile=" + percent_encode(text(s, "ca_cert_path")));
  // The driver refuses directConnection=true with a replica set or SRV.
  options.push_back(std::string("directConnection=") + (replica || srv ? "false" : "true"));
  if (opts.compression && flag(s, "compression")) options.push_back("compressors=snappy");
  // Rounds down to whole milliseconds. A result of zero leaves the option out below, and the
  // driver's default applies.
  auto millis = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (auto [name, d] : {std::pair{"serverSelectionTimeoutMS", opts.timeouts.server_selection},
                         std::pair{"connectTimeoutMS", opts.timeouts.connect},
                         std::pair{"socketTimeoutMS", opts.timeouts.socket}})
    if (millis(d) > 0) options.push_back(fmt::format("{}={}", name, millis(d)));

  std::string uri = std::string(srv ? "mongodb+srv" : "mongodb") + "://" + credentials + hosts + "/" +
                    percent_encode(text(s, "name")) + "?";
  for (size_t i = 0; i < options.size(); ++i) uri += (i ? "&" : "") + options[i];
  return {uri, {}};
}

std::string mask_uri(std::string_view uri) {
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) {
    // Not a URI we can parse: hide everything up to the last "@".
    size_t at = uri.rfind('@');
    return at == std::string_view::npos ? std::string(uri) : "*:*" + std::string(uri.substr(at));
  }
  size_t start = scheme_end + 3;
  size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(uri);
  std::string_view userinfo = uri.substr(start, at - start);
  // A user name without a password shows as a single star.
  std::string masked = userinfo.find(':') == std::string_view::npos ? "*" : "*:*";
  return std::string(uri.substr(0, start)) + masked + std::string(uri.substr(at));
}

}  // namespace common::mongo
