#include "wuro/lib/sockets.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "wuro/lib/interfaces.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {

std::atomic<bool> g_refuse_filters{false};

std::string err_text(int e) { return std::strerror(e); }

}  // namespace

SnifferSocket::SnifferSocket(std::string interface, uint16_t etype) : interface_(std::move(interface)), etype_(etype) {
  {
    NetworkNamespace in;
    // Protocol 0 until bound: a socket opened with a protocol receives from
    // every interface until bind narrows it to one.
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  }
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "raw socket");
  int e = 0;
  if (!bind_once(&e)) {
    ERROR("Exception binding address {} to socket, err {}", fmt::format("('{}', {})", interface_, etype_), err_text(e));
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(e, std::generic_category(), "bind");
  }
}

SnifferSocket::~SnifferSocket() { close(); }

std::string SnifferSocket::description() const { return fmt::format("{}/0x{:04x}", interface_, etype_); }

bool SnifferSocket::bind_once(int* err) {
  int idx;
  {
    // The index must be looked up where the socket lives.
    NetworkNamespace in;
    idx = static_cast<int>(::if_nametoindex(interface_.c_str()));
  }
  if (idx == 0) {
    *err = ENODEV;
    return false;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(etype_);
  sll.sll_ifindex = idx;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

bool FanoutGroup::join(int fd, int arg) {
  if (::setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) return false;
  if (id_ < 0) {
    socklen_t len = sizeof arg;
    if (::getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, &len) != 0) return false;
    id_ = arg & 0xFFFF;
  }
  // The member is the XOR of the sender's last three bytes (the kernel takes
  // it modulo the members). Set at every join: a group all of whose members
  // left is made anew by the next.
  sock_filter code[] = {
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_LL_OFF + 9)},
      {BPF_MISC | BPF_TAX, 0, 0, 0},
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_LL_OFF + 10)},
      {BPF_ALU | BPF_XOR | BPF_X, 0, 0, 0},
      {BPF_MISC | BPF_TAX, 0, 0, 0},
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_LL_OFF + 11)},
      {BPF_ALU | BPF_XOR | BPF_X, 0, 0, 0},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(fd, SOL_PACKET, PACKET_FANOUT_DATA, &prog, sizeof prog) == 0;
}

bool FanoutGroup::add(int fd) {
  constexpr int kType = PACKET_FANOUT_CBPF;
  std::lock_guard g(m_);
  if (id_ >= 0 && join(fd, id_ | kType << 16)) return true;
  // First member, or the id went to another group while ours had none left.
  id_ = -1;
  return join(fd, (kType | PACKET_FANOUT_FLAG_UNIQUEID) << 16);
}

bool SnifferSocket::joinFanout(std::shared_ptr<FanoutGroup> group) {
  if (fd_ < 0 || !group || !group->add(fd_)) return false;
  fanout_ = std::move(group);
  return true;
}

bool SnifferSocket::reopen_member(int* err) {
  int fd;
  {
    NetworkNamespace in;
    fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    *err = errno;
    return false;
  }
  std::swap(fd, fd_);
  const bool options = (rcv_timeout_ == common::Clock::duration{} || setReceiveTimeout(rcv_timeout_)) &&
                       (rcv_buffer_ == 0 || setReceiveBuffer(rcv_buffer_));
  // Filtered before it is bound; until it joins, it sees what the group sees.
  if (options && (filter_.empty() || attachFilter(filter_)) && bind_once(err) && fanout_->add(fd_)) {
    if (fd >= 0) ::close(fd);
    return true;
  }
  if (*err == 0) *err = errno ? errno : EINVAL;
  ::close(fd_);
  fd_ = fd;  // the old member stays until a reopen succeeds
  return false;
}

bool SnifferSocket::rebindSocket(bool quiet) {
  int e = 0;
  if (fanout_ ? reopen_member(&e) : fd_ >= 0 && bind_once(&e)) return true;
  if (fd_ < 0) e = EBADF;
  if (quiet) return false;
  ERROR("Exception binding address {} to socket, err {}", fmt::format("('{}', {})", interface_, etype_), err_text(e));
  throw std::system_error(e, std::generic_category(), "bind");
}

bool SnifferSocket::attachFilter(const std::string& filter_string) {
  try {
    if (g_refuse_filters) throw std::system_error(EPERM, std::generic_category(), "refused for testing");
    BpfProgramFilter f(filter_string);
    sock_fprog prog{static_cast<unsigned short>(f.instructions().size()),
                    const_cast<sock_filter*>(f.instructions().data())};
    if (::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
      throw std::system_error(errno, std::generic_category(), "SO_ATTACH_FILTER");
    filter_ = filter_string;
    return true;
  } catch (const std::exception& e) {
    ERROR("Exception attaching filter to socket, err {}", e.what());
    return false;
  }
}

SnifferSocket::IntfState SnifferSocket::isUp() {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, interface_.data(), std::min<size_t>(interface_.size(), IFNAMSIZ - 1));
  if (fd_ >= 0 && ::ioctl(fd_, SIOCGIFFLAGS, &ifr) == 0) {
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? IntfState::Up : IntfState::Down;
  }
  int e = fd_ < 0 ? EBADF : errno;
  if (e == ENODEV || e == ENXIO) {
    DEBUG("Sniffer Socket {}  Interface does not exist!", description());
    return IntfState::Removed;
  }
  ERROR("Sniffer Socket {}  Interface problem! - {}", description(), err_text(e));
  return IntfState::Down;
}

