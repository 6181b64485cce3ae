#pragma once
// UMT tunnel of an emulated OLT: the OLT's subscriber ports and NNI port, and
// the 1904.2 Encap Channel frames (subtype 236) that carry subscribers'
// control frames to and from the controller host.
//
//   subscriber port --(push PON tags, wrap, channel = port's)--> host
//   host --(channel = port's: check and pop PON tags)--> subscriber port
//   host --(channel 0x8000: pop NNI tags)--> NNI port
//   NNI port --(server answers: push NNI tags, wrap, channel 0x8000)--> host
//   everything else: bridged untagged between subscriber ports and NNI (data path;
//   server answers too when the network side does not redirect)
//
// No VLAN devices exist on the test kernel, so every tag is put on and taken
// off here; a port reading a veth puts back the outer tag the kernel strips
// into PACKET_AUXDATA. Every frame is built and parsed by hand, never with the
// library's codecs, so the emulator cannot prove the library right by agreeing
// with itself.
//
// UmtTunnel: any thread. Host frames arrive on the emulator's receive thread,
// port frames on each port's own receive thread (or the caller's thread for a
// virtual port); delayed frames leave on the emulator's timer thread. One
// mutex guards ports, learning table, faults and records; it is never held
// while a frame is sent or handed to a virtual port's sink.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/request_log.h"

namespace testkit::emu {

// The wire numbers of the tunnel, written out independently.
namespace umt {
inline constexpr uint16_t kEthertype = 0xA8C8;
inline constexpr uint8_t kSubtypeEncap = 236;
inline constexpr size_t kHeaderLen = 9;  // subtype, length, version, channel id, channel info
inline constexpr uint16_t kLength = 6;   // counts version, channel id and channel info
inline constexpr uint16_t kVersion = 1;
inline constexpr uint16_t kNetworkBit = 0x8000;
inline constexpr uint16_t kNetworkChannel = 0x8000;
inline constexpr uint16_t kNetworkInfo = 0xFFFF;
inline constexpr uint16_t kCTag = 0x8100, kSTag = 0x88A8;
inline constexpr uint16_t kEapol = 0x888E, kPppoeDiscovery = 0x8863, kIpv4 = 0x0800, kIpv6 = 0x86DD;

struct VlanTag {
  uint16_t tpid = kCTag;
  uint16_t tci = 0;  // priority (15-13), DEI (12), VID (11-0)
  uint16_t vid() const { return tci & 0x0FFF; }
  uint8_t pcp() const { return static_cast<uint8_t>(tci >> 13); }
  bool operator==(const VlanTag&) const = default;
};
VlanTag c_tag(uint16_t vid, uint8_t pcp = 0);
VlanTag s_tag(uint16_t vid, uint8_t pcp = 0);
// "c100", "s200p5", a list joined by '.', outermost first ("s200.c100").
// Throws std::invalid_argument.
std::vector<VlanTag> parse_tags(std::string_view text);
std::string tags_text(const std::vector<VlanTag>& tags);

struct Header {
  uint8_t subtype = kSubtypeEncap;
  uint16_t length = kLength;
  uint16_t version = kVersion;
  uint16_t channel = 0;
  uint16_t info = 0;
};
Bytes header_bytes(const Header& h);
// dst, src, 0xA8C8, the header, the inner frame; padded to 60.
Bytes encap(const Mac& dst, const Mac& src, const Header& h, const Bytes& inner);

struct Decoded {
  Header header;
  Bytes inner;
};
// An untagged outer header with EtherType 0xA8C8 and subtype 236; the length
// and version fields are returned as read, not checked.
std::optional<Decoded> decode(const Bytes& frame);

// The 802.1Q / 802.1ad tags behind the MACs, outermost first.
std::vector<VlanTag> tags_of(const Bytes& frame);
// The frame with the tags put in behind the MACs, in front of any it had.
Bytes push_tags(const Bytes& frame, const std::vector<VlanTag>& tags);
// The frame without its leading tags() .size() == n tags; n beyond those present removes all.
Bytes pop_tags(const Bytes& frame, size_t n);

// What the OLT's classifier makes of a frame (tags skipped).
enum class Protocol { Eapol, Pppoe, Dhcp4, Dhcp6, Other };
const char* protocol_name(Protocol p);
// From a subscriber: EAPOL, PPPoE discovery, IPv4 UDP 68 to 67, IPv6 UDP 546 to 547.
Protocol classify_upstream(const Bytes& frame);
// From the network: IPv4 UDP 67 to 68, IPv6 UDP from 547 (to 546 or, relay
// replies, 547), PPPoE PADO, PADS and PADT.
Protocol classify_network(const Bytes& frame);
// Offset of the EtherType behind any tags; 0 when the frame is too short.
size_t type_at(const Bytes& frame);
}  // namespace umt

// What a subscriber port does with a protocol's frames (the OLT's redirect filter).
enum class Redirect { Umt, Pass, Drop };

// A frame leaving a port the tunnel does not own a socket for.
using FrameSink = std::function<void(const Bytes&)>;

struct SubPortConfig {
  std::string ifname{};  // "" = virtual: fed by subscriber_input, delivering to its sink
  std::string netns{};   // namespace of ifname ("" = the emulator's)
  uint16_t channel = 1025;
  uint16_t channel_info = umt::kNetworkInfo;  // assumption: what a real OLT writes upstream is not documented
  std::vector<umt::VlanTag> tags{};             // PON tags, outermost first
  Redirect eapol = Redirect::Umt, pppoe = Redirect::Umt, dhcp4 = Redirect::Umt, dhcp6 = Redirect::Umt;
};

struct NniPortConfig {
  std::string ifname{};  // "" = virtual: fed by nni_input, delivering to its sink
  std::string netns{};   // "" = the emulator's
  std::vector<umt::VlanTag> tags{};
};

// "IF,chan=1025,tags=c100[,info=0xffff][,ns=NS][,eapol=umt|pass|drop][,pppoe=..][,dhcp4=..][,dhcp6=..]";
// an empty IF makes a virtual port. Throws std::invalid_argument.
SubPortConfig parse_sub_port(std::string_view text);
// "IF[,tags=c300][,ns=NS]". Throws std::invalid_argument.
NniPortConfig parse_nni_port(std::string_view text);

// Faults on the Encap frames the OLT sends to the host, each counted over
// those frames from 1 (every n-th: frame numbers divisible by n; 0 = off).
struct TunnelFaults {
  unsigned drop_every = 0;
  unsigned delay_every = 0;
  common::Clock::duration delay{};
  unsigned duplicate_every = 0;
  std::optional<uint16_t> length{};   // written instead of 6
  std::optional<uint16_t> version{};  // written instead of 1
  std::optional<Mac> olt_mac{};       // source MAC instead of the OLT's
  std::optional<uint16_t> channel{};  // replaces a subscriber port's channel id
};

enum class TunnelDirection {
  Up,       // subscriber port to host
  Down,     // host to subscriber port
  ToNni,    // host (channel 0x8000) to NNI port
  FromNni,  // NNI port to host
};
enum class TunnelOutcome { Sent, Delayed, Dropped, NoHost, TagMismatch, UnknownChannel, BadHeader, NoNniPort };

struct TunnelRecord {
  TunnelDirection direction{};
  TunnelOutcome outcome{};
  uint16_t channel = 0;             // as on the wire
  std::vector<umt::VlanTag> tags{};  // of the inner frame as tunnelled
  Bytes frame{};                      // the whole Encap frame as sent or received
  int port = -1;                    // subscriber port; -1 for the NNI side
  std::chrono::steady_clock::time_point at{};
};

struct TunnelCounters {
  uint64_t up = 0, down = 0, to_nni = 0, from_nni = 0;
  uint64_t bridged_up = 0, bridged_down = 0;
  uint64_t filtered = 0;  // redirect Drop, or data-path frames with the data path off
  uint64_t rejected = 0;  // host frames not delivered (mismatch, unknown channel, bad header)
  uint64_t fault_drops = 0;  // and frames for a host not known yet
};

struct TunnelConfig {
  std::optional<Mac> host{};  // where Encap frames go; none: the source of the last Encap frame from the host
  bool data_path = true;
  size_t keep_records = 10000;
  // false: server answers from the NNI port take the data path like any
  // other frame, for subscribers that reach a server with no relay between.
  bool network_redirect = true;
};

class UmtTunnel : public Personality {
 public:
  // Owned by the device, which the emulator frees after stopping.
  static UmtTunnel& attach(Device& olt, TunnelConfig c = {});
  UmtTunnel(Device& olt, TunnelConfig c);
  ~UmtTunnel() override;

