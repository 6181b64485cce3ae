/*
 * Carries packets between connections and raw sockets on veth ends. A reader thread per port takes
 * frames in, puts a stripped VLAN tag back, finds the handle the frame belongs to and posts it to
 * the manager of each connection attached to that handle, where the receive callback runs. Sends
 * go the other way on the caller's thread, from an attached handle to the socket of its port or
 * parent port. One mutex guards the tables and logs; a lock per connection keeps its destruction
 * apart from its callbacks. Reader threads are joined without the mutex held, because they take it
 * to deliver.
 */
#include "testing/router_sim/sim_pktio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <stdexcept>

namespace router_sim {

using dravel::platform::kOk;

// Shared by the connection, the table of connections and each posted callback, so it outlives the
// connection; a callback that runs late finds conn null and does nothing.
struct SimPktioConnState {
  std::uint8_t protocol = 0;
  std::shared_ptr<EvmCore> core;
  dravel::platform::PktioRecvFn recv;
  dravel::platform::PktioResyncFn resync;
  std::vector<std::uint32_t> attached;  // under SimPktio::m_
  bool in_resync = false;               // under SimPktio::m_
  // Shared while a callback runs; the connection's destructor waits for it.
  std::shared_mutex life;
  dravel::platform::PktioConn* conn = nullptr;  // under life
};

// The reader uses both the port and its socket, so the destructor joins the thread before it
// closes the descriptor. A port whose thread was never started skips the join.
struct SimPktio::Port {
  std::uint32_t ifhandle = 0;
  std::string dev;
  int fd = -1;
  std::jthread thread;
  ~Port() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// An outgoing packet: a buffer whose size is fixed at allocation, plus attributes stored as given.
// Their values are looked at only when the packet is sent.
class SimPktPacket final : public dravel::platform::PktioPacketCtx {
 public:
  SimPktPacket(std::size_t size, Faults& faults) : data_(size), faults_(faults) {}
  unsigned char* data() override { return data_.empty() ? nullptr : data_.data(); }
  Status write(std::size_t offset, const unsigned char* bytes, std::size_t len) override {
    if (Status s = faults_.check("pktio_pkt_write"); s != kOk) return s;
    // The length is compared with the room left, so offset + len is never computed and cannot
    // wrap. With 100 bytes and offset 90, a length of 10 fits and 11 is refused.
    if (!bytes || offset > data_.size() || len > data_.size() - offset) return dravel::platform::kInvalidArgument;
    std::memcpy(data_.data() + offset, bytes, len);
    return kOk;
  }
  Status set_attr(std::uint32_t attr, std::uint32_t value) override {
    if (Status s = faults_.check("pktio_pkt_set_attr"); s != kOk) return s;
    attrs_[attr] = value;
    return kOk;
  }
  const std::vector<unsigned char>& bytes() const { return data_; }
  const std::map<std::uint32_t, std::uint32_t>& attrs() const { return attrs_; }

 private:
  std::vector<unsigned char> data_;
  std::map<std::uint32_t, std::uint32_t> attrs_;
  Faults& faults_;
};

class SimRxPacket final : public dravel::platform::PktioPacket {
 public:
  SimRxPacket(std::uint32_t ifh, std::vector<unsigned char> frame) : ifh_(ifh), frame_(std::move(frame)) {}
  Status ifhandle(std::uint32_t& out) const override {
    out = ifh_;
    return kOk;
  }
  Status read(unsigned char* buf, std::size_t cap, std::size_t& len) const override {
    if (!buf) return dravel::platform::kInvalidArgument;
    // A frame longer than the buffer is cut: 1500 bytes read with a cap of 128 give len 128 and
    // still kOk.
    len = std::min(cap, frame_.size());
    std::memcpy(buf, frame_.data(), len);
    return kOk;
  }

 private:
  std::uint32_t ifh_;
  std::vector<unsigned char> frame_;
};

// Namespaces are per thread: the socket is opened on a thread that entered
// `netns` and stays in it afterwards.
int open_port_socket(const std::string& dev, const std::string& netns, std::string& err) {
  int fd = -1;
  // Entering a namespace affects just the calling thread, so a short-lived thread does it and the
  // caller stays where it was. fd and err need no lock, as they are read only after the join.
  std::thread t([&] {
    if (!netns.empty()) {
      int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        err = "cannot enter namespace " + netns;
        if (ns >= 0) ::close(ns);
        return;
      }
      ::close(ns);
    }
    // The name is looked up in the namespace the thread is in now, so this has to come after
    // setns.
    unsigned idx = if_nametoindex(dev.c_str());
    if (idx == 0) {
      err = "no link " + dev;
      return;
    }
    int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0) {
      err = "packet socket: " + std::string(std::strerror(errno));
      return;
    }
    int one = 1;
    // The veth may strip the outer tag into the metadata; it is put back.
    ::setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);
    // The bind ties the socket to one link, which is also where a send without an address goes
    // out.
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(idx);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      err = "bind to " + dev + ": " + std::strerror(errno);
      ::close(s);
      return;
    }
    fd = s;
  });
  t.join();
  return fd;
}

}  // namespace

