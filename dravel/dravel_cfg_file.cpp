/*
 * Takes a configuration item from its check through to the files on disk and the image
 * registration request. Verify copies the named files into a private staging directory and leaves
 * its findings in the context: whether a copy failed and whether a running container's
 * configuration changed. Apply reads those flags, so it must follow the verify of the same item;
 * it stores the settings and then hands over to the restart, installs the staged files or starts a
 * timer that repeats the copy. A delete clears the files and flags and deactivates the container.
 */
#include "dravel/dravel_cfg_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/atomic_file.h"
#include "dravel/dravel_apphost.h"
#include "dravel/dravel_host.h"
#include "dravel/dravel_timer_init.h"

namespace dravel {

namespace fs = std::filesystem;
using platform::cerr_strerror;

namespace {

// Each bit is 1 shifted by the field's index: VRF is field 1 (2), the CA path field 2 (4) and the
// password field 3 (8). Field 0, the init file path, is used without a presence test.
constexpr uint32_t kMaskVrf = 2, kMaskCa = 4, kMaskPassword = 8;
constexpr std::size_t kPasswordField = 3;
constexpr const char* kFinalFailure =
    " all attempts to configure dravel cmd have Failed. Please Re-check the config and try after removing existing "
    "config using <no dravel>";

// The text lives in a thread-local string so that the pointer outlasts the call. The next call on
// the same thread overwrites it, so do not use two results in one log line.
const char* cfg_err_text(int status) {
  thread_local std::string text;
  text = cerr_strerror(status);
  return text.c_str();
}

// Reports the reason to the operator as a failed uninstall or a failed install. The caller still
// has to return false itself.
void refuse(DravelCtx& ctx, bool uninstall, const std::string& reason) {
  if (uninstall)
    dravel_oper_config_failed(ctx, "Uninstall", "Uninstallation", reason);
  else
    dravel_oper_install_failed(ctx, reason);
}

bool cfg_is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stat follows links, so a link to a regular file passes. A missing or unreadable path counts as
// not regular.
bool cfg_is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The item's four fields and which of them are present.
struct Unpacked {
  // Holds at least four entries once unpack() has succeeded, so f[0] to f[3] may be indexed even
  // for absent fields. Ask the mask before using a value.
  std::vector<std::string> f;
  uint32_t mask = 0;
  bool vrf() const { return mask & kMaskVrf; }
  bool ca() const { return mask & kMaskCa; }
  bool password() const { return mask & kMaskPassword; }
};

// Gives nothing both when the platform refuses the tuple and when it yields fewer than four
// fields, which protects the fixed indexes used by the callers.
std::optional<Unpacked> unpack(DravelCtx& ctx, const platform::CfgTuple& value) {
  Unpacked u;
  if (ctx.platform->cfgdb().tuple_unpack_mask(value, "%s%s%s%s", u.f, u.mask) != 0 || u.f.size() < 4)
    return std::nullopt;
  return u;
}

// Our own directory for the staged copies: another local user cannot have
// made it, nor anything inside it. Made again when it is gone or has been
// replaced by something that is not ours.
bool staging_ready(DravelCtx& ctx) {
  if (!ctx.staging_dir.empty()) {
    struct stat st {};
    // lstat is used so that a link put in place of the directory is seen as a link and refused.
    // The mode may give nothing to group or others: 0700 & 077 is 0, while 0750 & 077 is 050 and
    // leads to a new directory.
    if (::lstat(ctx.staging_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
      return true;
    DRAVEL_ERR("Staging directory %s is gone or not private, making a new one", ctx.staging_dir.c_str());
    ctx.staging_dir.clear();
    ctx.staging_router_dir.clear();
  }
  std::string tmpl = ctx.path(std::string(kStagingPrefix) + "XXXXXX");
  // mkdtemp writes the chosen suffix over the X characters, so it needs a writable, terminated
  // buffer. It creates the directory with mode 0700, which is what the test above asks for.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    DRAVEL_ERR("Failed to make the staging directory: %s", std::strerror(errno));
    return false;
  }
  ctx.staging_dir = buf.data();
  const std::string prefix = kStagingPrefix;
  // The same directory has two names: the local one for our own file calls and the router one for
  // dravel_copy_file, which maps names through ctx.path itself. Both end in the six characters
  // that mkdtemp chose; a suffix a1B2c3 is appended to the plain prefix.
  ctx.staging_router_dir = prefix + ctx.staging_dir.substr(ctx.staging_dir.size() - 6);
  return true;
}

std::string staged_local(const DravelCtx& ctx, const char* name) { return ctx.staging_dir + "/" + name; }
std::string staged_router(const DravelCtx& ctx, const char* name) { return ctx.staging_router_dir + "/" + name; }

// Removes the two staged files but keeps the directory for the next verify. Errors are ignored
// because a file that was never staged is a normal case.
void remove_staged(DravelCtx& ctx) {
  if (ctx.staging_dir.empty()) return;
  std::error_code ec;
  fs::remove(staged_local(ctx, kStagedInitName), ec);
  fs::remove(staged_local(ctx, kStagedCaName), ec);
}

// Removes every entry of the disk directory, never following a link.
void empty_disk_dir(DravelCtx& ctx) {
  std::error_code ec;
  const std::string dir = ctx.path(kDiskDir);
  std::vector<fs::path> entries;
  // The entries are collected before any is removed, because changing a directory during the
  // iteration leaves it open what the iterator still returns.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& e : entries) {
    std::error_code rec;
    // Each entry has its own error code, so one that cannot be removed is logged and the others
    // still go.
    fs::remove_all(e, rec);
    if (rec) DRAVEL_ERR("Failed to remove %s: %s", e.c_str(), rec.message().c_str());
  }
}

// A staged file to the disk directory, 0600, replaced whole.
bool copy_to_disk(const std::string& from, const std::string& to) {
  std::string data;
  if (auto r = common::read_file(from, data); !r.ok) {
    DRAVEL_ERR("Failed to read %s: %s", from.c_str(), r.error.c_str());
    return false;
  }
  if (auto r = common::write_file_atomic(to, data, 0600); !r.ok) {
    DRAVEL_ERR("Failed to write %s: %s", to.c_str(), r.error.c_str());
    return false;
  }
  return true;
}

// Returns the value of one hex digit in either case, or -1, which the decoder takes as a broken
// escape.
int cfg_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Places both functions in the host's hooks; until this has run, configuration events do not reach
// this code.
void dravel_cfg_file_hooks(DravelCtx& ctx) {
  ctx.hooks.cfg_verify = [](DravelCtx& c, const platform::CfgItem& item) { return dravel_cfg_file_verify(c, item); };
  ctx.hooks.cfg_apply = [](DravelCtx& c, const platform::CfgItem& item) { return dravel_cfg_file_apply(c, item); };
}

// Makes the item printable for the log. The password field is replaced in a copy, so the item
// itself keeps its value for the unpacking; an absent password stays absent instead of appearing
// as stars.
std::string dravel_cfg_tuple_text(DravelCtx& ctx, const platform::CfgItem& item) {
  if (!item.value) return "(none)";
  platform::CfgTuple masked = *item.value;
  if (masked.fields.size() > kPasswordField && masked.fields[kPasswordField]) masked.fields[kPasswordField] = "*****";
  return ctx.platform->cfgdb().tuple_text(masked);
}

// Turns %XX escapes into bytes, in one pass: "a%20b" becomes "a b", and "%2541" becomes "%41"
// without being decoded again. A broken escape or a control byte gives nothing, so the caller can
// tell it from an empty name.
std::optional<std::string> dravel_decode_path(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '%') {
      // Two characters must follow the percent sign. "%41" has size 3, and 0 + 2 is still inside;
      // "%4" has size 2 and is refused before src[i + 2] could read past the end.
      if (i + 2 >= src.size()) return std::nullopt;
      const int hi = cfg_hex(src[i + 1]), lo = cfg_hex(src[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL would cut the path short and a control byte has no place in a
    // file name: either means the escapes are not what the operator meant.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Copies a file named by the operator to a router path, 0 on success and 1 on any failure. Only
// the source is decoded; the destination is taken as it stands. Our own checks use ctx.path, while
// the platform's copy calls get the router names.
int dravel_copy_file(DravelCtx& ctx, const std::string& src, const std::string& dest) {
  DRAVEL_EVT("dravel_copy_file src %s dest %s", src.c_str(), dest.c_str());
  if (!ctx.platform) return 1;
  const auto decoded = dravel_decode_path(src.substr(0, 1024));
  if (!decoded) {
    dravel_oper_install_failed(ctx, "source file name has been encoded wrongly");
    return 1;
  }
  DRAVEL_EVT("dravel_copy_file encoded src %s dest %s", decoded->c_str(), dest.c_str());
  auto& pd = ctx.platform->platform_data();
  // Only a regular file: a FIFO or a device would hold the main loop or
  // copy what no file holds.
  if (!cfg_is_regular(ctx.path(*decoded))) {
    dravel_oper_install_failed(ctx, "source file name format incorrect");
    return 1;
  }
  auto in = pd.copyfile_open(*decoded, platform::kCopyfileSource);
  if (!in) {
    dravel_oper_install_failed(ctx, "source file name format incorrect");
    return 1;
  }
  // The copy may hold the database password in clear: the file is ours and
  // 0600 before the platform writes into it.
  const std::string local_dest = ctx.path(dest);
  std::error_code ec;
  // O_EXCL fails on an existing name, so an earlier copy has to go first. Together with O_NOFOLLOW
  // it ensures that the file opened here is newly made and not a link to something else.
  fs::remove(local_dest, ec);
  const int fd = ::open(local_dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // The descriptor served only to create the file, and the platform opens it by name. If the
  // creation failed, the empty result takes the same error path as a failed open.
  auto out = fd >= 0 ? pd.copyfile_open(dest, platform::kCopyfileDestination) : platform::Made<platform::CopyFile>{};
  if (!out) {
    dravel_oper_install_failed(ctx, "destination file name format incorrect");
    return 1;
  }
  const int rc = pd.copyfile_copy(*in.handle, *out.handle);
  // Both handles are released before the mode is set and before the caller compares the copy with
  // the installed file.
  in.handle.reset();
  out.handle.reset();
  ::chmod(local_dest.c_str(), 0600);
  if (rc != 0) {
    DRAVEL_ERR("dravel_copy_file copy failed %s", cfg_err_text(rc));
    return 1;
  }
  return 0;
}

// Compares byte by byte. A file that cannot be opened counts as different, so a missing installed
// file is treated as a change and not as an error.
bool dravel_files_same(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) {
    DRAVEL_EVT("Error opening files %s  %s", a.c_str(), b.c_str());
    return false;
  }
  std::istreambuf_iterator<char> ia(fa), ib(fb), end;
  for (; ia != end && ib != end; ++ia, ++ib) {
    if (*ia != *ib) {
      DRAVEL_EVT("Files %s  %s are not same", a.c_str(), b.c_str());
      return false;
    }
  }
  // The loop ends with the shorter file, so the lengths are settled here: "abc" and "abcd" agree
  // for three bytes and still differ. Two empty files are the same.
  if (ia != end || ib != end) {
    DRAVEL_EVT("Files %s  %s are not same", a.c_str(), b.c_str());
    return false;
  }
  DRAVEL_EVT("Files %s  %s are same", a.c_str(), b.c_str());
  return true;
}

// Stages the files and leaves its result in three context flags instead of returning it. Verify
// and the copy retry both use it. On entry ctx.vrf must hold the new VRF and, for a
// reconfiguration, ctx.old_vrf the one the container runs on.
void dravel_cfg_file_verify_common(DravelCtx& ctx, const std::string& json_path, bool tls, const std::string& pem_path,
                                   bool db_pwd, const std::string& db_password) {
  DRAVEL_EVT("dravel_cfg_file_verify_common: cfg file %s pem file %s tls_en %ddb_pwd_en %d", json_path.c_str(),
             pem_path.c_str(), tls ? 1 : 0, db_pwd ? 1 : 0);
  // Earlier findings are wiped here, so a caller that needs the old value of changed has to save
  // it first, as the copy retry does.
  ctx.json_copy_failed = ctx.pem_copy_failed = ctx.changed = 0;
  bool changed = false;
  const bool have_dir = staging_ready(ctx);

  // Without a staging directory the copy is not tried and counts as failed. That leads to the same
  // retry, which also tries to make the directory again.
  const bool json_ok = have_dir && dravel_copy_file(ctx, json_path, staged_router(ctx, kStagedInitName)) == 0;
  if (!json_ok) {
    ctx.json_copy_failed = 1;
    dravel_oper_install_failed(
        ctx, "dravel cfg-file cmd failed to copy .json file to system. Re-Trying copy again after few sec");
  }
  DRAVEL_EVT("Copy JSON File %s to %s %s", json_path.c_str(), staged_router(ctx, kStagedInitName).c_str(),
             json_ok ? "Successfull" : "Failed");
  // Only a running container has something to compare with: the staged file is checked against the
  // one installed on disk. An equal file with a different VRF, blue to green for example, is still
  // a change, since the VRF is part of the container's options.
  if (json_ok && ctx.reconfig) {
    if (dravel_files_same(staged_local(ctx, kStagedInitName), ctx.path(kDiskInitFile))) {
      if (ctx.vrf != ctx.old_vrf) changed = true;
    } else {
      DRAVEL_EVT("Init file changed");
      changed = true;
    }
  }

  // The CA counts only when the field is present and its path is not empty;
  // dravel_cfg_file_apply_files uses the same rule.
  const bool ca = tls && !pem_path.empty();
  if (ca) {
    const bool pem_ok = have_dir && dravel_copy_file(ctx, pem_path, staged_router(ctx, kStagedCaName)) == 0;
    if (!pem_ok) {
      ctx.pem_copy_failed = 1;
      dravel_oper_install_failed(
          ctx, "dravel cfg-file cmd failed to copy .pem file to system. Re-Trying copy again after few sec");
    }
    DRAVEL_EVT("Copy pem File %s to %s %s", pem_path.c_str(), staged_router(ctx, kStagedCaName).c_str(),
               pem_ok ? "Successfull" : "Failed");
    if (pem_ok && ctx.reconfig) {
      if (dravel_files_same(staged_local(ctx, kStagedCaName), ctx.path(kDiskCaFile))) {
        if (ctx.vrf != ctx.old_vrf) changed = true;
      } else {
        DRAVEL_EVT("CA file changed");
        changed = true;
      }
    }
  }
  // Dropping the CA file or the password is a change too: the running
  // container would go on trusting a CA (often a revoked one) or using a
  // keyring the committed item no longer has.
  if (ctx.reconfig && ca != (ctx.pem_configured != 0)) {
    DRAVEL_EVT("CA file %s", ca ? "added" : "removed");
    changed = true;
  }
  if (ctx.reconfig && db_pwd != (ctx.db_password_configured != 0)) {
    DRAVEL_EVT("DB password %s", db_pwd ? "added" : "removed");
    changed = true;
  }
  if (db_pwd && db_password != ctx.db_password) {
    DRAVEL_EVT("DB password changed");
    changed = true;
  }
  ctx.changed = changed ? 1 : 0;
}

// Refuses an item by returning false, after telling the operator why. A failed file copy is not a
// refusal: the item is accepted and the apply starts the retry. The settings in force stay as they
// are; only flags, old_vrf and staged files change.
bool dravel_cfg_file_verify(DravelCtx& ctx, const platform::CfgItem& item) {
  DRAVEL_EVT("Receiving verify request for tuple=%s, event=%d app_state %d", dravel_cfg_tuple_text(ctx, item).c_str(),
             item.event, static_cast<int>(ctx.app_state));
  // Cleared first, so that each refusal below leaves no acceptance behind for an apply to use.
  ctx.verify_accepted = 0;
  ctx.reconfig = 0;

  if (item.event & platform::kCfgEventDelete) {
    const uint32_t s = ctx.app_state;
    // A failed copy allows the delete in any state: the item is committed and its retry may still
    // be running, although the state has not moved on. Otherwise the state alone decides, and
    // kActivating is among those refused.
    if (ctx.json_copy_failed || ctx.pem_copy_failed || s == kRegistering || s == kRegistered || s == kActivated ||
        s == kDeactivating) {
      ctx.verify_accepted = 1;
      return true;
    }
    refuse(ctx, true, "PON App is not installed or installation in progress");
    return false;
  }
  if (!(item.event & platform::kCfgEventSet)) {
    ctx.verify_accepted = 1;
    return true;
  }

  switch (ctx.app_state) {
    case kActivating:
      refuse(ctx, false, "PON Controller install is already in progress. Wait for completion");
      return false;
    case kDeactivating:
      refuse(ctx, false, "PON Controller uninstall is in progress. Wait for completion");
      return false;
    // Only an activated container makes this a reconfiguration. Its VRF is saved now because the
    // apply overwrites ctx.vrf, while the copy retry still needs the old name.
    case kActivated:
      ctx.reconfig = 1;
      ctx.old_vrf = ctx.vrf;
      break;
    case kRegistering:
    case kRegistered:
      refuse(ctx, false, "PON Controller install in progress. Wait for completion");
      return false;
    // The remaining states have no image registration under way, so the item is taken as a first
    // installation.
    default:
      break;
  }

  if (!item.value) {
    refuse(ctx, false, "JSON input file is invalid");
    return false;
  }
  const auto u = unpack(ctx, *item.value);
  if (!u) {
    refuse(ctx, false, "Command Argument are invalid");
    return false;
  }
  // An item without a VRF is checked like any other: the namespace vrf-default must exist.
  const std::string vrf = u->vrf() ? u->f[1] : "default";

  // Decrypted here only to check it and compare it with the stored one. The apply decrypts the
  // item again for itself.
  std::string password;
  if (u->password()) {
    auto& db = ctx.platform->cfgdb();
    if (!db.pw_valid(platform::kPasswordType7, u->f[3])) {
      DRAVEL_ERR("Encrypted db-password validation failed");
      refuse(ctx, false, "Failed to validate the DB Password");
      return false;
    }
    if (db.pw_decrypt(platform::kPasswordType7, u->f[3], password) != 0) {
      refuse(ctx, false, "Failed to decrypt the DB Password");
      return false;
    }
    // A password that is too long is refused, not shortened, so the operator learns of it before
    // the commit.
    if (password.size() > kDbPasswordMax) {
      refuse(ctx, false, "DB Password exceeds maximum length");
      return false;
    }
    DRAVEL_EVT("DB password is configured");
  }

  // The name first: it becomes a path and a command-line word later.
  if (!dravel_vrf_valid(vrf)) {
    DRAVEL_ERR("VRF:%s is not valid due to %s (error code %d)", vrf.c_str(), "an invalid name", EINVAL);
    refuse(ctx, false, "VRF does not exists");
    return false;
  }
  const std::string ns = ctx.path("/var/run/netns/vrf-" + vrf);
  if (struct stat st {}; ::stat(ns.c_str(), &st) != 0) {
    // Saved at once, because the log and message calls below may change errno.
    const int e = errno;
    DRAVEL_ERR("VRF:%s is not valid due to %s (error code %d)", vrf.c_str(), std::strerror(e), e);
    refuse(ctx, false, "VRF does not exists");
    return false;
  }

  if (!cfg_is_dir(ctx.path(kDiskDir))) {
    refuse(ctx, false, "Destination folder is not present. Restart dravel process");
    return false;
  }

  // Within verify `vrf` is still the one in force; the VRF test of the
  // staging compares the new one.
  const std::string in_force = ctx.vrf;
  ctx.vrf = vrf;
  // Copies left by an earlier item must go before the new staging, or a failed copy could leave an
  // old file in its place.
  remove_staged(ctx);
  dravel_cfg_file_verify_common(ctx, u->f[0], u->ca(), u->f[2], u->password(), password);
  // Put back even though the item is accepted: the new VRF takes effect only in the apply.
  ctx.vrf = in_force;
  ctx.verify_accepted = 1;
  return true;
}

// Returns 0 when the item was taken, which includes the case where the files are still to be
// copied by the retry. A result of 1 means that the timer, the arguments or the password could not
// be used.
int dravel_cfg_file_apply(DravelCtx& ctx, const platform::CfgItem& item) {
  if (!ctx.timer) {
    DRAVEL_ERR("dravel_cfg_file_apply: timer_ptr is NULL");
    return 1;
  }
  DRAVEL_EVT("Receiving apply request for tuple=%s, event=%d", dravel_cfg_tuple_text(ctx, item).c_str(), item.event);

  if (item.event & platform::kCfgEventSet) {
    const auto u = item.value ? unpack(ctx, *item.value) : std::nullopt;
    if (!u) {
      dravel_oper_install_failed(ctx, "Command Argument are invalid");
      return 1;
    }
    std::string vrf;
    if (u->vrf()) {
      vrf = u->f[1];
      DRAVEL_EVT("VRF is configured as %s", vrf.c_str());
    } else {
      vrf = "default";
      DRAVEL_EVT("VRF is not configured so choosing default as VRF");
    }
    if (u->password()) {
      auto& db = ctx.platform->cfgdb();
      if (!db.pw_valid(platform::kPasswordType7, u->f[3])) {
        DRAVEL_ERR("Encrypted db-password validation failed");
        return 1;
      }
      std::string password;
      if (db.pw_decrypt(platform::kPasswordType7, u->f[3], password) != 0) return 1;
      // Only marks the push as due. The tool is started later, when a state answer reports the
      // container as running.
      ctx.keyring_push_pending = 1;
      ctx.db_password = password.substr(0, kDbPasswordMax);
      DRAVEL_EVT("Apply: DB password configured");
    } else {
      DRAVEL_EVT("Apply: DB password NOT configured");
    }
    ctx.json_path = u->f[0];
    ctx.vrf = vrf;
    // The old path stays when the item has no CA, so pem_path alone says nothing. The retry looks
    // at pending_tls before using it.
    if (u->ca() && !u->f[2].empty()) ctx.pem_path = u->f[2];
    // The pending flags describe the item just committed, the configured flags what was last
    // installed. Keep them apart: a retry compares the new item with the configured ones to find
    // an added or removed CA or password.
    ctx.pending_vrf_configured = u->vrf();
    ctx.pending_tls = u->ca();
    ctx.pending_db_password = u->password();

    if (!ctx.json_copy_failed && !ctx.pem_copy_failed) {
      // True means that a restart has begun or that nothing changed; in both cases the files must
      // not be installed from here.
      if (dravel_reconfig_check(ctx)) return 0;
      dravel_cfg_file_apply_files(ctx, u->ca(), u->vrf(), u->f[2], u->password());
      DRAVEL_EVT("dravel cfg-file cmd Successful (retry count %d)", ctx.timer->retry_count);
    } else {
      // The handler is set before the start, so the expiry runs the copy retry and not a handler
      // left from an earlier use of the timer.
      ctx.timer->retry_handler = [](DravelTimer& t) { dravel_cfg_file_copy_retry(&t); };
      dravel_timer_start(ctx.timer.get());
    }
    return 0;
  }

  if (item.event & platform::kCfgEventDelete) {
    // Read before the flags are reset further down, so the standby copy runs only for a delete
    // that verify accepted.
    const bool accepted = ctx.verify_accepted;
    // With configured at 0, a later client registration does not go on to register the image
    // again.
    ctx.configured = ctx.vrf_configured = ctx.pem_configured = ctx.db_password_configured = 0;
    empty_disk_dir(ctx);
    remove_staged(ctx);
    if (accepted && ctx.hooks.standby_copy) ctx.hooks.standby_copy(ctx);
    DRAVEL_EVT("PON Controller is deactivating");
    if (!ctx.json_copy_failed && !ctx.pem_copy_failed) dravel_deactivate_app(ctx);
    ctx.verify_accepted = ctx.json_copy_failed = ctx.pem_copy_failed = 0;
    ctx.pending_vrf_configured = ctx.pending_tls = ctx.pending_db_password = 0;
    ctx.info_valid = ctx.stats_valid = 0;
    // Ends a copy retry or restart still waiting on the timer, which would otherwise bring back
    // the configuration just removed.
    dravel_timer_stop(ctx.timer.get());
    return 0;
  }
  return 0;
}

// Timer handler that stages the files again from the settings the apply stored. It ends in one of
// four ways: handing over to the restart check, installing the files, starting the timer again or
// giving up.
void dravel_cfg_file_copy_retry(DravelTimer* t) {
  if (!t || !t->host) {
    DRAVEL_ERR("dravel_cfg_file_copy_retry: timer_ptr is NULL");
    return;
  }
  DravelCtx& ctx = *t->host;
  const std::string json = ctx.json_path.substr(0, 1023);
  // An item without a CA gets an empty path here, because pem_path may still hold that of an
  // earlier item.
  const std::string pem = ctx.pending_tls ? ctx.pem_path.substr(0, 1023) : "";
  const std::string password = ctx.pending_db_password ? ctx.db_password.substr(0, kDbPasswordMax) : "";
  // A count of 9 still copies; at 10 the handler reports the final failure and stops.
  if (t->retry_count <= 9) {
    // The apply already took the new password, so comparing again cannot
    // see that change; keep what the first verify found.
    const bool known_change = ctx.changed != 0;
    dravel_cfg_file_verify_common(ctx, json, ctx.pending_tls, pem, ctx.pending_db_password, password);
    if (known_change) ctx.changed = 1;
    if (!ctx.json_copy_failed && !ctx.pem_copy_failed) {
      // The timer is deliberately left alone on this way out: the check may just have started it
      // for the restart.
      if (dravel_reconfig_check(ctx)) return;
      dravel_cfg_file_apply_files(ctx, ctx.pending_tls, ctx.pending_vrf_configured, pem, ctx.pending_db_password);
      DRAVEL_EVT("dravel cfg-file cmd Successful (retry count %d)", t->retry_count);
      dravel_oper_success(ctx, "started successfully. Retry passed");
      dravel_timer_stop(t);
    } else {
      t->retry_handler = [](DravelTimer& tt) { dravel_cfg_file_copy_retry(&tt); };
      dravel_timer_start(t);
    }
    return;
  }
  dravel_oper_install_failed(ctx, kFinalFailure);
  // Without these flags a later delete is judged by the application state alone.
  ctx.json_copy_failed = ctx.pem_copy_failed = 0;
  dravel_timer_stop(t);
}

// Installs the staged files and asks for the image registration. The parameters are those of the
// item, as the context's configured flags are set only here. An early return after a missing file
// or a failed conf file sends no request.
void dravel_cfg_file_apply_files(DravelCtx& ctx, bool tls, bool vrf, const std::string& pem_path, bool db_pwd) {
  // The acceptance is used up by the first call. A call without it leaves the disk as it is and
  // only sets the flags and sends the request.
  const bool copy = ctx.verify_accepted;
  ctx.verify_accepted = 0;
  if (copy) {
    // The directory is emptied first, so the presence test after the copy is conclusive: a regular
    // file there can only be the new one. That is why the result of copy_to_disk is not looked at.
    empty_disk_dir(ctx);
    copy_to_disk(staged_local(ctx, kStagedInitName), ctx.path(kDiskInitFile));
    DRAVEL_EVT("Copied JSON File to %s", kDiskInitFile);
    if (!cfg_is_regular(ctx.path(kDiskInitFile))) {
      dravel_oper_install_failed(ctx, "JSON File is not present");
      return;
    }
  }
  // Set only once the init file is in place, because this flag alone lets a client registration
  // continue with the image.
  ctx.configured = 1;
  ctx.vrf_configured = vrf;
  ctx.db_password_configured = db_pwd;
  const bool ca = tls && !pem_path.empty();
  ctx.pem_configured = ca;
  if (ca && copy) {
    copy_to_disk(staged_local(ctx, kStagedCaName), ctx.path(kDiskCaFile));
    DRAVEL_EVT("Copied PEM File to %s", kDiskCaFile);
    if (!cfg_is_regular(ctx.path(kDiskCaFile))) {
      dravel_oper_install_failed(ctx, "PEM File is not present");
      return;
    }
  }
  if (copy) {
    if (int rc = dravel_init_conf_file(ctx); rc != 0) {
      DRAVEL_ERR("Failed to copy conf file to DRAVEL_APP %s", cfg_err_text(rc));
      return;
    }
    // The standby hook comes after the init file, the CA and the conf file, when the directory is
    // complete.
    if (ctx.hooks.standby_copy) ctx.hooks.standby_copy(ctx);
    // The disk holds them now; a staged init file may carry the database
    // password and the directory outlives a respawn.
    remove_staged(ctx);
  }
  DRAVEL_EVT("PON Controller is activating on VRF %s", dravel_get_vrf(ctx).c_str());
  // The client is not registered yet, so no request can go out now. Nothing is lost: configured is
  // set, and the answer to the client registration sends the image registration.
  if (ctx.app_state < kClientRegistered) return;
  if (int rc = dravel_apphost_send_request(2, &ctx); rc == 0) {
    DRAVEL_EVT("PON Controller Registration request send to App Mgr");
  } else {
    DRAVEL_ERR("Failed to send apphost request rc %s", cfg_err_text(rc));
    // Nothing is being installed after a failed send, so the flags go back to the unconfigured
    // state. The files on disk stay.
    ctx.configured = ctx.vrf_configured = ctx.pem_configured = ctx.db_password_configured = 0;
  }
}

}  // namespace dravel
