/*
 * Plays network devices on one end of a veth pair: raw packet sockets take frames in, the emulator
 * records them, and the addressed devices offer each to their personalities in turn. Answers go
 * back through Device::send and Emulator::inject to one sending socket, or to a tap when a test
 * sets one. Extra receive threads share the load through a kernel fanout group. In Emulator, m_
 * guards the record and the device list, sock_m_ the sending socket and timer_m_ the delayed jobs;
 * personalities and jobs run with none of these held. start() opens the sockets, while receive()
 * together with a tap works without it.
 */
#include "testing/emulator/emulator.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/netns.h"

namespace testkit::emu {

Mac parse_mac(const std::string& text) {
  Mac m{};
  unsigned v[6];
  char tail;
  // The extra %c makes a character after the sixth pair count as a seventh conversion, and the
  // length test refuses short groups: "1:2:3:4:5:6" scans as six values but has 11 characters, not
  // 17.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6 ||
      text.size() != 17)
    throw std::invalid_argument("not a MAC address: " + text);
  for (int i = 0; i < 6; ++i) m[i] = static_cast<uint8_t>(v[i]);
  return m;
}

std::string mac_text(const Mac& m) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Holds the first digit of a pair until the second arrives; -1 means none is waiting. For "a8",
  // hi becomes 10, then 10 << 4 | 8 gives 0xa8. Separators leave it alone, so "a 8" gives the same
  // byte.
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument(std::string("not hex: ") + c);
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(const Bytes& b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

bool enable_tag_auxdata(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) == 0;
}

ssize_t recv_frame(int fd, uint8_t* buf, size_t cap, int* pkttype) {
  // 18 bytes are an Ethernet header of 14 plus the 4 kept for a tag. The check also keeps cap - 4
  // below from wrapping round.
  if (cap < 18) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_ll from{};
  // The kernel is offered 4 bytes less than the buffer holds, so putting the tag back can never
  // write past its end.
  iovec iov{buf, cap - 4};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, 0);
  // Nothing was received, so the address and control data mean nothing; errno is still recvmsg's
  // own for the caller to read.
  if (n <= 0) return n;
  if (pkttype) *pkttype = from.sll_pkttype;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA || c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
      continue;
    tpacket_auxdata aux;
    std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
    // Older kernels leave the valid bit out; a TCI of 0 with it is a priority tag.
    if ((!(aux.tp_status & TP_STATUS_VLAN_VALID) && aux.tp_vlan_tci == 0) || n < 12) continue;
    // Without a valid TPID from the kernel the tag is taken for plain 802.1Q.
    const uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
    // Opens a gap of 4 bytes behind the two MACs. A 60-byte frame has its bytes 12 to 59 moved to
    // 16 to 63 and comes back 64 long; the ranges overlap, hence memmove.
    std::memmove(buf + 16, buf + 12, static_cast<size_t>(n) - 12);
    buf[12] = static_cast<uint8_t>(tpid >> 8);
    buf[13] = static_cast<uint8_t>(tpid);
    buf[14] = static_cast<uint8_t>(aux.tp_vlan_tci >> 8);
    buf[15] = static_cast<uint8_t>(aux.tp_vlan_tci);
    n += 4;
  }
  return n;
}

Mac Frame::dst() const {
  Mac m{};
  // A frame too short to hold the address gives all zeros rather than an error, so callers need no
  // length check first.
  if (bytes.size() >= 6) std::copy(bytes.begin(), bytes.begin() + 6, m.begin());
  return m;
}

Mac Frame::src() const {
  Mac m{};
  if (bytes.size() >= 12) std::copy(bytes.begin() + 6, bytes.begin() + 12, m.begin());
  return m;
}

uint16_t Frame::ethertype() const {
  return bytes.size() >= 14 ? static_cast<uint16_t>(bytes[12] << 8 | bytes[13]) : 0;
}

void Device::add(std::unique_ptr<Personality> p) {
  std::lock_guard g(m_);
  personalities_.push_back(std::move(p));
}