// Holds a reference to the SimPktio and uses its mutex in the destructor, so a connection must be
// destroyed before the SimPktio that made it.
class SimPktioConn final : public dravel::platform::PktioConn {
 public:
  SimPktioConn(SimPktio& p, std::shared_ptr<SimPktioConnState> st) : p_(p), st_(std::move(st)) {}
  ~SimPktioConn() override {
    {
      // Waits until running callbacks have ended. A callback holds this lock shared, so a
      // connection must not be destroyed from inside one of its own callbacks.
      std::unique_lock g(st_->life);
      st_->conn = nullptr;
    }
    std::lock_guard g(p_.m_);
    std::erase(p_.conns_, st_);
  }
  std::uint8_t protocol() const override { return st_->protocol; }
  Status resync_start() override {
    if (Status s = p_.faults_.check("pktio_resync_start"); s != kOk) return s;
    std::lock_guard g(p_.m_);
    // The flag changes nothing about attaching; it is copied into the record of each attach call
    // made meanwhile.
    st_->in_resync = true;
    return kOk;
  }
  Status resync_end() override {
    if (Status s = p_.faults_.check("pktio_resync_end"); s != kOk) return s;
    std::lock_guard g(p_.m_);
    st_->in_resync = false;
    return kOk;
  }
  // There are two results: the return value says whether the call went through, and status carries
  // the answer to it. A refused operation therefore returns kOk with an error in status.
  Status attach2(std::uint32_t ifhandle, int op, Status& status) override {
    if (Status s = p_.faults_.check("pktio_attach2"); s != kOk) return s;
    status = p_.faults_.check("pktio_attach2_status");
    std::lock_guard g(p_.m_);
    // Recorded before the answer is looked at, so refused requests and unknown operations are in
    // the log too; a call that fails outright is not.
    p_.attach_calls_.push_back({st_->protocol, ifhandle, op, st_->in_resync});
    if (status != kOk) return kOk;
    if (op != dravel::platform::kPktioAttach && op != dravel::platform::kPktioDetach) {
      status = dravel::platform::kInvalidArgument;
      return kOk;
    }
    auto& a = st_->attached;
    auto it = std::find(a.begin(), a.end(), ifhandle);
    // Attaching a handle twice keeps one entry, and detaching an absent one does nothing; both
    // answer kOk.
    if (op == dravel::platform::kPktioAttach && it == a.end()) a.push_back(ifhandle);
    if (op == dravel::platform::kPktioDetach && it != a.end()) a.erase(it);
    return kOk;
  }
  Status pd_intf_send(std::vector<std::unique_ptr<dravel::platform::PktioPacketCtx>> batch) override {
    if (Status s = p_.faults_.check("pktio_pd_intf_send"); s != kOk) return s;
    // The batch stops at the first packet that fails. If the second of three is bad, the first has
    // already gone out and the third is not tried.
    for (auto& pkt : batch) {
      if (!pkt) return dravel::platform::kInvalidArgument;
      if (Status s = p_.send_one(*st_, *pkt); s != kOk) return s;
    }
    return kOk;
  }

 private:
  SimPktio& p_;
  std::shared_ptr<SimPktioConnState> st_;
};

SimPktio::SimPktio(Faults& faults) : faults_(faults) {}

SimPktio::~SimPktio() {
  // The ports are moved out under the lock and destroyed at the end of the body, after it is
  // released. Their readers may be waiting for m_ until then, and the other members they use still
  // exist.
  std::map<std::uint32_t, std::unique_ptr<Port>> ports;
  {
    std::lock_guard g(m_);
    ports.swap(ports_);
  }
}

Made<dravel::platform::PktioConn> SimPktio::pktio_init(std::uint8_t protocol, dravel::platform::PktioRecvFn recv,
                                                       dravel::platform::PktioResyncFn resync,
                                                       dravel::platform::EventManager& evm) {
  if (Status s = faults_.check("pktio_init"); s != kOk) return {nullptr, s};
  auto core = core_of(evm);
  // Both callbacks are required, and so is a manager of the simulator, since frames are posted to
  // its core.
  if (!recv || !resync || !core) return {nullptr, dravel::platform::kInvalidArgument};
  auto st = std::make_shared<SimPktioConnState>();
  st->protocol = protocol;
  st->core = std::move(core);
  st->recv = std::move(recv);
  st->resync = std::move(resync);
  auto conn = std::make_unique<SimPktioConn>(*this, st);
  // Set before the state enters conns_, so no reader can reach it half filled and the life lock is
  // not needed here.
  st->conn = conn.get();
  std::lock_guard g(m_);
  // Not removed when the connection goes, so the list shows each connection ever made.
  protocols_.push_back(protocol);
  conns_.push_back(st);
  return {std::move(conn), kOk};
}

