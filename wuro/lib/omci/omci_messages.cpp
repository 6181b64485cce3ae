#include "wuro/lib/omci/omci_messages.h"

#include <fmt/format.h>

#include "wuro/lib/sockets.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::omci {

namespace {

// Lazy start: the listener must be in place before the first request.
constexpr auto kReadyWait = std::chrono::seconds(2);

}  // namespace

// ---- adapters ----

TransmitOmciSocket::TransmitOmciSocket(std::shared_ptr<TransmitSocket> socket) : socket_(std::move(socket)) {}

size_t TransmitOmciSocket::send(ByteView frame) { return socket_ ? socket_->send(frame) : 0; }

GlobalOmciSniffer::GlobalOmciSniffer(std::shared_ptr<Global_Omci_Sniffer_Thread> thread)
    : thread_(std::move(thread)) {}

std::optional<Bytes> GlobalOmciSniffer::get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                                            const std::string& osn, const std::string& olt_addr,
                                                            std::optional<uint16_t> trans_id) {
  return thread_->get_frame_from_addr(timeout, frames_expected, osn, olt_addr, trans_id);
}

std::vector<Bytes> GlobalOmciSniffer::get_omci_events(const std::string& osn, const std::string& olt_addr) {
  return thread_->get_events(osn, olt_addr);
}

void GlobalOmciSniffer::addCallback(const std::string& osn, FrameRxCb cb, const std::string& olt_addr) {
  if (osn.empty() || olt_addr.empty() || !cb) return;
  thread_->addCallback(osn, std::move(cb), olt_addr);
}

void GlobalOmciSniffer::removeCallback(const std::string& osn, const std::string& olt_addr) {
  if (osn.empty() || olt_addr.empty()) return;
  thread_->removeCallback(osn, olt_addr);
}

// ---- per-OLT sniffer ----

Omci_Sniffer_Thread::Omci_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt, std::string olt_mac,
                                         uint16_t etype, int /*verbose*/, common::Clock::duration run_timeout,
                                         common::Clock* clock)
    // The thread's own verbosity stays off.
    : OAM_Sniffer_Thread(Params{std::move(mgmt), olt_mac, etype, 0, run_timeout, {}, clock}),
      olt_mac_(std::move(olt_mac)),
      queue_(canonical_mac_or_zero(olt_mac_), clock) {
  if (auto key = mac_key(olt_mac_)) {
    olt_valid_ = true;
    for (int i = 0; i < 6; ++i) olt_bytes_[static_cast<size_t>(i)] = static_cast<uint8_t>(*key >> (8 * (5 - i)));
  }
}

std::string Omci_Sniffer_Thread::filter_text() const {
  // Both addresses in canonical form: no caller text reaches the compiler.
  return fmt::format(
      "ether src {} && ether dst {} && ether proto {} && ether[14] == 12 && ether[25] != 51 && ether[25] != 52 && "
      "ether[25] != 53",
      canonical_mac_or_zero(olt_mac_), canonical_mac_or_zero(mgmt_interface().getMacAddress()), OMCI_ETHERTYPE);
}

bool Omci_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() < 26) return true;
  if (!software_filtering()) return false;
  const bool from_olt = olt_valid_ && std::equal(olt_bytes_.begin(), olt_bytes_.end(), f.begin() + 6);
  return !(from_olt && dst_is(f, own_mac()) && is_umt(f) && f[14] == 12 && f[25] != 51 && f[25] != 52 &&
           f[25] != 53);
}

void Omci_Sniffer_Thread::dispatch(Bytes frame) {
  // The filters pass this OLT's frames only.
  std::string serial = Global_Omci_Sniffer_Thread::frame_serial(frame);
  queue_.hdl_frame(serial, std::move(frame));
}

OltOmciQueue* Omci_Sniffer_Thread::queue_for(const std::string& olt_addr) {
  auto key = mac_key(olt_addr);
  auto own = mac_key(olt_mac_);
  return key && own && *key == *own ? &queue_ : nullptr;
}

void Omci_Sniffer_Thread::set_frames_expected(std::optional<bool> v) {
  std::lock_guard g(m_);
  frames_expected_ = v;
}

