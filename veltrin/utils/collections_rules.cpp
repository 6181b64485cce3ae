/*
 * Decides which names, keys and severities may reach the database or the local disk. Most of the
 * functions check or rewrite text and return the result, while drop_invalid_keys edits the
 * document it is given, walking it recursively with one shared path buffer. The builders of local
 * file names end in safe_file_name, so its character set bounds the names they hand out; nullopt
 * there means refused, and no partly repaired name comes back.
 */
#include "veltrin/utils/collections_rules.h"

#include <fmt/format.h>

#include <array>

namespace veltrin {

namespace {

using json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 8> kSeverities = {"0-EMERG",   "1-ALERT",  "2-CRIT", "3-ERROR",
                                                         "4-WARNING", "5-NOTICE", "6-INFO", "7-DEBUG"};

std::string without_colons(std::string_view id) {
  std::string out;
  for (char c : id)
    if (c != ':') out.push_back(c);
  return out;
}

bool file_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Depth-first walk in which path is one buffer for the whole recursion: a level appends its key or
// index and cuts back to mark before moving on. A refused member goes with its whole subtree, so
// nothing below it is reported.
void drop_keys_at(json& v, std::string& path, const std::function<void(const std::string&)>& on_refused) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      size_t mark = path.size();
      if (!path.empty()) path += '/';
      path += it.key();
      if (!is_valid_document_key(it.key())) {
        if (on_refused) on_refused(path);
        // erase returns the iterator to the following member; advancing as well would skip one
        // key.
        it = v.erase(it);
      } else {
        drop_keys_at(it.value(), path, on_refused);
        ++it;
      }
      path.resize(mark);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      size_t mark = path.size();
      path += '/' + std::to_string(i);
      drop_keys_at(v[i], path, on_refused);
      path.resize(mark);
    }
  }
}

}  // namespace

bool is_device_type(std::string_view type) {
  return type == "CNTL" || type == "OLT" || type == "ONU" || type == "SWI";
}

std::string collection_name(std::string_view type, std::string_view kind) {
  return fmt::format("{}-{}", type, kind);
}

std::optional<std::string> normalize_severity(std::string_view severity) {
  std::string upper(severity);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto s : kSeverities)
    if (upper == s) return upper;
  return std::nullopt;
}

bool is_valid_document_key(std::string_view key) {
  return !key.empty() && key.find('.') == std::string_view::npos && key.front() != '$';
}

void drop_invalid_keys(json& doc, const std::function<void(const std::string& path)>& on_refused) {
  std::string path;
  drop_keys_at(doc, path, on_refused);
}

std::optional<std::string> safe_file_name(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  for (char c : base)
    if (!file_char(c)) return std::nullopt;
  return std::string(base);
}

std::optional<std::string> local_fw_file_name(std::string_view device_id, std::string_view file_name) {
  auto base = safe_file_name(file_name);
  std::string id = without_colons(device_id);
  // safe_file_name looks only at the text after the last slash, so "ALPH/0001" would pass as
  // "0001"; the separate search for a slash refuses such an id.
  if (!base || !safe_file_name(id) || id.find('/') != std::string::npos) return std::nullopt;
  return safe_file_name(id + "_" + *base);
}

std::optional<std::string> local_copy_file_name(std::string_view type, std::string_view device_id) {
  std::string id = without_colons(device_id);
  if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
  return safe_file_name(fmt::format("{}-{}-STATE.json", type, id));
}

std::string db_get_real_fw_filename(std::string_view device_id, std::string_view local_name) {
  // For "ALPH00000001_fw.bin" and its 12-character id, substr(13) gives "fw.bin". The id must be
  // in the colon-free form the local name was built with, since the prefix is compared literally.
  if (local_name.starts_with(device_id) && local_name.size() > device_id.size())
    return std::string(local_name.substr(device_id.size() + 1));
  if (local_name.starts_with(device_id)) return "";
  return std::string(local_name);
}

std::string srv_cfg_document_id(std::string_view reference) {
  std::string_view r = reference;
  // "SRV-Gold-CFG.json" shrinks in turn to "Gold-CFG.json", "Gold-CFG" and "Gold". Testing "-CFG"
  // before ".json" would leave it at "Gold-CFG".
  if (r.starts_with("SRV-")) r.remove_prefix(4);
  if (r.ends_with(".json")) r.remove_suffix(5);
  if (r.ends_with("-CFG")) r.remove_suffix(4);
  return std::string(r);
}

}  // namespace veltrin