bool Device::send(const Mac& dst, uint16_t ethertype, const Bytes& payload) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), mac_.begin(), mac_.end());
  f.push_back(static_cast<uint8_t>(ethertype >> 8));
  f.push_back(static_cast<uint8_t>(ethertype));
  f.insert(f.end(), payload.begin(), payload.end());
  // Padding comes before inject() adds any outer tag: a 10-byte payload makes 24 bytes, is padded
  // to 60 and leaves as 64 when outer_vid is set.
  pad_frame(f);
  return emu_.inject(f);
}

bool Device::dispatch(const Frame& f) {
  // The pointers are copied so that m_ is free while personalities run, which lets one call add()
  // from on_frame. They stay good when the vector grows, as it moves the owners and not the
  // objects.
  std::vector<Personality*> ps;
  {
    std::lock_guard g(m_);
    for (auto& p : personalities_) ps.push_back(p.get());
  }
  // The mutex is recursive, so a personality whose handling leads back to this device on the same
  // thread does not block itself.
  std::lock_guard one_at_a_time(dispatch_m_);
  for (Personality* p : ps)
    if (p->on_frame(*this, f)) return true;
  return false;
}

Emulator::Emulator(Options o) : o_(std::move(o)) { received_.set_keep(o_.keep_received); }

Emulator::~Emulator() {
  stop();
  // Personalities may own threads that still send: free them while the socket
  // state and timers they reach are alive, and outside m_ (they may look up devices).
  std::vector<std::unique_ptr<Device>> devices;
  {
    std::lock_guard g(m_);
    devices.swap(devices_);
  }
  devices.clear();
}

void Emulator::start() {
  // A second call while threads exist does nothing, so the running sockets are kept.
  if (!threads_.empty()) return;
  const unsigned n = std::max(1u, o_.threads);
  for (unsigned k = 0; k < n; ++k) {
    // Carries the outcome of opening from the new thread: an empty string for success, otherwise
    // the error text. It is shared because both this loop and the thread's function use it.
    auto opened = std::make_shared<std::promise<std::string>>();
    auto result = opened->get_future();
    threads_.emplace_back(k == 0 ? "emulator" : fmt::format("emulator {}", k), [this, opened, k](std::stop_token st) {
      try {
        // Must come before the socket is opened, since a socket belongs to the network namespace
        // its thread is in at creation.
        enter_netns_for_this_thread(o_.netns);
      } catch (const std::exception& e) {
        opened->set_value(e.what());
        return;
      }
      int own_fd = -1, own_idx = 0;
      // Thread 0 publishes its socket in fd_ for senders; the others keep theirs local and pass it
      // to run(), which closes it.
      if (k == 0 ? !open_socket() : (own_fd = open_rx_socket(&own_idx, nullptr)) < 0) {
        opened->set_value(fmt::format("cannot open a raw socket on {}: {}", o_.ifname, std::strerror(errno)));
        return;
      }
      opened->set_value("");
      run(st, k, own_fd, own_idx);
    });
    // One at a time: the first makes the fanout group the others join.
    std::string err = result.get();
    if (!err.empty()) {
      threads_.clear();  // joins
      throw std::runtime_error(err);
    }
  }
}

void Emulator::stop() {
  // All are asked first and joined afterwards, so the receive time-outs run out side by side and
  // not one after another.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();
  // Receive threads are gone by now, so no frame can start a new timer thread through after(). The
  // thread is moved out under the lock but joined without it, because its loop takes timer_m_
  // again after each job.
  common::OwnedThread timer;
  {
    std::lock_guard g(timer_m_);
    timer = std::move(timer_thread_);
  }
  timer.join();
  {
    std::lock_guard g(timer_m_);
    timers_.clear();
  }
  // Last, because a timer job that was still running may have been sending.
  close_socket();
}

