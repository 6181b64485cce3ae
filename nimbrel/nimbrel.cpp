/*
 * Turns the command line into a request, obtains a password, seals it under the key and puts key
 * and sealed image on disk as one pair. run builds the request and set_keyring carries it out.
 * Password, canonical paths, directory locks, key and sealing come first, because they can fail
 * while the key and data files are still untouched. After that a generation directory is written,
 * the current link is moved to it and leftovers are pruned, and this order keeps a reader on a
 * matching pair. Failures travel upwards as WErr values, and run turns them into text and an exit
 * status.
 */
#include "nimbrel/nimbrel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/atomic_file.h"
#include "common/command.h"
#include "common/mongo_password.h"

namespace nimbrel {

using common::WErr;

namespace {

// Wipes a password or key text when it goes out of scope.
struct Secret {
  std::string text;
  Secret() = default;
  explicit Secret(std::string t) : text(std::move(t)) {}
  // Runs on early returns too, which is why set_keyring can leave at any failed step without
  // wiping these strings by hand.
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
  // A copy would be a second buffer holding the same secret. Deleting the copy operations also
  // leaves the type without a move, so the text stays with one owner.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

std::string errno_text(int e) { return std::strerror(e); }

// Exclusive flock on the directory of each file, taken in sorted order so
// two runs naming the same files in another order cannot deadlock. Locking
// the directories themselves leaves no lock file behind.
class DirLocks {
 public:
  WErr take(std::vector<std::string> dirs) {
    std::sort(dirs.begin(), dirs.end());
    // Two descriptors opened separately on one directory conflict under flock even within one
    // process, so a duplicate left in the list would make the run wait for itself. Key and data
    // files usually share a directory, which makes this the common case. Callers pass canonical
    // paths, or two spellings of one directory would slip through.
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (const auto& d : dirs) {
      // Close-on-exec matters for the lock: a child such as the key command would otherwise
      // inherit the descriptor and could keep the flock alive after this process closed it.
      int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return WErr::failure(fmt::format("cannot open directory {}: {}", d, errno_text(errno)));
      // Stored before the lock is attempted, so the destructor closes the descriptor even when
      // flock fails.
      fds_.push_back(fd);
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return WErr::failure(fmt::format("cannot lock {}: {}", d, errno_text(errno)));
      }
    }
    return WErr::success();
  }
  ~DirLocks() {
    // Closing a descriptor releases its flock, so the locks last exactly as long as this object.
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) ::close(*it);
  }