Status SimPktio::pkt_array_alloc(std::size_t count,
                                 std::vector<std::unique_ptr<dravel::platform::PktioPacketCtx>>& out) {
  if (Status s = faults_.check("pktio_pkt_array_alloc"); s != kOk) return s;
  // The array comes back empty with room for count packets; the caller adds packets from
  // pkt_alloc.
  out.clear();
  out.reserve(count);
  return kOk;
}

Made<dravel::platform::PktioPacketCtx> SimPktio::pkt_alloc(std::size_t size) {
  if (Status s = faults_.check("pktio_pkt_alloc"); s != kOk) return {nullptr, s};
  return {std::make_unique<SimPktPacket>(size, faults_), kOk};
}

// reading: the service sends only on handles attached to the connection,
// and takes the frame's length from attribute 6.
Status SimPktio::send_one(SimPktioConnState& c, dravel::platform::PktioPacketCtx& pkt) {
  // Attributes and bytes can be read only from packets that pkt_alloc made; another implementation
  // is refused.
  auto* p = dynamic_cast<SimPktPacket*>(&pkt);
  if (!p) return dravel::platform::kInvalidArgument;
  const auto& attrs = p->attrs();
  auto ifh = attrs.find(dravel::platform::kPktAttrIfhandle);
  auto len = attrs.find(dravel::platform::kPktAttrLength);
  // Both attributes must be set, and the length may be smaller than the buffer: 128 bytes with a
  // length of 60 send the first 60.
  if (ifh == attrs.end() || len == attrs.end() || len->second > p->bytes().size())
    return dravel::platform::kInvalidArgument;
  // Held through the send, so the port cannot be removed meanwhile and the log keeps the order in
  // which frames were written.
  std::lock_guard g(m_);
  if (std::find(c.attached.begin(), c.attached.end(), ifh->second) == c.attached.end())
    return dravel::platform::kNotFound;
  std::uint32_t port_ifh = ifh->second;
  // The attach check above uses the sub-interface's own handle; only the socket is the parent's.
  // No tag is added here, so the frame goes out exactly as the caller built it.
  if (auto s = subs_.find(port_ifh); s != subs_.end()) port_ifh = s->second.parent;
  auto port = ports_.find(port_ifh);
  if (port == ports_.end()) return dravel::platform::kNotFound;
  std::vector<unsigned char> frame(p->bytes().begin(), p->bytes().begin() + len->second);
  // A short write counts as a failure, and only frames written whole reach the log.
  if (::send(port->second->fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
    return dravel::platform::kFailed;
  sent_.push_back({c.protocol, attrs, std::move(frame)});
  return kOk;
}

void SimPktio::add_port(std::uint32_t ifhandle, const std::string& dev, const std::string& netns) {
  std::string err;
  // Opened before the table is touched, so a failure throws and leaves an existing port of this
  // handle in place.
  int fd = open_port_socket(dev, netns, err);
  if (fd < 0) throw std::runtime_error("router port " + dev + ": " + err);
  auto port = std::make_unique<Port>();
  port->ifhandle = ifhandle;
  port->dev = dev;
  port->fd = fd;
  Port* raw = port.get();
  // Receives the port that this handle had before, if any. It is destroyed when the function
  // returns, outside the lock, because its reader may be waiting for m_ in deliver().
  std::unique_ptr<Port> old;
  {
    std::lock_guard g(m_);
    old = std::move(ports_[ifhandle]);
    ports_[ifhandle] = std::move(port);
  }
  raw->thread = std::jthread([this, raw](std::stop_token st) { reader(raw, st); });
}

void SimPktio::add_subinterface(std::uint32_t ifhandle, std::uint32_t parent, std::uint16_t vlan) {
  // The parent is not checked here; a send looks it up when it happens.
  std::lock_guard g(m_);
  subs_[ifhandle] = {parent, vlan};
}

void SimPktio::remove_port(std::uint32_t ifhandle) {
  std::unique_ptr<Port> old;
  {
    std::lock_guard g(m_);
    if (auto it = ports_.find(ifhandle); it != ports_.end()) {
      old = std::move(it->second);
      ports_.erase(it);
    }
  }
  // The reader takes m_ to deliver: it is stopped without the lock held.
  old.reset();
}

std::uint32_t SimPktio::parent_of(std::uint32_t ifhandle) const {
  std::lock_guard g(m_);
  auto it = subs_.find(ifhandle);
  return it == subs_.end() ? 0 : it->second.parent;
}

void SimPktio::reader(Port* port, std::stop_token st) {
  std::vector<unsigned char> buf(65536);
  while (!st.stop_requested()) {
    pollfd pfd{port->fd, POLLIN, 0};
    // The timeout of 20 ms bounds how long a stop request goes unnoticed while no frame arrives.
    if (::poll(&pfd, 1, 20) <= 0) continue;
    sockaddr_ll from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) unsigned char cbuf[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    // Does not wait, so a wakeup without a frame to read cannot hold the thread past a stop
    // request.
    ssize_t n = ::recvmsg(port->fd, &msg, MSG_DONTWAIT);
    // A packet socket also sees the frames sent out on its link. Without this test the simulator's
    // own sends would come back as received frames.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    std::vector<unsigned char> frame(buf.begin(), buf.begin() + n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      if ((aux.tp_status & TP_STATUS_VLAN_VALID) && frame.size() >= 12) {
        // Where the kernel does not report the tag's protocol, the ordinary 802.1Q value is used.
        std::uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
        // The tag is laid out in network byte order: protocol 0x8100 with tag control 0x6064 gives
        // 81 00 60 64.
        unsigned char tag[4] = {static_cast<unsigned char>(tpid >> 8), static_cast<unsigned char>(tpid),
                                static_cast<unsigned char>(aux.tp_vlan_tci >> 8),
                                static_cast<unsigned char>(aux.tp_vlan_tci)};
        // The tag belongs right after the two MAC addresses, which take 12 bytes; a 60-byte frame
        // becomes 64 bytes long.
        frame.insert(frame.begin() + 12, tag, tag + 4);
      }
    }
    deliver(port->ifhandle, std::move(frame));
  }
}