RecvBatch::RecvBatch(size_t max_len, size_t slots)
    : max_len_(max_len), buf_(max_len * std::max<size_t>(slots, 1)), lens_(std::max<size_t>(slots, 1)) {}

bool SnifferSocket::setReceiveTimeout(common::Clock::duration timeout) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // Zero would mean "block for ever".
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(std::max<int64_t>(us % 1'000'000, 0))};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  rcv_timeout_ = timeout;
  return true;
}

size_t SnifferSocket::recv(RecvBatch& batch, int* error) {
  if (error) *error = 0;
  if (fd_ < 0) {
    if (error) *error = EBADF;
    return 0;
  }
  constexpr size_t kMaxSlots = 64;
  const size_t slots = std::min(batch.slots(), kMaxSlots);
  mmsghdr msgs[kMaxSlots];
  iovec iov[kMaxSlots];
  for (size_t i = 0; i < slots; ++i) {
    iov[i] = iovec{batch.buf_.data() + i * batch.max_len_, batch.max_len_};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Blocks (up to the socket's receive time-out) for the first frame only.
  int n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(slots), MSG_WAITFORONE, nullptr);
  if (n <= 0) {
    const int e = n < 0 ? errno : 0;
    if (error) *error = e == EAGAIN || e == EWOULDBLOCK || e == EINTR ? 0 : e;
    return 0;
  }
  for (int i = 0; i < n; ++i) batch.lens_[static_cast<size_t>(i)] = msgs[i].msg_len;
  return static_cast<size_t>(n);
}

bool SnifferSocket::setReceiveBuffer(int bytes) {
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return false;
  rcv_buffer_ = bytes;
  return true;
}

int SnifferSocket::receiveBuffer() const {
  int v = 0;
  socklen_t len = sizeof v;
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) return 0;
  return v;
}

void SnifferSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SnifferSocket::refuseFiltersForTesting(bool refuse) { g_refuse_filters = refuse; }

TransmitSocket::TransmitSocket(std::string interface, std::string name)
    : interface_(std::move(interface)), name_(std::move(name)) {
  std::unique_lock g(m_);
  open_locked(true);
}

TransmitSocket::~TransmitSocket() { close(); }

bool TransmitSocket::open_locked(bool throw_on_socket_failure) {
  int fd;
  int idx;
  {
    NetworkNamespace in;
    fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    idx = static_cast<int>(::if_nametoindex(interface_.c_str()));
  }
  if (fd < 0) {
    if (throw_on_socket_failure) throw std::system_error(errno, std::generic_category(), "raw socket");
    return false;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = 0;  // sends only
  sll.sll_ifindex = idx;
  int e = idx == 0 ? ENODEV : 0;
  if (idx == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    if (!e) e = errno;
    ::close(fd);
    if (e != ENXIO && e != ENODEV)
      ERROR("Exception binding address {} to socket, err {}", fmt::format("('{}', 0)", interface_), err_text(e));
    return false;
  }
  fd_ = fd;
  ifindex_ = idx;
  ++generation_;
  DEBUG("{} Socket  Created", name_);
  return true;
}

void TransmitSocket::close_locked() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  DEBUG("{} Socket  Closed", name_);
}

void TransmitSocket::close() {
  std::unique_lock g(m_);
  close_locked();
}

bool TransmitSocket::isOpen() const {
  std::shared_lock g(m_);
  return fd_ >= 0;
}

size_t TransmitSocket::send(ByteView frame, SendStatus* status) {
  SendStatus dummy;
  SendStatus& st = status ? *status : dummy;
  st = SendStatus::NoSocket;
  if (frame.empty()) {
    st = SendStatus::Failed;
    return 0;
  }
  int e = 0;
  uint64_t used = 0;
  for (int pass = 0;; ++pass) {
    {
      // Every OLT of the interface sends here: sends share the lock, so they
      // run side by side; only close and reopen wait for them.
      std::shared_lock g(m_);
      if (fd_ >= 0) {
        ssize_t n = ::send(fd_, frame.data(), frame.size(), 0);
        if (n >= 0) {
          st = SendStatus::Sent;
          return static_cast<size_t>(n);
        }
        e = errno;
        used = generation_;
        break;
      }
    }
    if (pass > 0) return 0;
    std::unique_lock g(m_);
    if (fd_ < 0 && isIfStateUp(interface_)) open_locked(false);
    if (fd_ < 0) return 0;
  }
  if (e == ENETDOWN) {
    st = SendStatus::LinkDown;  // a down link is not news for every frame
    return 0;
  }
  st = SendStatus::Failed;
  ERROR("{} Socket  Frame not sent! - {}", name_, err_text(e));
  std::unique_lock g(m_);
  // The next send reopens it, unless another sender already did.
  if (generation_ == used) close_locked();
  return 0;
}

}  // namespace wuro