void Emulator::after(std::chrono::microseconds delay, std::function<void()> fn) {
  std::lock_guard g(timer_m_);
  // A multimap keeps jobs due at the same instant side by side, in the order they were added.
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  // The timer thread is made by the first job, so an emulator without delayed answers never has
  // one.
  if (!timer_thread_.running()) {
    timer_thread_ = common::OwnedThread("emulator timer", [this](std::stop_token st) {
      std::unique_lock lk(timer_m_);
      while (!st.stop_requested()) {
        if (timers_.empty()) {
          timer_cv_.wait(lk, st, [&] { return !timers_.empty(); });
          continue;
        }
        auto due = timers_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
          // Wakes early only for a stop or for a job due sooner. While waiting for one due in 500
          // ms, a new one due in 100 ms ends the wait and the loop starts over with that one.
          timer_cv_.wait_until(lk, st, due, [&] { return !timers_.empty() && timers_.begin()->first < due; });
          continue;
        }
        auto job = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        // The job runs unlocked so that it may call after() itself. It was taken out of the map
        // first, so nothing done meanwhile can run it twice.
        lk.unlock();
        try {
          job();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "emulator timer job failed: %s\n", e.what());
        }
        lk.lock();
      }
    });
  }
  timer_cv_.notify_all();
}

