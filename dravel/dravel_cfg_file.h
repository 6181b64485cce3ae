#pragma once
// The configuration item: verify (state gates, the tuple, password, VRF,
// staging of the init and CA files), apply (copies to the disk directory,
// supervisor file, image registration or restart), the copy retry and the
// delete. Main thread only: the configuration database and the retry timer
// call in on the main event loop.

#include <optional>
#include <string>
#include <string_view>

#include "dravel/platform/cfgdb.h"

namespace dravel {

struct DravelCtx;
struct DravelTimer;

inline constexpr std::size_t kDbPasswordMax = 80;
// The staging directory is made afresh under /tmp with this prefix, 0700.
inline constexpr const char* kStagingPrefix = "/tmp/dravel.";
inline constexpr const char* kStagedInitName = "VeltrinInit.json";
inline constexpr const char* kStagedCaName = "ca.pem";

// Fills the configuration hooks with the functions below (start-up, before
// a test's own hooks).
void dravel_cfg_file_hooks(DravelCtx& ctx);

// true: accepted. Every refusal goes out as the operator message with its
// reason; nothing is run as a command.
bool dravel_cfg_file_verify(DravelCtx& ctx, const platform::CfgItem& item);
// Stages the init file and, when given, the CA file, and works out whether
// a re-configuration changes anything (`changed`).
void dravel_cfg_file_verify_common(DravelCtx& ctx, const std::string& json_path, bool tls, const std::string& pem_path,
                                   bool db_pwd, const std::string& db_password);
// 0 done, 1 refused value.
int dravel_cfg_file_apply(DravelCtx& ctx, const platform::CfgItem& item);
// The retry timer's handler while a staging copy failed.
void dravel_cfg_file_copy_retry(DravelTimer* t);
// The apply step: staged files to the disk directory (when the verify
// accepted new ones), flags, supervisor file, standby copy, request 2.
void dravel_cfg_file_apply_files(DravelCtx& ctx, bool tls, bool vrf, const std::string& pem_path, bool db_pwd);

// Copies the router file `src` ("%XX" escapes allowed) to the router path
// `dest`, which is created 0600. 0 copied, 1 not (the reason went out as the
// operator message).
int dravel_copy_file(DravelCtx& ctx, const std::string& src, const std::string& dest);
// "%XX" decoded, or none when a "%" lacks two hex digits or a decoded byte
// is a control byte.
std::optional<std::string> dravel_decode_path(std::string_view src);
// Both local files exist and hold the same bytes.
bool dravel_files_same(const std::string& a, const std::string& b);

// The tuple as trace text with the password field masked.
std::string dravel_cfg_tuple_text(DravelCtx& ctx, const platform::CfgItem& item);

}  // namespace dravel
