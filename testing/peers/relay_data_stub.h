#pragma once
// A stand-in for the authenticator on its end of the relay's veth pair: it
// reads the RelayData frames the relay sends (Ethernet 0x1738, the block of
// seven items, the subscriber's EAPOL frame) and answers EAP-MD5 the way an
// authenticator does: Identity request on EAPOL-Start, an MD5 challenge on
// the identity, then Success or Failure as its script says (a wrong digest
// always fails). Its answers are plain EAPOL frames to the CPE. Frames are
// laid out by hand here, never with the relay's codecs.
//
// RelayDataResponder: owner thread only. RelayDataStub: any thread; one
// mutex guards the script and the records and is never held across a send.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/peers/peer_process.h"

namespace testkit::peers {

using StubBytes = std::vector<uint8_t>;

// One RelayData frame as received.
struct RelayDataFrame {
  StubBytes raw;
  std::string dst, src;  // MAC texts
  uint16_t ether_type = 0;
  uint32_t block_length = 0;  // the block's own length field
  std::vector<std::pair<uint8_t, std::string>> items;  // in wire order
  StubBytes eapol;  // the EAPOL header and body behind the block
  std::string item(uint8_t type) const;
};
// Nothing when the frame is not an untagged 0x1738 frame with a whole block.
std::optional<RelayDataFrame> parse_relay_data_frame(const StubBytes& frame);

// EAP packets (RFC 3748) and the EAPOL frame that carries one (version 1,
// type 0, nothing padded).
StubBytes eap_identity_request(uint8_t id);
StubBytes eap_md5_request(uint8_t id, const StubBytes& challenge);
StubBytes eap_success(uint8_t id);
StubBytes eap_failure(uint8_t id);
StubBytes eapol_eap_frame(const std::string& to, const std::string& from, const StubBytes& eap);
// The MD5-Challenge value: MD5 over identifier, password and challenge.
StubBytes eap_md5_value(uint8_t id, const std::string& password, const StubBytes& challenge);

enum class StubOutcome { Success, Failure };

struct RelayDataScript {
  std::string password = "alice-pw";
  StubBytes challenge{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
  std::deque<StubOutcome> outcomes;  // one per finished exchange, in order
  StubOutcome then = StubOutcome::Success;  // once the list is used up
};

// The exchange logic: what to send back for one received frame.
class RelayDataResponder {
 public:
  RelayDataResponder(std::string own_mac, RelayDataScript script);
  std::vector<StubBytes> answer(const StubBytes& frame);
  // What each finished exchange ended with, in order.
  const std::vector<StubOutcome>& sent_outcomes() const { return sent_; }
  void set_script(RelayDataScript s) { script_ = std::move(s); }

 private:
  std::string own_;
  RelayDataScript script_;
  std::map<std::string, uint8_t> next_id_;  // per CPE
  std::vector<StubOutcome> sent_;
};

class RelayDataStub {
 public:
  // Opens a raw socket for 0x1738 on ifname inside netns and starts
  // answering. Throws std::runtime_error when the socket cannot be opened.
  RelayDataStub(const std::string& netns, const std::string& ifname, RelayDataScript script);
  ~RelayDataStub();
  RelayDataStub(const RelayDataStub&) = delete;
  RelayDataStub& operator=(const RelayDataStub&) = delete;

  std::vector<RelayDataFrame> frames() const;
  // Waits (real time) until at least n frames came; false on time-out.
  bool wait_frames(size_t n, Duration limit) const;
  std::vector<StubOutcome> sent_outcomes() const;
  void set_script(RelayDataScript s);
  // An EAP packet to the CPE, outside any exchange; false when it could not be sent.
  bool send_eap(const std::string& cpe_mac, const StubBytes& eap);
  const std::string& mac() const { return own_; }

 private:
  void run();
  bool send(const StubBytes& f);

  int fd_ = -1;
  std::string own_;
  mutable std::mutex m_;
  RelayDataResponder responder_;
  std::vector<RelayDataFrame> frames_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testkit::peers