int Emulator::open_rx_socket(int* ifindex, Mac* mac) {
  // Protocol 0 until bound, so no frame of another interface slips in first.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int idx = static_cast<int>(::if_nametoindex(o_.ifname.c_str()));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = idx;
  if (idx == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    // close() may change errno, so the cause is saved and put back for the caller's message. A
    // name that has no index is reported as ENODEV.
    int e = errno;
    ::close(fd);
    errno = idx == 0 ? ENODEV : e;
    return -1;
  }
  // What we send ourselves is skipped on receipt anyway; without this every
  // answer would wake the receive loop a second time.
  int one = 1;
  ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  if (!enable_tag_auxdata(fd)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // One thread answers every device: a burst (a download window of 256
  // sections) must queue, not overflow, or the figures measure our drops.
  int rcvbuf = 4 << 20;
  // The forced form may exceed the system's limit but needs privilege; without it the ordinary
  // request takes what the limit allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // The receive blocks for at most this long, so stop and a re-created
  // interface are seen; one system call per frame, no poll before it.
  timeval tv{0, 20'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (o_.threads > 1 && !join_fanout(fd)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", o_.ifname.c_str());
  // Only the sending socket asks for the MAC. If the query fails the socket is still used and the
  // caller's value stays unchanged.
  if (mac && ::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(mac->data(), ifr.ifr_hwaddr.sa_data, 6);
  *ifindex = idx;
  return fd;
}

bool Emulator::join_fanout(int fd) {
  // The member is chosen by the destination's last byte (the kernel takes
  // it modulo the members), so a device's frames keep to one thread.
  sock_filter code[] = {
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_LL_OFF + 5)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  constexpr int kUniqueId = PACKET_FANOUT_FLAG_UNIQUEID;
  int id = fanout_id_.load();
  // The low 16 bits carry the group id and the high 16 the mode and flags. The first member sends
  // id 0 with the unique-id flag; later ones send the stored id without it.
  int arg = id >= 0 ? (id | PACKET_FANOUT_CBPF << 16) : (PACKET_FANOUT_CBPF | kUniqueId) << 16;
  if (::setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) return false;
  if (id < 0) {
    // The kernel chose the group's id; the other members join by it.
    socklen_t len = sizeof arg;
    if (::getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, &len) != 0) return false;
    fanout_id_ = arg & 0xFFFF;
  }
  // With 3 members, destinations ending in 01 and 04 both go to member 1, as 4 modulo 3 is 1,
  // while one ending in 02 goes to member 2.
  return ::setsockopt(fd, SOL_PACKET, PACKET_FANOUT_DATA, &prog, sizeof prog) == 0;
}

bool Emulator::open_socket() {
  int idx = 0;
  Mac mac{};
  // Opened without the lock, so senders are held up only for the swap below. An fd_ already
  // present is overwritten, not closed, so close_socket() has to come first.
  const int fd = open_rx_socket(&idx, &mac);
  if (fd < 0) return false;
  std::unique_lock g(sock_m_);
  if_mac_ = mac;
  fd_ = fd;
  ifindex_ = idx;
  return true;
}

Mac Emulator::interface_mac() const {
  std::shared_lock g(sock_m_);
  return if_mac_;
}

void Emulator::close_socket() {
  // The exclusive lock waits for sends in progress; otherwise the descriptor's number could be
  // reused while a sender still held it.
  std::unique_lock g(sock_m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ifindex_ = 0;
}

void Emulator::run(std::stop_token st, unsigned k, int own_fd, int own_idx) {
  std::vector<uint8_t> buf(9216 + 4);
  auto reopen = [&] {
    if (k == 0) {
      close_socket();
      return open_socket();
    }
    if (own_fd >= 0) ::close(own_fd);
    own_fd = open_rx_socket(&own_idx, nullptr);
    return own_fd >= 0;
  };
  // A deleted and re-created interface gets a new index: looked up again only
  // when the socket is quiet or failing, not once per frame.
  bool check_index = true;
  while (!st.stop_requested()) {
    int fd = own_fd;
    int idx = own_idx;
    if (k == 0) {
      std::shared_lock g(sock_m_);
      fd = fd_;
      idx = ifindex_;
    }
    if (fd < 0 || check_index) {
      check_index = false;
      const int now_idx = static_cast<int>(::if_nametoindex(o_.ifname.c_str()));
      if (fd < 0 || now_idx != idx) {
        // While the interface is gone the old socket stays and the name is tried again every 20
        // ms. If its index went from 7 to 9, the socket is reopened, and the next round finds 9 on
        // both sides and goes on to receive.
        if (now_idx == 0 || !reopen()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        check_index = true;
        continue;
      }
    }
    int pkttype = 0;
    // Blocks up to the socket's receive time-out.
    ssize_t n = recv_frame(fd, buf.data(), buf.size(), &pkttype);
    if (n <= 0) {
      // A time-out counts as quiet, so an idle socket has its index checked again in the next
      // round.
      check_index = true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // Link went down: read the pending error so the socket settles.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      continue;
    }
    if (pkttype == PACKET_OUTGOING) continue;  // what we sent ourselves
    handle(Frame{Bytes(buf.begin(), buf.begin() + n), std::chrono::steady_clock::now()});
  }
  if (own_fd >= 0) ::close(own_fd);
}

void Emulator::receive(const Bytes& frame) { handle(Frame{frame, std::chrono::steady_clock::now()}); }

void Emulator::set_send_tap(std::function<bool(const Bytes&)> tap) {
  // Waits for tap calls in progress, so the old tap is no longer running once this returns.
  std::unique_lock g(sock_m_);
  tap_ = std::move(tap);
}

void Emulator::set_receive_drop(std::function<bool(const Frame&)> drop) {
  std::lock_guard g(m_);
  // A frame already being handled may still use the old function, since handle() works on its own
  // copy.
  drop_ = std::move(drop);
}

void Emulator::handle(Frame f) {
  std::function<bool(const Frame&)> drop;
  {
    std::lock_guard g(m_);
    // Recorded before any drop or tag check, so received() also shows frames no device got, with
    // their outer tag still in place.
    received_.add(f);
    drop = drop_;
  }
  cv_.notify_all();
  if (drop && drop(f)) {
    ++receive_drops_;
    return;
  }
  if (o_.outer_vid != 0) {
    const auto& b = f.bytes;
    // Only the low 12 bits are the VID: for 100, tag bytes 60 64 match because 0x6064 & 0x0fff is
    // 0x064. The priority bits may be anything.
    if (b.size() < 18 || b[12] != 0x81 || b[13] != 0x00 || ((b[14] << 8 | b[15]) & 0x0fff) != o_.outer_vid) {
      ++outer_tag_missing_;
      return;
    }
    f.bytes.erase(f.bytes.begin() + 12, f.bytes.begin() + 16);
  }
  const Mac dst = f.dst();
  // Devices are never removed, so the pointers outlive the lock.
  std::vector<Device*> targets;
  {
    std::lock_guard g(m_);
    // The lowest bit of the first byte marks group addresses, broadcast included; those go to
    // every device. Others go to all devices with exactly that MAC, which may be several or none.
    if (dst[0] & 1) {
      for (auto& d : devices_) targets.push_back(d.get());
    } else {
      auto [b, e] = by_mac_.equal_range(dst);
      for (auto it = b; it != e; ++it) targets.push_back(it->second);
    }
  }
  for (Device* d : targets) d->dispatch(f);
}

Device& Emulator::add_device(const std::string& mac) {
  // A malformed address throws here, before the lock is taken or anything is added.
  auto d = std::make_unique<Device>(*this, parse_mac(mac));
  std::lock_guard g(m_);
  devices_.push_back(std::move(d));
  by_mac_.emplace(devices_.back()->mac(), devices_.back().get());
  return *devices_.back();
}

Device* Emulator::find_device(const Mac& mac) {
  std::lock_guard g(m_);
  auto it = by_mac_.find(mac);
  return it == by_mac_.end() ? nullptr : it->second;
}

bool Emulator::inject(const Bytes& given) {
  Bytes tagged;
  if (o_.outer_vid != 0 && given.size() >= 12) {
    tagged = given;
    // VID 300 is 0x12c and gives 81 00 01 2c; the priority bits are zero.
    const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(o_.outer_vid >> 8 & 0x0f),
                            static_cast<uint8_t>(o_.outer_vid)};
    tagged.insert(tagged.begin() + 12, tag, tag + 4);
  }
  const Bytes& frame = o_.outer_vid != 0 && given.size() >= 12 ? tagged : given;
  // Shared: receive threads send their answers side by side.
  std::shared_lock g(sock_m_);
  if (tap_) {
    // The tap runs with sock_m_ held shared, so it must not call set_send_tap(), which needs the
    // lock exclusively.
    const bool sent = frame.size() >= 14 && tap_(frame);
    if (!sent) ++send_failures_;
    return sent;
  }
  if (fd_ < 0 || frame.size() < 14) {
    ++send_failures_;
    return false;
  }
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = ifindex_;
  to.sll_halen = 6;
  // The packet's destination address is repeated from the frame's first 6 bytes.
  std::memcpy(to.sll_addr, frame.data(), 6);
  ssize_t n = ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n != static_cast<ssize_t>(frame.size())) {
    ++send_failures_;
    return false;
  }
  return true;
}

std::vector<Frame> Emulator::received() const {
  std::lock_guard g(m_);
  return received_.items();
}

std::optional<Frame> Emulator::received_frame(size_t number) const {
  std::lock_guard g(m_);
  const Frame* f = received_.at(number);
  if (!f) return std::nullopt;
  // A copy, because the record may discard its own frame as soon as the lock is released.
  return *f;
}

void Emulator::clear_received() {
  std::lock_guard g(m_);
  received_.clear();
}

size_t Emulator::received_count() const {
  std::lock_guard g(m_);
  return received_.count();
}

int Emulator::wait_for(const std::function<bool(const Frame&)>& pred, std::chrono::milliseconds limit,
                       size_t from) const {
  std::unique_lock lk(m_);
  int found = -1;
  // Frames already kept are tested before any waiting, and each new arrival scans the range again,
  // starting at the oldest still kept. pred runs with m_ held, so it must not call received(),
  // find_device() or other methods that lock it.
  cv_.wait_for(lk, limit, [&] {
    for (size_t i = std::max(from, received_.first()); i < received_.count(); ++i)
      if (pred(*received_.at(i))) {
        found = static_cast<int>(i);
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace testkit::emu
