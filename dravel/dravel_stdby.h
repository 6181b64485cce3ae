#pragma once
// Copy of dravel's disk directory, init file and CA file to the standby
// route processor, or the clear of the standby's directory. Main thread
// only; each command is waited for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravel {

struct DravelCtx;

inline constexpr uint32_t kStandbyBoardType = 27065;

// The whole copy or clear; does nothing off board 27065 or while the
// standby is not ready.
void dravel_handle_stby_ready(DravelCtx& ctx);

// Copies the disk init and CA files to the standby under their source names.
void dravel_copy_json_and_pem_to_stdby(DravelCtx& ctx, const std::string& addr);

struct DravelFileName {
  std::string base;  // with its trailing "."
  std::string ext;
};

// From an escaped router path: the text between the first "%2f" and the
// next "%2e" (the base) and what follows (the extension). None when an
// escape is missing, or when either part holds more than [A-Za-z0-9._-]:
// the name ends up on the standby's shell.
std::optional<DravelFileName> dravel_extract_file_name(std::string_view path);

// One file copy: the disk file under "/data/disk1/dravel/" to
// "/data/disk1/<base><ext>" on the standby at `addr`.
void dravel_scp_to_stdby(DravelCtx& ctx, const std::string& base, const std::string& disk_file,
                         const std::string& ext, const std::string& addr);

// An IPv4 address in host order as a dotted quad, most significant byte first.
std::string dravel_ip_text(uint32_t addr);

}  // namespace dravel