 private:
  std::vector<int> fds_;
};

// The key and data files as one pair. Both live in a generation directory
// of a store beside the data file, and the paths the daemons read are links
// through the store's "current" link:
//   <dir>/keyring.data -> .keyring.data.pairs/current/data
//   <dir>/keyring.key  -> .keyring.data.pairs/current/key  (absolute from another directory)
//   <dir>/.keyring.data.pairs/current -> g-<random id>
// A new pair goes into a new generation and becomes current with one rename
// of that link, so a reader, or a run cut short, finds the old pair or the new.
struct PairPaths {
  std::string data, key;            // as given
  std::string data_dir, key_dir;    // canonical
  std::string store;                // <data_dir>/.<data name>.pairs
  std::string data_link, key_link;  // the link texts data and key must hold
};

// Splits at the last slash into directory and name. "keyring.key" gives "." and "keyring.key",
// "/keyring.key" gives "/" and "keyring.key", and "/etc/x/" gives an empty name, which pair_paths
// refuses.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

WErr canonical_dir(const std::string& dir, std::string& out) {
  char* real = ::realpath(dir.c_str(), nullptr);
  // Resolves links and dot segments, and fails when the directory does not exist, so a mistyped
  // path is reported before any lock is taken or key command run.
  if (!real) return WErr::failure(fmt::format("cannot open directory {}: {}", dir, errno_text(errno)));
  out = real;
  // realpath allocates the result with malloc when given a null buffer, so it is released with
  // free.
  std::free(real);
  return WErr::success();
}

WErr pair_paths(const std::string& data, const std::string& key, PairPaths& p) {
  auto [ddir, dname] = split_path(data);
  auto [kdir, kname] = split_path(key);
  if (dname.empty() || dname == "." || dname == "..") return WErr::failure("not a file path: " + data);
  if (kname.empty() || kname == "." || kname == "..") return WErr::failure("not a file path: " + key);
  p.data = data;
  p.key = key;
  if (WErr e = canonical_dir(ddir, p.data_dir); !e.ok) return e;
  if (WErr e = canonical_dir(kdir, p.key_dir); !e.ok) return e;
  const std::string store_name = "." + dname + ".pairs";
  p.store = p.data_dir + "/" + store_name;
  p.data_link = store_name + "/current/data";
  // In a shared directory both links are relative and keep working if the directory is moved as a
  // whole. With data in /a and key in /b, the key link must be absolute:
  // /a/.keyring.data.pairs/current/key.
  p.key_link = p.key_dir == p.data_dir ? store_name + "/current/key" : p.store + "/current/key";
  // Compared after canonicalising, so two different spellings of one path are caught as well.
  if (p.key_dir == p.data_dir && kname == dname) return WErr::failure("key and data file are the same: " + key);
  return WErr::success();
}

std::optional<std::string> link_text(const std::string& path) {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink adds no terminator and cuts long targets silently. A result that fills the whole
  // buffer may be cut, so it counts as unreadable.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

bool is_regular(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to an existing regular file passes and a dangling link does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Flushes directory entries, so that created or renamed names survive a power loss. It is best
// effort: failures are ignored.
void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

WErr random_name(const char* prefix, std::string& out) {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return WErr::failure("no random bytes for a file name");
  out = prefix;
  // Two digits per byte, so the 8 random bytes add 16 characters after the prefix.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return WErr::success();
}

// Makes `path` a link holding `target`, replacing what is there in one rename.
WErr replace_with_link(const std::string& target, const std::string& path) {
  auto [dir, name] = split_path(path);
  std::string tmp;
  if (WErr e = random_name("", tmp); !e.ok) return e;
  // The temporary link sits beside its target because rename cannot cross file systems. For
  // keyring.key the name is .keyring.key.link- plus 16 hex digits, the prefix remove_leftovers
  // searches for.
  tmp = dir + "/." + name + ".link-" + tmp;
  if (::symlink(target.c_str(), tmp.c_str()) != 0)
    return WErr::failure(fmt::format("cannot create link {}: {}", tmp, errno_text(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is built before unlink runs, since unlink may overwrite errno.
    WErr e = WErr::failure(fmt::format("cannot replace {}: {}", path, errno_text(errno)));
    ::unlink(tmp.c_str());
    return e;
  }
  sync_dir(dir);
  return WErr::success();
}

// A new generation directory holding the pair; its name in `name`.
WErr write_generation(const PairPaths& p, std::string_view key, std::string_view data, std::string& name) {
  // An existing store is the normal case after the first run, so EEXIST is accepted here and the
  // kind of entry is checked next.
  if (::mkdir(p.store.c_str(), 0700) != 0 && errno != EEXIST)
    return WErr::failure(fmt::format("cannot create {}: {}", p.store, errno_text(errno)));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the place of the store is refused even if
  // it points to a directory.
  if (::lstat(p.store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return WErr::failure("not a directory: " + p.store);
  if (WErr e = random_name("g-", name); !e.ok) return e;
  const std::string dir = p.store + "/" + name;
  if (::mkdir(dir.c_str(), 0700) != 0) return WErr::failure(fmt::format("cannot create {}: {}", dir, errno_text(errno)));
  WErr w = common::write_file_atomic(dir + "/key", key, 0600);
  if (w.ok) w = common::write_file_atomic(dir + "/data", data, 0600);
  // Nothing points to this generation yet, so a half-written one can be removed without a reader
  // noticing.
  if (!w.ok) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return w;
  }
  // The new directory entry is flushed before the caller points the current link at it.
  sync_dir(p.store);
  return WErr::success();
}

// Removes everything in the store but the current generation and its link,
// and the temporary links a run cut short left beside the two files.
void remove_leftovers(const PairPaths& p, const std::string& keep) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p.store, ec)) {
    const std::string n = e.path().filename().string();
    // Whatever else is in the store is deleted, including older generations and temporary
    // .current.link- names. The caller must hold the directory locks, or this could delete a
    // generation another run is still writing.
    if (n == "current" || n == keep) continue;
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
  }
  sync_dir(p.store);
  for (const std::string& file : {p.data, p.key}) {
    auto [dir, name] = split_path(file);
    const std::string prefix = "." + name + ".link-";
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) ::unlink(e.path().c_str());
  }
}

// access follows links, so a dangling key link counts as a missing key.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

WErr run_key_command(const std::vector<std::string>& cmd, std::string& text) {
  common::CommandResult r = common::run_command(cmd);
  if (!r.ok()) {
    // Checked from the earliest failure to the latest: the exit code says something only when the
    // command started, did not time out and was not killed by a signal.
    std::string why = !r.started ? r.error
                      : r.timed_out ? "timed out"
                      : r.term_signal ? fmt::format("killed by signal {}", r.term_signal)
                                      : fmt::format("exit status {}", r.exit_code);
    std::string err = r.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (!err.empty()) why += ": " + err;
    // Even a failed command may have printed part of a key.
    OPENSSL_cleanse(r.out.data(), r.out.size());
    return WErr::failure(fmt::format("Keyring key command failed: {}", why));
  }
  if (r.out.empty()) return WErr::failure("Keyring key command printed no key");
  text = std::move(r.out);
  return WErr::success();
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    // Reads a single byte at a time so nothing past the line end is consumed. Without a terminal
    // both password prompts read the same standard input, and a larger read would swallow the
    // second answer.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(line.data(), line.size());
      return std::nullopt;
    }
    if (n == 0) {
      // End of input with no text is reported as unreadable, while a last line without a line end
      // is still returned.
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may accept only part of the text, so the loop goes on with the rest. Other errors end
    // it quietly, since this carries only prompt text.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::vector<std::string> default_key_command() { return {"openssl", "rand", "-base64", "2048"}; }

std::optional<std::string> terminal_prompt(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    write_all(STDERR_FILENO, prompt);
    return read_line(STDIN_FILENO);
  }
  // Echo goes off before the prompt shows, so nothing typed after it is echoed.
  termios old{};
  // If the settings cannot be read, they are neither changed nor restored.
  bool restore = ::tcgetattr(fd, &old) == 0;
  if (restore) {
    // Works on a copy so that old can be put back unchanged. TCSAFLUSH also drops input typed
    // before the switch, so an answer counts only if it is typed after this point.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  write_all(fd, prompt);
  std::optional<std::string> line = read_line(fd);
  if (restore) ::tcsetattr(fd, TCSADRAIN, &old);
  // The line end typed by the user was not echoed, so the cursor is moved on here.
  write_all(fd, "\n");
  ::close(fd);
  return line;
}

WErr generate_keyring_key(const std::string& key_path, std::string& text, const std::vector<std::string>& key_command) {
  Secret key;
  if (WErr r = run_key_command(key_command, key.text); !r.ok) return r;
  if (WErr w = common::write_file_atomic(key_path, key.text, 0600); !w.ok) return w;
  // Assigned only after the file is written, so a failed call leaves the caller's text as it was.
  text = key.text;
  return WErr::success();
}

WErr set_keyring(const SetKeyringRequest& req) {
  Secret password;
  if (req.password) {
    password.text = *req.password;
  } else {
    // An unreadable answer becomes an empty one. Two of those match each other and are then
    // refused by the empty check below.
    Secret first(req.prompt("Please enter MongoDB password: ").value_or(""));
    Secret second(req.prompt("Verify MongoDB password: ").value_or(""));
    if (first.text != second.text) return WErr::failure("Entered MongoDB passwords do not match");
    password.text = first.text;
  }
  if (password.text.empty()) return WErr::failure("Entered MongoDB password not valid");

  PairPaths pp;
  if (WErr e = pair_paths(req.data_path, req.key_path, pp); !e.ok) return e;
  DirLocks locks;
  // Taken before the key is read or generated and held until return, so the key used for sealing
  // cannot be replaced meanwhile by another run that takes the same locks.
  if (WErr l = locks.take({pp.data_dir, pp.key_dir}); !l.ok) return l;

  Secret key;
  if (req.generate) {
    if (WErr r = run_key_command(req.key_command, key.text); !r.ok) return r;
  } else {
    if (!exists(req.key_path)) return WErr::failure(fmt::format("Keyring Key File Not Found: {}", req.key_path));
    if (WErr r = common::read_file(req.key_path, key.text); !r.ok) return r;
  }

  // Sealed before any file changes, so a failure here leaves both files as they were.
  ::setenv(common::keyring::kDataPathEnv, req.data_path.c_str(), 1);
  std::vector<common::keyring::Entry> entries{
      {std::string(common::kKeyringService), std::string(common::kKeyringUser), password.text}};
  std::string image;
  WErr sealed = common::keyring::seal(entries, key.text, image, req.kdf);
  // This wipes the entry's own copy of the password, before the result is checked, so the failure
  // path is covered too.
  OPENSSL_cleanse(entries[0].secret.data(), entries[0].secret.size());
  if (!sealed.ok) return sealed;

  auto step = [&](std::string_view name) {
    if (req.after_step) req.after_step(name);
  };
  const std::string current = pp.store + "/current";
  auto make_current = [&](const std::string& generation) { return replace_with_link(generation, current); };
  // All three links must be in place for the single rename of current to switch both files at
  // once. An unreadable link yields nullopt, which compares unequal to the expected text.
  const bool linked = link_text(pp.data) == pp.data_link && link_text(pp.key) == pp.key_link &&
                      link_text(current).has_value();
  bool link_after = false;
  if (!linked) {
    // Files of an earlier layout become links, one at a time, while they
    // still name the old pair; without a whole old pair the lone data file
    // goes first, so it never meets the new key.
    if (is_regular(pp.data) && is_regular(pp.key)) {
      Secret old_key, old_data;
      if (WErr r = common::read_file(pp.key, old_key.text); !r.ok) return r;
      if (WErr r = common::read_file(pp.data, old_data.text); !r.ok) return r;
      std::string old_gen;
      if (WErr w = write_generation(pp, old_key.text, old_data.text, old_gen); !w.ok) return w;
      if (WErr w = make_current(old_gen); !w.ok) return w;
      step("old pair in the store");
      if (WErr w = replace_with_link(pp.key_link, pp.key); !w.ok) return w;
      step("old key linked");
      if (WErr w = replace_with_link(pp.data_link, pp.data); !w.ok) return w;
      step("old data linked");
    } else {
      struct stat st {};
      // lstat also finds a dangling link, which is_regular reported as no file.
      if (::lstat(pp.data.c_str(), &st) == 0) {
        if (::unlink(pp.data.c_str()) != 0)
          return WErr::failure(fmt::format("cannot remove {}: {}", pp.data, errno_text(errno)));
        sync_dir(pp.data_dir);
        step("lone data file removed");
      }
      // The links are made only once the new pair is current, so they never point to nothing.
      link_after = true;
    }
  }

  std::string gen;
  if (WErr w = write_generation(pp, key.text, image, gen); !w.ok) return w;
  step("new pair written");
  // On failure current still names what it named before, so the unused generation is removed.
  if (WErr w = make_current(gen); !w.ok) {
    std::error_code ec;
    std::filesystem::remove_all(pp.store + "/" + gen, ec);
    return w;
  }
  step("new pair current");
  if (link_after) {
    // Key first: no data file exists at this point, so the new key meets no foreign data.
    if (WErr w = replace_with_link(pp.key_link, pp.key); !w.ok) return w;
    step("key linked");
    if (WErr w = replace_with_link(pp.data_link, pp.data); !w.ok) return w;
    step("data linked");
  }
  remove_leftovers(pp, gen);
  step("old pairs removed");
  return WErr::success();
}

int run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  CLI::App app{"Stores the MongoDB password in the encrypted keyring the daemons read.", "nimbrel"};
  std::string data_path = kDefaultDataPath;
  std::string key_path = kDefaultKeyPath;
  // Optional tells an absent -p from an empty one. An empty password is refused, whereas an absent
  // one leads to the prompts.
  std::optional<std::string> password;
  bool password_stdin = false;
  bool generate = false;
  app.add_option("-d,--keyring", data_path, "Path for keyring data cryptfile")->capture_default_str();
  app.add_option("-k,--key", key_path, "Path for keyring key")->capture_default_str();
  auto* p = app.add_option("-p,--password", password,
                           "Password for MongoDB authentication to be set in keyring (visible to other users in "
                           "the process list: prefer --password-stdin)");
  auto* ps = app.add_flag("--password-stdin", password_stdin,
                          "Read the password from standard input, one line (safer than -p)");
  // Giving both options is a parse error and ends with status 2.
  p->excludes(ps);
  app.add_flag("-g,--generate", generate, "Generate keyring key");

  try {
    // The help exception derives from ParseError, so its handler has to stand first, or asking for
    // help would be reported as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), out);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(err, "usage: nimbrel [-h] [-d KEYRING] [-k KEY] [-p PASSWORD | --password-stdin] [-g]\n");
    std::fprintf(err, "nimbrel: error: %s\n", e.what());
    return 2;
  }

  SetKeyringRequest req;
  req.data_path = data_path;
  req.key_path = key_path;
  req.generate = generate;
  if (password) req.password = *password;
  if (password_stdin) {
    std::string line;
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // Drops the carriage return of input with CRLF line ends: "pw\r\n" gives "pw".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Set even when the input was empty, so set_keyring refuses it instead of prompting.
    req.password = line;
    OPENSSL_cleanse(line.data(), line.size());
  }
  WErr r = set_keyring(req);
  // Both remaining copies are wiped before the result is examined, on success and on failure.
  if (req.password) OPENSSL_cleanse(req.password->data(), req.password->size());
  if (password) OPENSSL_cleanse(password->data(), password->size());
  if (!r.ok) {
    std::fprintf(out, "ERROR: Unable to set MongoDB password in keyring - %s\n", r.error.c_str());
    return 1;
  }
  std::fprintf(out, "MongoDB password successfully set\n");
  return 0;
}

}  // namespace nimbrel
