/*
 * Builds and tears down network namespaces and veth pairs by running the ip program, and moves
 * threads into those namespaces. Names carry the process id and a shared counter, which lets a
 * later fixture recognise and delete what a dead process left. The fixture records what it
 * creates, and remove_all works from those records. Setup steps go through ip(), which throws on
 * failure, while cleanup calls run_command directly and ignores the result. Bringing a link up
 * ends in wait_operational, so a pair with both ends up can carry frames when the call returns.
 */
#include "testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/command.h"

namespace testkit {
namespace {

// Shared by namespaces and veth pairs and by all fixtures in the process, so a number is not
// handed out twice: a first namespace takes 0 and a pair made next takes 1.
std::atomic<unsigned> g_counter{0};

// Namespaces are "[prefix]hvt-<pid>-<n>", veth ends "hv<pid hex>x<n hex>a|b".
const std::regex kNsName(R"([A-Za-z0-9_.-]{0,32}hvt-(\d+)-\d+)");
// The captured group is the process id in hex: "hv1a2bx3a" belongs to process 0x1a2b, which is
// 6699. Keep this in step with the format in add_veth, or stale links are no longer found.
const std::regex kLinkName(R"(hv([0-9a-f]+)x[0-9a-f]+[ab])");

// Runs ip with the given arguments and turns a failure into an exception that quotes the command.
// Each word in cmd is followed by a space, which is why the format string has none before
// "failed".
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = common::run_command(argv);
  if (!r.ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error(fmt::format("{}failed: {}{}", cmd, r.err, r.error));
  }
}

// With no namespace the result is empty, so ip acts in the namespace of its caller. The option has
// to come before the object word, as in "ip -n NS link ...".
std::vector<std::string> ip_ns_prefix(const std::string& ns) {
  if (ns.empty()) return {};
  return {"-n", ns};
}

// Signal 0 delivers nothing and just tests for the process. EPERM means that it exists but belongs
// to another user, so it counts as alive.
bool pid_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Objects of live processes are kept, this one included, so parallel test runs and a second
// fixture are not disturbed. With the error_code, a missing directory gives an empty loop and no
// exception.
void sweep_stale() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::smatch m;
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, m, kNsName) && !pid_alive(std::stol(m[1]))) {
      common::run_command({"ip", "netns", "del", name});
    }
  }
  // Covers pairs with an end outside the named namespaces. One whose peer went with a namespace
  // above may vanish during the loop; its delete then fails without effect.
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::smatch m;
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, m, kLinkName) && !pid_alive(std::stol(m[1], nullptr, 16))) {
      common::run_command({"ip", "link", "del", name});
    }
  }
}

// admin_up is what "link set up" asked for, and oper_up is what the kernel reports once the
// carrier is there. Both stay false when the link cannot be queried.
struct LinkState {
  bool admin_up = false;
  bool oper_up = false;
};

LinkState link_state(const std::string& ns, const std::string& dev) {
  std::vector<std::string> argv{"ip"};
  for (auto& a : ip_ns_prefix(ns)) argv.push_back(a);
  for (const char* a : {"-o", "link", "show", "dev", dev.c_str()}) argv.emplace_back(a);
  auto r = common::run_command(argv);
  LinkState st;
  if (!r.ok()) return st;
  const auto open = r.out.find('<');
  const auto close = r.out.find('>', open);
  if (open != std::string::npos && close != std::string::npos) {
    // The added commas make the search match a whole flag: "<BROADCAST,UP,LOWER_UP>" contains
    // ",UP,", but "<BROADCAST,LOWER_UP>" does not.
    const std::string flags = "," + r.out.substr(open + 1, close - open - 1) + ",";
    st.admin_up = flags.find(",UP,") != std::string::npos;
  }
  st.oper_up = r.out.find(" state UP ") != std::string::npos;
  return st;
}

// Until the kernel has seen the carrier come up, a veth end drops what is
// sent on it without an error, so a test's first frame could vanish. Waits
// while both ends are meant to be up.
void wait_operational(const VethPair& v) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const LinkState a = link_state(v.ns_a, v.a);
    const LinkState b = link_state(v.ns_b, v.b);
    // If either end is administratively down the carrier cannot come up, so waiting would run into
    // the timeout. This is the normal case when one end is raised while its peer is still down.
    if (!a.admin_up || !b.admin_up || (a.oper_up && b.oper_up)) return;
    if (std::chrono::steady_clock::now() > limit)
      throw std::runtime_error(fmt::format("veth pair {}/{} did not come up", v.a, v.b));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool have_root() { return ::geteuid() == 0; }

