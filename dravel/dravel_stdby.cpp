/*
 * Pushes the local disk state to the standby, or empties the standby's directory, by running scp
 * and ssh as argument vectors. dravel_handle_stby_ready is the entry point: it passes a series of
 * gates (board, ready state, local directory, partner node, partner address) and only then builds
 * its command. When dravel is configured, a directory copy that could be started is followed by up
 * to two single-file copies, whose remote names come from the escaped init and CA paths. Commands
 * go through run_traced, which blocks until the output is complete and then traces it line by
 * line.
 */
#include "dravel/dravel_stdby.h"

#include <filesystem>
#include <vector>

#include "dravel/dravel_host.h"

namespace dravel {

namespace {

// Limit on the joined text of the main copy or clear command; the single-file copies are not
// measured against it.
constexpr std::size_t kCommandMax = 511;
constexpr std::size_t kOutputLineMax = 1023;
constexpr const char* kRemoteDiskRoot = "/data/disk1/";

// Never prompt, and trust only a standby whose key is already known.
const std::vector<std::string> kSshOptions = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                              "-o", "LogLevel=info"};

// Text for traces and the length check only. Arguments are not quoted, so the result must not be
// fed back to a shell; what runs is the vector itself.
std::string joined(const std::vector<std::string>& argv) {
  std::string t;
  for (const auto& a : argv) {
    if (!t.empty()) t += ' ';
    t += a;
  }
  return t;
}

// An empty name is refused. Since '%' is not in the set, an escape left over in either part is
// refused too.
bool name_chars_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Runs argv, tracing each output line; false when it could not be started.
bool run_traced(DravelCtx& ctx, const std::vector<std::string>& argv) {
  const auto r = dravel_run_cmd_result(ctx, argv);
  // Only a failed start counts as false; a command that ran and exited with an error still returns
  // true.
  if (!r.started) {
    DRAVEL_ERR("dravel_handle_stby_ready - popen failed");
    return false;
  }
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    // A line over the limit is cut and its rest dropped, because the next search starts after the
    // newline. "a\n\nb" gives "a", "" and "b"; a newline at the very end adds no empty line.
    const std::string line = r.out.substr(at, std::min(nl - at, kOutputLineMax));
    DRAVEL_EVT("cmd output: %s", line.c_str());
    at = nl + 1;
  }
  return true;
}

// Order matters: the program's own flags (head) and the ssh options must stand before the operands
// (tail).
std::vector<std::string> with_options(std::string program, std::vector<std::string> head,
                                      std::vector<std::string> tail) {
  std::vector<std::string> argv{std::move(program)};
  argv.insert(argv.end(), head.begin(), head.end());
  argv.insert(argv.end(), kSshOptions.begin(), kSshOptions.end());
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

}  // namespace

std::string dravel_ip_text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

std::optional<DravelFileName> dravel_extract_file_name(std::string_view path) {
  const auto slash = path.find("%2f");
  if (slash == std::string_view::npos) return std::nullopt;
  const auto dot = path.find("%2e", slash + 3);
  if (dot == std::string_view::npos) return std::nullopt;
  // In "harddisk:%2fmy-ca_1%2epem" the "%2f" is at 9 and the "%2e" at 19, so the base is the 19 -
  // 9 - 3 = 7 characters from 12 on, "my-ca_1", and the extension starts at 22, "pem".
  const std::string_view base = path.substr(slash + 3, dot - slash - 3);
  const std::string_view ext = path.substr(dot + 3);
  if (!name_chars_ok(base) || !name_chars_ok(ext)) {
    DRAVEL_ERR("file name refused for the standby copy");
    return std::nullopt;
  }
  DravelFileName n{std::string(base) + ".", std::string(ext)};
  DRAVEL_EVT("filename %s%s ", n.base.c_str(), n.ext.c_str());
  return n;
}