// reading: a tagged frame whose VLAN belongs to a sub-interface of the port
// comes in on that sub-interface; every other frame on the port itself.
void SimPktio::deliver(std::uint32_t ifhandle, std::vector<unsigned char> frame) {
  std::vector<std::shared_ptr<SimPktioConnState>> to;
  std::uint32_t in_ifh = ifhandle;
  {
    std::lock_guard g(m_);
    if (frame.size() >= 16 && frame[12] == 0x81 && frame[13] == 0x00) {
      // The lower 12 bits are the VLAN id and the upper four are dropped: bytes 60 64 give 0x064,
      // VLAN 100. Frames whose outer tag is not 0x8100 stay on the port's handle.
      std::uint16_t vlan = static_cast<std::uint16_t>(((frame[14] << 8) | frame[15]) & 0x0fff);
      for (const auto& [h, s] : subs_)
        if (s.parent == ifhandle && s.vlan == vlan) in_ifh = h;
    }
    for (const auto& c : conns_)
      if (std::find(c->attached.begin(), c->attached.end(), in_ifh) != c->attached.end()) to.push_back(c);
  }
  // The receivers were collected under m_ and are posted to after its release. Each closure holds
  // its own copy of the frame and a share of the connection's state.
  for (auto& c : to) {
    c->core->post([this, c, in_ifh, frame] {
      // Held until the callback returns, which keeps the connection alive that long. m_ is not
      // held, so the callback may send or attach.
      std::shared_lock g(c->life);
      if (!c->conn) return;
      SimRxPacket pkt(in_ifh, frame);
      std::vector<const dravel::platform::PktioPacket*> batch{&pkt};
      // Counted just before the callback, and not for a connection that has gone; frames still
      // queued are not included.
      ++delivered_;
      c->recv(*c->conn, batch);
    });
  }
}

std::vector<int> SimPktio::protocols() const {
  std::lock_guard g(m_);
  return protocols_;
}

std::vector<std::uint32_t> SimPktio::attached(std::uint8_t protocol) const {
  std::lock_guard g(m_);
  // The first connection made with this protocol answers; without one the list is empty.
  for (const auto& c : conns_)
    if (c->protocol == protocol) return c->attached;
  return {};
}

std::vector<SimPktio::AttachCall> SimPktio::attach_calls() const {
  std::lock_guard g(m_);
  return attach_calls_;
}

std::vector<SimPktio::Sent> SimPktio::sent() const {
  std::lock_guard g(m_);
  return sent_;
}

bool SimPktio::request_resync(std::uint8_t protocol) {
  std::shared_ptr<SimPktioConnState> st;
  {
    std::lock_guard g(m_);
    // The search runs to the end, so the newest of several connections with this protocol is
    // asked.
    for (const auto& c : conns_)
      if (c->protocol == protocol) st = c;
  }
  if (!st) return false;
  // False also when the manager is already closed. True means only that the request was queued: if
  // the connection goes before the loop reaches it, no callback is made.
  return st->core->post([st] {
    std::shared_lock g(st->life);
    if (st->conn) st->resync(*st->conn);
  });
}

}  // namespace router_sim