  // A port with an interface opens its socket and receive thread at once
  // (throws std::runtime_error when it cannot); ports are never removed.
  // Returns the port's index.
  size_t add_sub_port(SubPortConfig c, FrameSink virtual_sink = {});
  // One NNI port; a second call throws std::logic_error.
  void set_nni_port(NniPortConfig c, FrameSink virtual_sink = {});
  // Stops the ports' receive threads; called by the destructor.
  void stop();

  // Frames arriving on a virtual port, handled on the calling thread.
  void subscriber_input(size_t port, const Bytes& frame);
  void nni_input(const Bytes& frame);

  void set_faults(const TunnelFaults& f);
  void set_data_path(bool on);
  void set_host(const Mac& host);

  std::vector<TunnelRecord> records() const;
  size_t record_count() const;  // kept or not
  void clear_records();
  // Waits (real time, bounded) for a kept record numbered `from` or later
  // for which pred holds; its number or -1.
  int wait_record(const std::function<bool(const TunnelRecord&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(5), size_t from = 0) const;
  TunnelCounters counters() const;

  bool on_frame(Device& dev, const Frame& f) override;

 private:
  struct Port;
  void from_subscriber(size_t port, const Bytes& frame);
  void from_nni(const Bytes& frame);
  void from_host(const Frame& f);
  void to_host(TunnelDirection dir, int port, umt::Header h, const Bytes& inner);
  void record(TunnelRecord r);
  std::unique_ptr<Port> open_port(const std::string& ifname, const std::string& netns, FrameSink sink,
                                  std::function<void(const Bytes&)> on_rx);

  Device& olt_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  TunnelConfig c_;
  TunnelFaults faults_;
  uint64_t host_frames_ = 0;  // Encap frames towards the host, for the every-n-th faults
  std::vector<SubPortConfig> sub_cfg_;
  std::vector<std::unique_ptr<Port>> subs_;
  std::map<uint16_t, size_t> by_channel_;
  std::map<Mac, size_t> learned_;  // data-path source MACs by subscriber port
  std::optional<NniPortConfig> nni_cfg_;
  std::unique_ptr<Port> nni_;
  RequestLog<TunnelRecord> records_;
  TunnelCounters counters_;
};

}  // namespace testkit::emu