void dravel_scp_to_stdby(DravelCtx& ctx, const std::string& base, const std::string& disk_file,
                         const std::string& ext, const std::string& addr) {
  std::string local = kDiskDir;
  local += '/';
  local += disk_file;
  // Only the local side is mapped by ctx.path; the remote path is sent as it stands.
  local = ctx.path(local);
  const auto argv = with_options("scp", {}, {local, "root@" + addr + ":" + kRemoteDiskRoot + base + ext});
  DRAVEL_EVT("scp cmd output: %s", joined(argv).c_str());
  run_traced(ctx, argv);
}

void dravel_copy_json_and_pem_to_stdby(DravelCtx& ctx, const std::string& addr) {
  DRAVEL_EVT("dravel_copy_json_and_pem_to_stdby json path %s pem path %s", ctx.json_path.c_str(),
             ctx.pem_path.c_str());
  static constexpr std::string_view kHarddisk = "harddisk:";
  if (ctx.json_path.starts_with(kHarddisk)) {
    if (auto n = dravel_extract_file_name(ctx.json_path)) {
      DRAVEL_EVT("extract file name from json path %s%s", n->base.c_str(), n->ext.c_str());
      dravel_scp_to_stdby(ctx, n->base, "VeltrinInit.json", n->ext, addr);
    }
  }
  if (ctx.pem_path.starts_with(kHarddisk)) {
    if (auto n = dravel_extract_file_name(ctx.pem_path)) {
      DRAVEL_EVT("extract file name from pem path %s%s", n->base.c_str(), n->ext.c_str());
      dravel_scp_to_stdby(ctx, n->base, "ca.pem", n->ext, addr);
    }
  }
}

void dravel_handle_stby_ready(DravelCtx& ctx) {
  // Checked before the state, so other boards leave without a trace.
  if (ctx.board_type != kStandbyBoardType) return;
  if (ctx.standby_state != kStandbyReady) {
    DRAVEL_EVT("STBY is not ready to copy files");
    return;
  }
  DRAVEL_EVT("dravel_handle_stby_ready invoked");
  // Only the copy reads the local directory; the clear can go ahead without it.
  if (ctx.configured) {
    std::error_code ec;
    if (!std::filesystem::is_directory(ctx.path(kDiskDir), ec)) {
      DRAVEL_ERR("dravel_handle_stby_ready -- dravel directory is not present");
      return;
    }
  }
  auto& data = ctx.platform->platform_data();
  uint32_t partner = 0;
  if (data.get_validated_partner_node(ctx.node_id, partner) != 0 || partner == 0xFFFFFFFFu) {
    DRAVEL_ERR("dravel_handle_stby_ready - platform_get_validated_partner_node failed");
    return;
  }
  uint32_t ip = 0;
  if (data.nodeid_to_internal_ether_ip_addr(partner, ip) != 0 || ip == 0) {
    DRAVEL_ERR("dravel_handle_stby_ready - dest ip address is zero");
    return;
  }
  const std::string addr = dravel_ip_text(ip);
  // In the clear below, -mindepth 1 spares the directory itself and deletes just its contents.
  const std::string target = "root@" + addr;
  // The remote clear is a fixed command: nothing from outside reaches the
  // standby's shell.
  const auto argv = ctx.configured
                        ? with_options("scp", {"-r"}, {ctx.path(kDiskDir), target + ":" + kRemoteDiskRoot})
                        : with_options("ssh", {}, {target, "find", "/data/disk1/dravel/", "-mindepth", "1", "-delete"});
  const std::string text = joined(argv);
  if (text.size() > kCommandMax) {
    DRAVEL_ERR("dravel_handle_stby_ready - command too long");
    return;
  }
  DRAVEL_EVT("dravel_handle_stby_ready - command : %s", text.c_str());
  // Without a started directory copy the file copies are not tried; after a clear there is nothing
  // to add.
  if (!run_traced(ctx, argv)) return;
  if (ctx.configured) dravel_copy_json_and_pem_to_stdby(ctx, addr);
}

}  // namespace dravel
