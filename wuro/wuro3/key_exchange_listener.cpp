/*
 * Receives DPoE Key Exchange PDUs and passes their keys to the EPON OLT that has the sending link.
 * A sniffer thread captures the frames, narrowed by a kernel filter or by the same checks in
 * software, and the listener thread takes them from it one at a time. The source MAC of a frame
 * selects the link, and counters record the outcome. The sniffer must exist before the listener
 * thread starts and outlive it, which fixes the order of steps in start and stop.
 */
#include "wuro/wuro3/key_exchange_listener.h"

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/frame_dump.h"
#include "wuro/lib/frames.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/encrypted_link.h"
#include "wuro/wuro3/link.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
namespace {

constexpr common::Clock::duration kSnifferSettle = std::chrono::milliseconds(200);
constexpr common::Clock::duration kFrameWait = std::chrono::seconds(1);
constexpr std::uint8_t kDpoeOui[3] = {0x00, 0x10, 0x00};

// The size test must come first: it guards the reads up to byte 21. A frame cut off after the
// opcode still matches, and handle_frame then counts it as invalid.
bool is_key_exchange(ByteView f) {
  return f.size() > DPOE_OPCODE_OFFSET && is_umt(f) && f[14] == 3 && f[17] == 0xFE && f[18] == kDpoeOui[0] &&
         f[19] == kDpoeOui[1] && f[20] == kDpoeOui[2] && f[DPOE_OPCODE_OFFSET] == DPOE_OPCODE_KEY_EXCHANGE;
}

// Verbose dumps show the PDU with its key blanked.
void mask_key_exchange(Bytes& f) {
  if (!is_key_exchange(f)) return;
  // Both ends are clamped to the frame, so one cut to 30 bytes has bytes 24 to 29 blanked and
  // nothing is written past its end.
  std::fill(f.begin() + static_cast<long>(std::min<std::size_t>(24, f.size())),
            f.begin() + static_cast<long>(std::min<std::size_t>(24 + MAX_KEY_LENGTH, f.size())), 0);
}

}  // namespace

Key_Exchange_Sniffer_Thread::Key_Exchange_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt, int verbose,
                                                         common::Clock::duration timeout, common::Clock* clock)
    : OAM_Sniffer_Thread(Params{std::move(mgmt), std::string(), 0xA8C8, verbose, timeout, {}, clock}) {
  add_dump_masker(&mask_key_exchange);
}

std::string Key_Exchange_Sniffer_Thread::filter_text() const {
  // 1048584 is 0x00100008: the DPoE OUI and opcode 8.
  return fmt::format(
      "ether dst {} && ether proto 43208 && ether[14] == 3 && ether[17] == 254 && ether[18:4] == 1048584",
      canonical_mac_or_zero(mgmt_interface().getMacAddress()));
}

// True means drop. Frames under 14 bytes lack a full Ethernet header and are dropped in both
// modes; beyond that, the checks run here only under software filtering.
bool Key_Exchange_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() < 14) return true;
  if (!software_filtering()) return false;
  return !(dst_is(f, own_mac()) && is_key_exchange(f));
}

KeyExchangeListener::KeyExchangeListener(OrvikApi& api, std::shared_ptr<const MgmtInterface> mgmt)
    : api_(api), mgmt_(std::move(mgmt)) {}

void KeyExchangeListener::start() {
  if (thread_.running() || !mgmt_) return;
  {
    // Clears the flag left by an earlier finish, without which a restarted loop would exit at
    // once.
    std::lock_guard g(state_m_);
    stopping_ = false;
  }
  const auto opts = api_.get_options();
  // Real time: the frame wait is the stop's only bound, and a stop does not
  // wake a wait on a test clock.
  sniffer_ = std::make_unique<Key_Exchange_Sniffer_Thread>(mgmt_, opts && opts->verbose ? 1 : 0,
                                                           std::chrono::hours(1));
  // The sniffer is in place before the listener thread exists, because run reads sniffer_ without
  // a lock.
  sniffer_->start_thread();
  sniffer_->wait_ready(kSnifferSettle);
  thread_ = common::OwnedThread(kName, [this](std::stop_token st) { run(st); });
}

// Signals both threads to end without joining the listener thread; stop does that.
void KeyExchangeListener::finish() {
  {
    std::lock_guard g(state_m_);
    stopping_ = true;
  }
  thread_.request_stop();
  if (sniffer_) sniffer_->finish();
}

void KeyExchangeListener::stop() {
  finish();
  // The join must precede the reset, since run may still be using the sniffer until its thread
  // ends. A repeated stop finds sniffer_ null and skips it.
  thread_.join();
  if (sniffer_) sniffer_->stop();
  sniffer_.reset();
}

KeyExchangeCounts KeyExchangeListener::counts() const {
  return KeyExchangeCounts{accepted_.load(), rejected_.load(), invalid_.load()};
}

void KeyExchangeListener::handle_frame(ByteView f) {
  if (!is_key_exchange(f)) return;
  const std::string mac = frame_get_src_addr(f);
  // Index and length sit at 22 and 23; the key needs the 16 bytes after them.
  if (f.size() < KEY_EXCHANGE_MIN_LENGTH || f[22] > MAX_KEY_INDEX || f[23] != MAX_KEY_LENGTH) {
    ++invalid_;
    ERROR("Invalid Key Exchange PDU received from ONU {}", mac);
    return;
  }
  const int index = f[22];
  // A view into the frame, not a copy. The length check above guarantees at least 40 bytes, so
  // bytes 24 to 39 exist.
  const ByteView key = f.subspan(24, MAX_KEY_LENGTH);
  // The first EPON OLT that knows the MAC settles the matter: whether its key is accepted or
  // rejected, no further OLT is asked.
  for (const auto& olt : api_.getOlts()) {
    if (!olt || olt->mode() != PonMode::EPON) continue;
    auto link = olt->getLinkByAddress(mac);
    if (!link) continue;
    // Anyone on the segment can send a PDU in a link's name: a key is taken
    // only for a link that is meant to be encrypted.
    auto* enc = dynamic_cast<EncryptedLink*>(link.get());
    // The cast gives null for a link type without encryption support, which is rejected like an
    // unconfigured one.
    if (!enc || !enc->encryptionConfigured()) {
      ++rejected_;
      WARNING("OLT {} Link {}  Key Exchange PDU rejected - encryption is not configured on the link", olt->address,
              mac);
      return;
    }
    if (olt->saveEncryptionTransmitKey(mac, index, key))
      ++accepted_;
    else
      ++rejected_;
    return;
  }
  ++rejected_;
  DEBUG("Key Exchange PDU from unknown link {} ignored", mac);
}

void KeyExchangeListener::run(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::lock_guard g(state_m_);
      if (stopping_) break;
    }
    // The try sits inside the loop so that an exception from one frame is logged and the listener
    // goes on with the next.
    try {
      // Waits at most one second, so the stop conditions above are checked again even when no
      // frames arrive.
      auto frame = sniffer_ ? sniffer_->get_frames(kFrameWait, false) : std::nullopt;
      if (frame) handle_frame(*frame);
    } catch (const std::exception& e) {
      ERROR("Key Exchange listener - {}", e.what());
    }
  }
}

std::unique_ptr<ApiBackgroundThread> make_key_exchange_listener(OrvikApi& api,
                                                                std::shared_ptr<const MgmtInterface> mgmt_interface) {
  return std::make_unique<KeyExchangeListener>(api, std::move(mgmt_interface));
}

}  // namespace wuro