NetnsFixture::NetnsFixture() {
  // Deleting namespaces and links needs root, so without it the sweep is skipped and construction
  // still works.
  if (have_root()) sweep_stale();
}

NetnsFixture::~NetnsFixture() { remove_all(); }

std::string NetnsFixture::add_namespace() { return add_namespace(""); }

std::string NetnsFixture::add_namespace(const std::string& prefix) {
  // The name becomes a file under /run/netns and a program argument.
  static const std::regex allowed(R"([A-Za-z0-9_.-]{0,32})");
  if (!std::regex_match(prefix, allowed))
    throw std::invalid_argument("namespace prefix must be at most 32 of [A-Za-z0-9_.-]: " + prefix);
  std::string name = fmt::format("{}hvt-{}-{}", prefix, ::getpid(), g_counter++);
  ip({"netns", "add", name});
  // Recorded directly after creation, so that the namespace is still removed if raising its
  // loopback throws. The loopback of a new namespace starts out down.
  namespaces_.push_back(name);
  ip({"-n", name, "link", "set", "lo", "up"});
  return name;
}

VethPair NetnsFixture::add_veth(const std::string& ns_a, const std::string& ns_b) {
  unsigned n = g_counter++;
  VethPair v{fmt::format("hv{:x}x{:x}a", ::getpid(), n), fmt::format("hv{:x}x{:x}b", ::getpid(), n), ns_a, ns_b};
  // IFNAMSIZ is 16 with the terminator, which leaves 15 characters. A six-digit hex pid uses 10
  // with the fixed letters, so the counter has five hex digits. The b name has the same length.
  if (v.a.size() > 15) throw std::runtime_error("veth name longer than IFNAMSIZ: " + v.a);
  ip({"link", "add", v.a, "type", "veth", "peer", "name", v.b});
  veths_.push_back(v);
  if (!ns_a.empty()) ip({"link", "set", v.a, "netns", ns_a});
  if (!ns_b.empty()) ip({"link", "set", v.b, "netns", ns_b});
  // Runs after the moves because changing a link's namespace takes it down.
  auto up = [](const std::string& ns, const std::string& dev) {
    auto args = ip_ns_prefix(ns);
    for (const char* a : {"link", "set", dev.c_str(), "up"}) args.emplace_back(a);
    ip(args);
  };
  up(ns_a, v.a);
  up(ns_b, v.b);
  wait_operational(v);
  return v;
}

void NetnsFixture::set_up(const VethPair& v, bool a_end, bool up) {
  auto args = ip_ns_prefix(a_end ? v.ns_a : v.ns_b);
  for (const char* a : {"link", "set", a_end ? v.a.c_str() : v.b.c_str(), up ? "up" : "down"}) args.emplace_back(a);
  ip(args);
  // Taking an end down needs no wait. After raising one, this returns at once if the other end is
  // still down.
  if (up) wait_operational(v);
}

// Removing the first end takes its peer along. The record stays in veths_, so a pair made again by
// recreate_veth is still cleaned up.
void NetnsFixture::delete_veth(const VethPair& v) {
  auto args = ip_ns_prefix(v.ns_a);
  for (const char* a : {"link", "del", v.a.c_str()}) args.emplace_back(a);
  ip(args);
}

void NetnsFixture::recreate_veth(const VethPair& v) {
  // Same names, same namespaces; the fixture already tracks the pair.
  ip({"link", "add", v.a, "type", "veth", "peer", "name", v.b});
  if (!v.ns_a.empty()) ip({"link", "set", v.a, "netns", v.ns_a});
  if (!v.ns_b.empty()) ip({"link", "set", v.b, "netns", v.ns_b});
  // The first call finds the b end down and returns without waiting; the second one waits for the
  // carrier. Addresses went with the old links and have to be added again.
  set_up(v, true, true);
  set_up(v, false, true);
}

