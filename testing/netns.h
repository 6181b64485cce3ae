#pragma once
// Network-namespace test rig: uniquely named namespaces and veth pairs that are
// removed when the fixture goes, whether the test passed, failed or threw.
// Owner thread only.

#include <functional>
#include <string>
#include <vector>

namespace testkit {

bool have_root();

// Skips a net test that cannot run here, saying why.
#define TESTKIT_NEED_ROOT()                                                                  \
  do {                                                                                       \
    if (!::testkit::have_root())                                                             \
      GTEST_SKIP() << "net test: needs root to create network namespaces and veth links";    \
  } while (0)

struct VethPair {
  std::string a;     // interface name of the first end
  std::string b;     // interface name of the second end
  std::string ns_a;  // namespace of a ("" = the namespace the test runs in)
  std::string ns_b;
};

class NetnsFixture {
 public:
  NetnsFixture();  // also removes what dead test processes left behind
  ~NetnsFixture();
  NetnsFixture(const NetnsFixture&) = delete;
  NetnsFixture& operator=(const NetnsFixture&) = delete;

  // A new namespace with its loopback up. Throws std::runtime_error on failure.
  std::string add_namespace();
  // The same, named prefix + the unique name ("vrf-" gives "vrf-hvt-<pid>-<n>"),
  // for programs that find their namespace by a prefix. The prefix takes
  // letters, digits, '-', '_' and '.' only, at most 32 of them; otherwise
  // std::invalid_argument.
  std::string add_namespace(const std::string& prefix);
  // A veth pair with its ends in the given namespaces, both up. Names fit IFNAMSIZ.
  VethPair add_veth(const std::string& ns_a, const std::string& ns_b);
  void remove_all();

  // Link control of a pair made here, for tests of flapping and vanishing links.
  void set_up(const VethPair& v, bool a_end, bool up);
  // Deletes the pair; recreate_veth makes it again under the same names and namespaces.
  void delete_veth(const VethPair& v);
  void recreate_veth(const VethPair& v);

  const std::vector<std::string>& namespaces() const { return namespaces_; }
  const std::vector<VethPair>& veths() const { return veths_; }

 private:
  std::vector<std::string> namespaces_;
  std::vector<VethPair> veths_;
};

// Moves the calling thread into the namespace for the rest of its life; meant
// for threads created for that purpose. Throws std::runtime_error.
void enter_netns_for_this_thread(const std::string& ns);

// Runs fn on a new thread that has entered the namespace (namespaces are per
// thread on Linux), waits for it, and rethrows what fn threw.
void run_in_netns(const std::string& ns, const std::function<void()>& fn);

// Adds an address ("10.0.0.1/24", "2001:db8::1/64") to a link. Throws std::runtime_error.
void add_address(const std::string& ns, const std::string& dev, const std::string& cidr);

// Writes /proc/sys/<key> ("net/ipv6/conf/default/accept_dad") inside the
// namespace. Throws std::runtime_error.
void write_sysctl(const std::string& ns, const std::string& key, const std::string& value);

// The link's MAC address in lower-case colon text. Throws std::runtime_error.
std::string link_mac(const std::string& ns, const std::string& dev);

// True when the namespace exists / the link exists in the given namespace.
bool netns_exists(const std::string& ns);
bool link_exists(const std::string& name, const std::string& ns = "");

}  // namespace testkit
