#pragma once
// The downstream key exchange of DPoE ONUs: each ONU announces the key it
// chose for one of its links in a DPoE Key Exchange PDU (opcode 8) sent to
// the controller, and the EPON OLT that owns the link must encrypt with it.
// The listener receives these PDUs for every OLT of the management
// interface and hands each acceptable key to that OLT, which programs it on
// its next key switch.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/thread.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/oam_sniffer.h"
#include "wuro/wuro3/orvik_api.h"

namespace wuro {

// Offsets of a Key Exchange PDU.
inline constexpr std::size_t DPOE_OPCODE_OFFSET = 21;
inline constexpr std::size_t MAX_KEY_LENGTH = 16;
inline constexpr int MAX_KEY_INDEX = 1;
inline constexpr std::uint8_t DPOE_OPCODE_KEY_EXCHANGE = 8;
// The key ends at byte 40: anything shorter cannot carry one.
inline constexpr std::size_t KEY_EXCHANGE_MIN_LENGTH = 24 + MAX_KEY_LENGTH;

// The receive thread of the listener: Key Exchange PDUs sent to this
// interface, 128 bytes of each, at most 50 queued. Any thread; the
// listener owns it and stops it.
class Key_Exchange_Sniffer_Thread final : public OAM_Sniffer_Thread {
 public:
  static constexpr const char* kName = "DPoE Key Sniffer";
  Key_Exchange_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt_interface, int verbose = 0,
                              common::Clock::duration timeout = std::chrono::hours(1),
                              common::Clock* clock = nullptr);
  ~Key_Exchange_Sniffer_Thread() override { stop(); }

  void start_thread() { start(kName); }
  // Built from the interface's canonical MAC, never caller text.
  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  size_t receive_size() const override { return 128; }
};

// What the listener did with the PDUs it received. A value.
struct KeyExchangeCounts {
  std::uint64_t accepted = 0;  // handed to an OLT
  std::uint64_t rejected = 0;  // no EPON OLT knows the link, or it is not encrypted
  std::uint64_t invalid = 0;   // bad index, length or a frame too short for its key
};

// start, finish and stop: owner thread only (the API's). counts: any thread.
// The listener's thread reads the API's OLT list and calls the OLTs' link
// look-ups and saveEncryptionTransmitKey, which are any-thread.
class KeyExchangeListener final : public ApiBackgroundThread {
 public:
  static constexpr const char* kName = "DPoE Key Listener";
  // The API must outlive the listener (its clean-up stops it).
  KeyExchangeListener(OrvikApi& api, std::shared_ptr<const MgmtInterface> mgmt_interface);
  ~KeyExchangeListener() override { stop(); }
  KeyExchangeListener(const KeyExchangeListener&) = delete;
  KeyExchangeListener& operator=(const KeyExchangeListener&) = delete;

  void start() override;
  void finish() override;
  // finish, then join: bounded by the 1 s frame wait and the sniffer's
  // receive time-out.
  void stop() override;
  bool running() const { return thread_.running(); }
  // Null before start and after stop.
  Key_Exchange_Sniffer_Thread* sniffer() const { return sniffer_.get(); }

  KeyExchangeCounts counts() const;
  // One received frame, as the loop handles it.
  void handle_frame(ByteView frame);

 private:
  void run(std::stop_token st);

  OrvikApi& api_;
  std::shared_ptr<const MgmtInterface> mgmt_;  // shared: one value serves every thread
  std::mutex state_m_;
  bool stopping_ = false;  // under state_m_
  std::atomic<std::uint64_t> accepted_{0}, rejected_{0}, invalid_{0};
  std::unique_ptr<Key_Exchange_Sniffer_Thread> sniffer_;  // made and stopped on the owner thread
  common::OwnedThread thread_;
};

// The API's default listener factory (OrvikApiServices::make_key_listener).
std::unique_ptr<ApiBackgroundThread> make_key_exchange_listener(OrvikApi& api,
                                                                std::shared_ptr<const MgmtInterface> mgmt_interface);

}  // namespace wuro