// Clearing both lists makes a second call do nothing, so a test may call this itself before the
// destructor does. A pair with both ends in namespaces needs no delete of its own.
void NetnsFixture::remove_all() {
  // Deleting one end removes the pair; ends inside a namespace go with it.
  for (auto it = veths_.rbegin(); it != veths_.rend(); ++it) {
    if (it->ns_a.empty()) common::run_command({"ip", "link", "del", it->a});
    else if (it->ns_b.empty()) common::run_command({"ip", "link", "del", it->b});
  }
  veths_.clear();
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    common::run_command({"ip", "netns", "del", *it});
  }
  namespaces_.clear();
}

void enter_netns_for_this_thread(const std::string& ns) {
  if (ns.empty()) return;
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot open namespace {}: {}", ns, std::strerror(errno)));
  int rc = ::setns(fd, CLONE_NEWNET);
  // errno is saved first because close may overwrite it before the message is built.
  int e = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot enter namespace {}: {}", ns, std::strerror(e)));
}

void run_in_netns(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  // A separate thread takes the namespace change with it when it ends, so the caller stays where
  // it was. Capturing by reference works because join comes before the locals go away.
  std::thread t([&] {
    try {
      // enter_netns_for_this_thread accepts an empty name and does nothing, which would let fn run
      // in the test's own namespace.
      if (ns.empty()) throw std::runtime_error("run_in_netns needs a namespace");
      enter_netns_for_this_thread(ns);
      fn();
    } catch (...) {
      // An exception that left the thread function would end the process through std::terminate,
      // so it is carried over to the caller.
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

void add_address(const std::string& ns, const std::string& dev, const std::string& cidr) {
  auto args = ip_ns_prefix(ns);
  for (const char* a : {"addr", "add", cidr.c_str(), "dev", dev.c_str()}) args.emplace_back(a);
  // IPv6 duplicate address detection would hold the address back for a second or more.
  if (cidr.find(':') != std::string::npos) args.emplace_back("nodad");
  ip(args);
}

void write_sysctl(const std::string& ns, const std::string& key, const std::string& value) {
  static const std::regex allowed(R"([A-Za-z0-9_][A-Za-z0-9_./-]*)");
  // The first character cannot be a slash or a dot, and ".." is refused anywhere, so the path
  // built below stays under /proc/sys.
  if (!std::regex_match(key, allowed) || key.find("..") != std::string::npos)
    throw std::invalid_argument("bad sysctl key: " + key);
  // /proc/sys/net shows the namespace of the thread that opens it.
  run_in_netns(ns, [&] {
    const std::string path = "/proc/sys/" + key;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    const ssize_t n = ::write(fd, value.data(), value.size());
    const int e = errno;
    ::close(fd);
    // The value has to go out in a single write; a short count is treated as a failure and not
    // continued.
    if (n != static_cast<ssize_t>(value.size()))
      throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(e)));
  });
}

std::string link_mac(const std::string& ns, const std::string& dev) {
  std::vector<std::string> argv{"ip"};
  for (auto& a : ip_ns_prefix(ns)) argv.push_back(a);
  for (const char* a : {"-o", "link", "show", "dev", dev.c_str()}) argv.emplace_back(a);
  auto r = common::run_command(argv);
  static const std::regex ether(R"(link/ether ([0-9a-f]{2}(:[0-9a-f]{2}){5}))");
  std::smatch m;
  // Needs an Ethernet link: a loopback prints "link/loopback", does not match and ends in the
  // exception.
  if (!r.ok() || !std::regex_search(r.out, m, ether))
    throw std::runtime_error(fmt::format("no MAC address for {} in {}: {}", dev, ns.empty() ? "the test's namespace" : ns, r.err));
  return m[1];
}

bool netns_exists(const std::string& ns) { return std::filesystem::exists("/run/netns/" + ns); }

bool link_exists(const std::string& name, const std::string& ns) {
  auto args = std::vector<std::string>{"ip"};
  for (auto& a : ip_ns_prefix(ns)) args.push_back(a);
  for (const char* a : {"link", "show", "dev", name.c_str()}) args.emplace_back(a);
  // A failed command means false, so a missing namespace looks the same as a missing link.
  return common::run_command(args).ok();
}

}  // namespace testkit