std::optional<Bytes> Omci_Sniffer_Thread::chk_for_frames(const std::string& osn, const std::string& olt_addr,
                                                         common::Clock::duration timeout,
                                                         std::optional<uint16_t> trans_id) {
  OltOmciQueue* q = osn.empty() ? nullptr : queue_for(olt_addr);
  if (!q) return std::nullopt;
  return q->get_frame(osn, timeout, trans_id);
}

std::optional<Bytes> Omci_Sniffer_Thread::get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                                              const std::string& osn, const std::string& olt_addr,
                                                              std::optional<uint16_t> trans_id) {
  if (timeout <= common::Clock::duration::zero()) timeout = std::chrono::milliseconds(1);
  {
    std::lock_guard g(m_);
    if (frames_expected_) frames_expected = *frames_expected_;
  }
  auto f = chk_for_frames(osn, olt_addr, timeout, trans_id);
  if (!f && frames_expected) WARNING("ONU: {}  Timed out Waiting for frames", osn);
  return f;
}

std::vector<Bytes> Omci_Sniffer_Thread::get_omci_events(const std::string& osn, const std::string& olt_addr) {
  OltOmciQueue* q = osn.empty() ? nullptr : queue_for(olt_addr);
  return q ? q->get_events(osn) : std::vector<Bytes>{};
}

void Omci_Sniffer_Thread::addCallback(const std::string& osn, FrameRxCb cb, const std::string& olt_addr) {
  OltOmciQueue* q = osn.empty() || !cb ? nullptr : queue_for(olt_addr);
  if (q) q->add_rx_cb(osn, std::move(cb));
}

void Omci_Sniffer_Thread::removeCallback(const std::string& osn, const std::string& olt_addr) {
  OltOmciQueue* q = osn.empty() ? nullptr : queue_for(olt_addr);
  if (q) q->remove_rx_cb(osn);
}

// ---- transport ----

Wuro_Omci_Messages::Wuro_Omci_Messages(Params p)
    : interface_(p.mgmt ? p.mgmt->getName() : ""),
      da_(p.olt_mac),
      dst_(mac_ascii_str_to_hex_str(p.olt_mac)),
      src_(p.mgmt ? p.mgmt->getMacAddress() : ""),
      etype_(p.etype),
      verbose_(p.verbose) {
  if (p.socket) socket_ = std::make_unique<TransmitOmciSocket>(std::move(p.socket));
  if (p.shared_sniffer) {
    shared_ = std::make_unique<GlobalOmciSniffer>(std::move(p.shared_sniffer));
    sniffer_ = shared_.get();
    return;
  }
  if (!p.mgmt) {
    ERROR("OLT {}  No management interface for the OMCI sniffer", da_);
    return;
  }
  local_sniffer_ = std::make_unique<Omci_Sniffer_Thread>(p.mgmt, canonical_mac_or_zero(p.olt_mac), p.etype, p.verbose,
                                                         p.run_timeout, p.clock);
  local_sniffer_->start("OMCI");
  // A sniffer whose socket failed still serves: every request times out.
  local_sniffer_->wait_ready(kReadyWait);
  sniffer_ = local_sniffer_.get();
}

Wuro_Omci_Messages::~Wuro_Omci_Messages() {
  if (local_sniffer_) local_sniffer_->stop();
}

OmciSocket* Wuro_Omci_Messages::socket() { return socket_.get(); }

OmciSniffer* Wuro_Omci_Messages::sniffer() {
  std::lock_guard g(m_);
  return sniffer_;
}

void Wuro_Omci_Messages::finish() {
  Omci_Sniffer_Thread* local = nullptr;
  {
    std::lock_guard g(m_);
    sniffer_ = nullptr;
    local = local_sniffer_.get();
  }
  // The objects stay until destruction: an engine still inside a wait on
  // them must not be left with a dangling sniffer.
  if (local) local->finish();
}

bool Wuro_Omci_Messages::is_valid() const {
  std::lock_guard g(m_);
  return sniffer_ != nullptr;
}

bool Wuro_Omci_Messages::has_local_sniffer() const { return local_sniffer_ != nullptr; }

}  // namespace wuro::omci
