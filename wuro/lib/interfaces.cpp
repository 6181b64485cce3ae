/*
 * Reads interface properties through short-lived ioctl sockets and wraps the thread naming calls.
 * Each probe first sets up a NetworkNamespace and opens its socket while that object lives,
 * because a socket belongs to the namespace it was created in. Failures come back as an empty
 * string or false, not as exceptions from the probe.
 */
#include "wuro/lib/interfaces.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "wuro/lib/netns.h"
#include "wuro/lib/tracecall.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {

// One ioctl on a fresh IPv4 datagram socket; errno is kept for the caller.
bool if_ioctl(unsigned long req, const std::string& ifname, ifreq& ifr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::memset(&ifr, 0, sizeof ifr);
  // At most 15 of the 16 bytes are copied, so the zeroed last byte still terminates a name that
  // was cut.
  std::memcpy(ifr.ifr_name, ifname.data(), std::min<size_t>(ifname.size(), IFNAMSIZ - 1));
  int rc = ::ioctl(fd, req, &ifr);
  // close may overwrite errno, which getHwAddr prints after this returns.
  int e = errno;
  ::close(fd);
  errno = e;
  return rc == 0;
}

}  // namespace

std::string getHwAddr(const std::string& ifname, const std::string& ns) {
  if (ifname.empty()) return "";
  try {
    NetworkNamespace in(ns);
    ifreq ifr;
    if (!if_ioctl(SIOCGIFHWADDR, ifname, ifr)) {
      ERROR("Unable to get MAC Address for interface {} - {}", ifname, std::strerror(errno));
      return "";
    }
    const auto* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
  } catch (const std::exception& e) {
    ERROR("Unable to get MAC Address for interface {} - {}", ifname, e.what());
    return "";
  }
}

bool isIfStateUp(const std::string& ifname) {
  try {
    NetworkNamespace in;
    ifreq ifr;
    if (!if_ioctl(SIOCGIFFLAGS, ifname, ifr)) return false;
    // IFF_UP is the administrative state and IFF_RUNNING the operational one, so an enabled port
    // without a link reads as down.
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
  } catch (const std::exception&) {
    return false;
  }
}

MgmtInterface::MgmtInterface(std::string name) : name_(std::move(name)) {
  WURO_TRACECALL("MgmtInterface", "__init__", name_);
  mac_ = getHwAddr(name_);
  // Construction still succeeds; the object then keeps an empty MAC.
  if (mac_.empty()) ERROR("Interface {} does not exist", name_);
}

const std::string& MgmtInterface::getName() const {
  WURO_TRACECALL("MgmtInterface", "getName");
  return name_;
}

const std::string& MgmtInterface::getMacAddress() const {
  WURO_TRACECALL("MgmtInterface", "getMacAddress");
  return mac_;
}

ThreadUtil::ThreadUtil() : creator_(::pthread_self()) {}

// creator_ is the thread that built this object, so that thread is named even when another one
// calls.
int ThreadUtil::pthread_setname_np(const std::string& name) const { return pthread_setname_np(name, creator_); }

int ThreadUtil::pthread_setname_np(const std::string& name, pthread_t thread) const {
  // The kernel keeps 15 bytes; a cut inside a UTF-8 sequence is harmless there.
  return ::pthread_setname_np(thread, name.substr(0, 15).c_str()) == 0 ? 0 : -1;
}

// The kernel's thread id, a different value from the pthread_t that pthread_self returns.
long ThreadUtil::gettid() { return static_cast<long>(::syscall(SYS_gettid)); }

pthread_t ThreadUtil::pthread_self() { return ::pthread_self(); }

}  // namespace wuro
