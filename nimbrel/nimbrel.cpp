#include "nimbrel/nimbrel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

std::string errno_text(int e) { return std::strerror(e); }

// Exclusive flock on "<path>.lock" for each distinct file, taken in sorted
// order so two runs naming the same files in another order cannot deadlock.
// The lock files stay: removing them would let a third run lock a new inode.
class FileLocks {
 public:
  WErr take(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    for (const auto& p : paths) {
      std::string lock = p + ".lock";
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return WErr::failure(fmt::format("cannot open lock file {}: {}", lock, errno_text(errno)));
      fds_.push_back(fd);
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return WErr::failure(fmt::format("cannot lock {}: {}", lock, errno_text(errno)));
      }
    }
    return WErr::success();
  }
  ~FileLocks() {
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) ::close(*it);
  }

 private:
  std::vector<int> fds_;
};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

WErr run_key_command(const std::vector<std::string>& cmd, std::string& text) {
  common::CommandResult r = common::run_command(cmd);
  if (!r.ok()) {
    std::string why = !r.started ? r.error
                      : r.timed_out ? "timed out"
                      : r.term_signal ? fmt::format("killed by signal {}", r.term_signal)
                                      : fmt::format("exit status {}", r.exit_code);
    std::string err = r.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (!err.empty()) why += ": " + err;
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
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(line.data(), line.size());
      return std::nullopt;
    }
    if (n == 0) {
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
  bool restore = ::tcgetattr(fd, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  write_all(fd, prompt);
  std::optional<std::string> line = read_line(fd);
  if (restore) ::tcsetattr(fd, TCSADRAIN, &old);
  write_all(fd, "\n");
  ::close(fd);
  return line;
}

WErr generate_keyring_key(const std::string& key_path, std::string& text, const std::vector<std::string>& key_command) {
  Secret key;
  if (WErr r = run_key_command(key_command, key.text); !r.ok) return r;
  if (WErr w = common::write_file_atomic(key_path, key.text, 0600); !w.ok) return w;
  text = key.text;
  return WErr::success();
}

WErr set_keyring(const SetKeyringRequest& req) {
  Secret password;
  if (req.password) {
    password.text = *req.password;
  } else {
    Secret first(req.prompt("Please enter MongoDB password: ").value_or(""));
    Secret second(req.prompt("Verify MongoDB password: ").value_or(""));
    if (first.text != second.text) return WErr::failure("Entered MongoDB passwords do not match");
    password.text = first.text;
  }
  if (password.text.empty()) return WErr::failure("Entered MongoDB password not valid");

  FileLocks locks;
  if (WErr l = locks.take({req.data_path, req.key_path}); !l.ok) return l;

  Secret key;
  Secret old_key;
  bool had_key = false;
  if (req.generate) {
    if (WErr r = run_key_command(req.key_command, key.text); !r.ok) return r;
    had_key = exists(req.key_path) && common::read_file(req.key_path, old_key.text).ok;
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
  OPENSSL_cleanse(entries[0].secret.data(), entries[0].secret.size());
  if (!sealed.ok) return sealed;

  if (req.generate) {
    if (WErr w = common::write_file_atomic(req.key_path, key.text, 0600); !w.ok) return w;
  }
  if (WErr w = common::write_file_atomic(req.data_path, image, 0600); !w.ok) {
    // Put the old key back so it still matches the untouched data file.
    if (req.generate && had_key) common::write_file_atomic(req.key_path, old_key.text, 0600);
    return w;
  }
  return WErr::success();
}

int run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  CLI::App app{"Stores the MongoDB password in the encrypted keyring the daemons read.", "nimbrel"};
  std::string data_path = kDefaultDataPath;
  std::string key_path = kDefaultKeyPath;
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
  p->excludes(ps);
  app.add_flag("-g,--generate", generate, "Generate keyring key");

  try {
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
    if (!line.empty() && line.back() == '\r') line.pop_back();
    req.password = line;
    OPENSSL_cleanse(line.data(), line.size());
  }
  WErr r = set_keyring(req);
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
