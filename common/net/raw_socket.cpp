#include "common/net/raw_socket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "common/net/bpf_filter.h"
#include "common/net/netns.h"

namespace common::net {
namespace {

constexpr size_t kMacs = 12;  // destination and source address before the tag
constexpr size_t kTag = 4;

}  // namespace

RawSocket::RawSocket(std::string interface, uint16_t ethertype, std::string ns)
    : interface_(std::move(interface)), ethertype_(ethertype), ns_(std::move(ns)) {}

RawSocket::~RawSocket() { close(); }

RawSocket::RawSocket(RawSocket&& other) noexcept
    : interface_(std::move(other.interface_)), ethertype_(other.ethertype_), ns_(std::move(other.ns_)),
      fd_(std::exchange(other.fd_, -1)) {}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    close();
    interface_ = std::move(other.interface_);
    ethertype_ = other.ethertype_;
    ns_ = std::move(other.ns_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int RawSocket::open() {
  close();
  int fd;
  try {
    ScopedNetns in(ns_);
    // Protocol 0 until bound: a socket opened with a protocol receives from
    // every interface until bind narrows it to one.
    fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  } catch (const std::exception&) {
    return ENOENT;
  }
  if (fd < 0) return errno;
  const int on = 1;
  if (::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  // A relay sends on the interface it reads: its own frames must not come back.
  // Best effort, as kernels before 4.20 lack the option.
  (void)::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
  fd_ = fd;
  // The EtherType check goes in before the bind, so no other frame is queued.
  int e = install_filter(nullptr);
  if (e == 0) e = bind_now();
  if (e != 0) close();
  return e;
}

int RawSocket::install_filter(const BpfProgramFilter* user) {
  std::vector<sock_filter> prog;
  if (ethertype_ != 0) {
    // skb->protocol is the EtherType behind a stripped outer tag, the one a
    // bind to that protocol would have matched.
    prog.push_back(sock_filter{BPF_LD | BPF_H | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)});
    prog.push_back(sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, ethertype_});
    prog.push_back(sock_filter{BPF_RET | BPF_K, 0, 0, 0});
  }
  // The caller's program runs on the frame as the kernel holds it: without
  // a stripped outer tag. Its jumps are relative, so it can follow ours.
  if (user)
    prog.insert(prog.end(), user->instructions().begin(), user->instructions().end());
  else
    prog.push_back(sock_filter{BPF_RET | BPF_K, 0, 0, 0x40000});
  sock_fprog fp{static_cast<unsigned short>(prog.size()), prog.data()};
  return ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) == 0 ? 0 : errno;
}

int RawSocket::bind_now() {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, interface_.data(), std::min<size_t>(interface_.size(), IFNAMSIZ - 1));
  // The ioctl runs in the socket's own namespace, where the index belongs.
  if (::ioctl(fd_, SIOCGIFINDEX, &ifr) != 0) return errno == ENXIO ? ENODEV : errno;
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  // Every protocol, with the EtherType checked by the kernel filter: a socket
  // bound to one protocol gets its frames after the kernel has dropped the
  // stripped tag, so auxdata would no longer carry it.
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifr.ifr_ifindex;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return errno;
  // A removed link left ENETDOWN pending on the socket; reading SO_ERROR
  // clears it, so the first receive after a rebind gives a frame.
  int pending = 0;
  socklen_t len = sizeof pending;
  (void)::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &len);
  return 0;
}

int RawSocket::rebind() {
  if (fd_ < 0) return open();
  return bind_now();
}

void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawSocket::LinkState RawSocket::is_up() const {
  if (fd_ < 0) return LinkState::Down;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, interface_.data(), std::min<size_t>(interface_.size(), IFNAMSIZ - 1));
  if (::ioctl(fd_, SIOCGIFFLAGS, &ifr) == 0)
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? LinkState::Up : LinkState::Down;
  return errno == ENODEV || errno == ENXIO ? LinkState::Removed : LinkState::Down;
}

int RawSocket::attach_filter(const BpfProgramFilter& filter) {
  if (fd_ < 0) return EBADF;
  return install_filter(&filter);
}

int RawSocket::set_receive_timeout(Clock::duration timeout) {
  if (fd_ < 0) return EBADF;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(std::max<int64_t>(us % 1'000'000, 0))};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "block for ever"
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : errno;
}

int RawSocket::set_receive_buffer(int bytes) {
  if (fd_ < 0) return EBADF;
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 0 : errno;
}

RawSocket::Received RawSocket::receive(std::span<uint8_t> buf) {
  Received r;
  if (fd_ < 0) {
    r.error = EBADF;
    return r;
  }
  if (buf.size() < kMacs + kTag) {
    r.error = EINVAL;
    return r;
  }
  // The addresses go to the front and the rest four bytes on, leaving the
  // gap a stripped tag goes back into.
  iovec iov[2] = {{buf.data(), kMacs}, {buf.data() + kMacs + kTag, buf.size() - kMacs - kTag}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata)) + CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_TRUNC);
  if (n < 0) {
    r.error = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
    return r;
  }
  const size_t got = std::min(static_cast<size_t>(n), buf.size() - kTag);
  bool tagged = false;
  uint16_t tpid = ETH_P_8021Q;
  uint16_t tci = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      // A tag with TCI 0 (priority tag) is still a tag when the status says so.
      if (aux.tp_status & TP_STATUS_VLAN_VALID || aux.tp_vlan_tci != 0) {
        tagged = true;
        tci = aux.tp_vlan_tci;
        if (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) tpid = aux.tp_vlan_tpid;
      }
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      r.when = Clock::wall_time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
  }
  if (got < kMacs) {
    r.size = got;
    r.wire_size = static_cast<size_t>(n);
    return r;
  }
  if (tagged) {
    buf[kMacs] = static_cast<uint8_t>(tpid >> 8);
    buf[kMacs + 1] = static_cast<uint8_t>(tpid);
    buf[kMacs + 2] = static_cast<uint8_t>(tci >> 8);
    buf[kMacs + 3] = static_cast<uint8_t>(tci);
    r.size = got + kTag;
    r.wire_size = static_cast<size_t>(n) + kTag;
    r.tag_restored = true;
  } else {
    std::memmove(buf.data() + kMacs, buf.data() + kMacs + kTag, got - kMacs);
    r.size = got;
    r.wire_size = static_cast<size_t>(n);
  }
  return r;
}

int RawSocket::send(std::span<const uint8_t> frame) {
  if (fd_ < 0) return EBADF;
  if (frame.empty()) return EINVAL;
  const ssize_t n = ::send(fd_, frame.data(), frame.size(), 0);
  if (n < 0) return errno;
  return static_cast<size_t>(n) == frame.size() ? 0 : EMSGSIZE;
}

}  // namespace common::net
