/*
 * Reads a JSON configuration file and turns it into the settings a daemon starts with. Both
 * readers go through read_init_document, which reports each failure as a status, and differ in
 * what they make of it. cntl_get_init starts from the defaults, merges the file over them or
 * writes them out when it is missing, and then checks the types of a few values. read_config adds
 * no defaults, writes nothing and leaves the decision to its caller. The functions share no state,
 * and messages go to a stdio stream.
 */
#include "common/init_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/atomic_file.h"

namespace common {

namespace {

using json = nlohmann::ordered_json;

// Line and line end go out in one write and are flushed at once, so a message is visible even if
// the process ends soon after.
void print(std::FILE* out, const std::string& line) {
  std::FILE* f = out ? out : stdout;
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), f);
  std::fflush(f);
}

// Keys sorted at every level, so that the dictionary read back from the
// written defaults file equals the one that was written, order included.
json sorted(const json& j) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    json out = json::object();
    // ordered_json keeps keys in the order of insertion, so inserting them in sorted order is what
    // sorts the object.
    for (const auto& k : keys) out[k] = sorted(j.at(k));
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const auto& v : j) out.push_back(sorted(v));
    return out;
  }
  return j;
}

// A value as the messages show it: text without quotes, anything else as JSON.
std::string shown(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

json init_file_defaults(std::string_view cfg_version) {
  // The library makes an object of a braced list when each element is a pair that starts with a
  // string, which is why the nested lists below become sections. An empty section has to be
  // spelled json::object().
  json d = {
      {"interface", "enp0s8.4090"},
      {"databaseType", "MongoDB"},
      {"CNTL",
       {{"CFG Version", std::string(cfg_version)}, {"UMT interface", "orvikvirt"}, {"Auth", false}, {"DHCPv4", false}}},
      {"DEBUG", json::object()},
      {"MongoDB",
       {{"name", "orvik_pon_controller"},
        {"host", "127.0.0.1"},
        {"port", "27017"},
        {"username", ""},
        {"password", ""},
        {"auth_db", "orvik_users"},
        {"auth_enable", false},
        {"tls_enable", false},
        {"ca_cert_path", "/etc/orvik/ca.pem"}}},
      {"JSON", {{"defaultDir", "database/"}, {"databaseDir", "database/"}}},
      {"Local Copy", {{"CNTL-STATE", false}, {"OLT-STATE", false}, {"ONU-STATE", false}}},
      {"Logging", {{"Directory", "/var/log/orvik"}, {"FileSize", 1024000}, {"FileCount", 3}}},
  };
  return sorted(d);
}

// Walks `over` and descends only where `base` already holds an object. With base {"a": {"x": 1}}
// and over {"a": 5, "b": 2} the result is {"a": {"x": 1}, "b": 2}. Added keys go to the end of
// their object, so a merged document is no longer sorted.
void merge_init(json& base, const json& over) {
  if (!over.is_object()) return;
  // Reached from an outside call only, since the recursion below passes objects as `base`.
  if (!base.is_object()) {
    base = over;
    return;
  }
  for (const auto& [k, v] : over.items()) {
    auto it = base.find(k);
    if (it == base.end()) {
      base[k] = v;
    } else if (it->is_object()) {
      merge_init(*it, v);  // a non-object leaves the object in place
    } else {
      *it = v;
    }
  }
}

InitRead read_init_document(const std::string& path) {
  InitRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, because later library calls may change errno.
    const int e = errno;
    r.error = std::strerror(e);
    // Missing is kept for ENOENT alone, as it is the status on which cntl_get_init creates the
    // file; a file that exists but cannot be opened must not be taken for an absent one.
    r.status = e == ENOENT ? InitReadStatus::Missing
               : (e == EACCES || e == EPERM) ? InitReadStatus::OpenFailed
                                             : InitReadStatus::ReadFailed;
    return r;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A directory opens without error for reading and fails only here, so it ends up as
    // ReadFailed.
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      r.error = std::strerror(e);
      r.status = (e == EACCES || e == EPERM) ? InitReadStatus::OpenFailed : InitReadStatus::ReadFailed;
      return r;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty file is a parse error as well, while the text "null" parses and gives Ok with a null
  // value, which the callers have to handle.
  try {
    r.value = json::parse(text);
    r.status = InitReadStatus::Ok;
  } catch (const json::exception& e) {
    r.status = InitReadStatus::InvalidJson;
    r.error = e.what();
  }
  return r;
}

// "a.json" with "/opt/x" or "/opt/x/" gives "/opt/x/a.json". With an empty directory the name
// stays relative to the working directory.
std::string init_file_path(const std::string& file_name, const std::string& program_dir) {
  if (!file_name.empty() && file_name.front() == '/') return file_name;
  if (program_dir.empty()) return file_name;
  return program_dir.back() == '/' ? program_dir + file_name : program_dir + "/" + file_name;
}

std::optional<json> cntl_get_init(const std::string& file_name, const std::string& program_dir,
                                  std::string_view cfg_version, std::FILE* out) {
  json init = init_file_defaults(cfg_version);
  const std::string path = init_file_path(file_name, program_dir);
  InitRead r = read_init_document(path);
  switch (r.status) {
    case InitReadStatus::Ok:
      // Only null is reported. Any other document that is not an object is dropped silently by
      // merge_init, and the defaults stand.
      if (r.value.is_null())
        print(out, fmt::format("VELTRIN: ERROR - {} can't be read", file_name));
      else
        merge_init(init, r.value);
      break;
    case InitReadStatus::Missing: {
      print(out, fmt::format("VELTRIN: ERROR - {} not found in Veltrin directory, creating file and using defaults",
                             file_name));
      // May hold the database password once edited: owner-only from the start.
      const std::string text = sorted(init).dump(4, ' ', false);
      // A failed write is only printed: the defaults in memory are complete, so the start goes on
      // with them.
      if (WErr w = write_file_atomic(path, text, 0600); !w)
        print(out, fmt::format("VELTRIN: ERROR - {} can't be written: {}", file_name, w.error));
      break;
    }
    case InitReadStatus::InvalidJson:
    case InitReadStatus::OpenFailed:
    case InitReadStatus::ReadFailed:
      print(out, fmt::format("VELTRIN: ERROR - {} can't be read (probably syntax error): {}", file_name, r.error));
      // Does not return, so only the Ok and Missing cases go on to the validation below.
      std::exit(kInitFileUnparsableStatus);
  }
  if (!cntl_validate_init(init, out)) return std::nullopt;
  return init;
}

bool cntl_validate_init(const json& init, std::FILE* out) {
  // Returns false in every case, so that a check can print and refuse in one statement.
  auto illegal = [&](const json& value, std::string_view key, std::string_view section) {
    print(out, fmt::format("{} Illegal value ({}) for '{}' attribute in '{}' section",
                           "VELTRIN: ERROR parsing VeltrinInit.json -", shown(value), key, section));
    return false;
  };
  if (!init.is_object()) return true;
  // Only the type is tested: 3.0 is refused as a floating-point number, while a FileCount of 0
  // passes. The first bad key in list order is reported and ends the check.
  if (auto lg = init.find("Logging"); lg != init.end() && lg->is_object()) {
    // JSON true is not an integer here, whatever other languages make of it.
    for (const char* key : {"FileCount", "FileSize"})
      if (auto it = lg->find(key); it != lg->end() && !it->is_number_integer()) return illegal(*it, key, "Logging");
  }
  if (auto lc = init.find("Local Copy"); lc != init.end() && lc->is_object()) {
    for (const char* key : {"CNTL-STATE", "OLT-STATE", "ONU-STATE"})
      if (auto it = lc->find(key); it != lc->end() && !it->is_boolean()) return illegal(*it, key, "Local Copy");
  }
  return true;
}

std::optional<json> read_config(const std::string& path, std::FILE* out) {
  InitRead r = read_init_document(path);
  switch (r.status) {
    case InitReadStatus::Missing:
      print(out, fmt::format("Configuration File: {} does not exist", path));
      return std::nullopt;
    case InitReadStatus::OpenFailed:
      print(out, fmt::format("Configuration File: {}: Open/read failed: {}", path, r.error));
      return std::nullopt;
    case InitReadStatus::InvalidJson:
      print(out, fmt::format("Configuration File: {}: Read failed: {}", path, r.error));
      return std::nullopt;
    case InitReadStatus::ReadFailed:
      print(out, fmt::format("Configuration File: {} cannot be read (probably syntax error): {}", path, r.error));
      return std::nullopt;
    case InitReadStatus::Ok:
      break;
  }
  if (!r.value.is_object()) {
    print(out, fmt::format("Configuration File: {} cannot be read (probably syntax error): {}", path,
                           "the document is not a JSON object"));
    return std::nullopt;
  }
  // An empty object gets no path, so the caller can still recognise it by empty().
  if (!r.value.empty()) r.value["JSON File"] = path;
  // The explicit move is needed because a member of a local is not moved by a plain return;
  // without it the document would be copied.
  return std::move(r.value);
}

}  // namespace common
