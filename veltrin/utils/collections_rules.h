#pragma once
// Rules the collections layer applies to what it writes and reads: collection
// and file names, event-log severities and document keys taken from device
// ids. Stateless: any thread.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

inline constexpr int64_t DFLT_MAX_COLLECTION_SIZE = 10000000;
inline constexpr int64_t MIN_MAX_COLLECTION_SIZE = 100000;

// "CNTL", "OLT", "ONU" and "SWI".
bool is_device_type(std::string_view type);

// Type, "-" and kind: ("OLT", "CFG") -> "OLT-CFG".
std::string collection_name(std::string_view type, std::string_view kind);

// One of the eight severities ("0-EMERG" ... "7-DEBUG") in upper case, in
// whatever case it was given; nullopt for anything else.
std::optional<std::string> normalize_severity(std::string_view severity);

// A device id (or any text) can stand as a document key: not empty, no ".",
// no leading "$". Dots would split the key into a path and a "$" prefix reads
// as an operator, so the server or the driver refuses the whole write.
bool is_valid_document_key(std::string_view key);

// Removes, at every depth of nested documents and lists, each member whose key
// is not a valid document key; calls on_refused with the key path (keys joined
// by "/") of each removal. The rest of the document is written as it stands.
void drop_invalid_keys(nlohmann::ordered_json& doc,
                       const std::function<void(const std::string& path)>& on_refused);

// A file name fit to open: the base name of `name` (the text after the last
// "/"), made of ASCII letters, digits, ".", "_" and "-" only, neither "." nor
// "..". nullopt otherwise.
std::optional<std::string> safe_file_name(std::string_view name);

// The id without colons, "_" and the file's base name, checked by
// safe_file_name; nullopt when either part fails.
std::optional<std::string> local_fw_file_name(std::string_view device_id, std::string_view file_name);

// Type, "-", the id without colons and "-STATE.json"; nullopt when the result
// is not a safe file name.
std::optional<std::string> local_copy_file_name(std::string_view type, std::string_view device_id);

// When local_name begins with device_id, the text after it and one more
// character; otherwise local_name unchanged.
std::string db_get_real_fw_filename(std::string_view device_id, std::string_view local_name);

// The reference without a leading "SRV-", then without a trailing ".json",
// then without a trailing "-CFG".
std::string srv_cfg_document_id(std::string_view reference);

}  // namespace veltrin
