#pragma once
// The OMCI transport of one OLT: destination and source MAC, the shared send
// socket, and the sniffer that files the OLT's OMCI frames per ONU serial:
// the shared "OMCI Global" thread, or a receive thread of its own when the
// shared one is not used for that OLT.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/oam_sniffer.h"
#include "wuro/lib/omci/omci_message.h"
#include "wuro/lib/omci/omci_transport.h"
#include "wuro/lib/sniffers.h"

namespace wuro::omci {

// The per-OLT OMCI receive thread. Its kernel filter keeps only this OLT's
// OMCI frames to the interface and never the software-download responses.
// Public operations: any thread.
class Omci_Sniffer_Thread final : public OAM_Sniffer_Thread, public OmciSniffer {
 public:
  // olt_mac: lower-case colon-separated text (frames are filed under their
  // source in that form). The run time-out is only logged.
  Omci_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt, std::string olt_mac, uint16_t etype = OMCI_ETHERTYPE,
                      int verbose = 0, common::Clock::duration run_timeout = std::chrono::hours(10),
                      common::Clock* clock = nullptr);
  ~Omci_Sniffer_Thread() override { stop(); }

  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                           const std::string& osn, const std::string& olt_addr,
                                           std::optional<uint16_t> trans_id) override;
  std::optional<Bytes> chk_for_frames(const std::string& osn, const std::string& olt_addr,
                                      common::Clock::duration timeout = std::chrono::seconds(3),
                                      std::optional<uint16_t> trans_id = std::nullopt);
  std::vector<Bytes> get_omci_events(const std::string& osn, const std::string& olt_addr) override;
  void addCallback(const std::string& osn, FrameRxCb cb, const std::string& olt_addr) override;
  void removeCallback(const std::string& osn, const std::string& olt_addr) override;
  // When set, overrides the frames_expected argument of every fetch.
  void set_frames_expected(std::optional<bool> v);

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;
  const std::string& olt_mac() const { return olt_mac_; }

 protected:
  void dispatch(Bytes frame) override;
  size_t receive_size() const override { return 128; }

 private:
  // The store of the OLT the thread serves; null for any other address.
  OltOmciQueue* queue_for(const std::string& olt_addr);

  const std::string olt_mac_;
  std::array<uint8_t, 6> olt_bytes_{};
  bool olt_valid_ = false;
  OltOmciQueue queue_;
  std::mutex m_;
  std::optional<bool> frames_expected_;
};

// Any thread. finish() is meant for the OLT object that owns the transport.
class Wuro_Omci_Messages final : public OmciTransport {
 public:
  struct Params {
    // The management interface (shared: one value serves every user).
    std::shared_ptr<const MgmtInterface> mgmt;
    std::string olt_mac;  // any MAC form; kept colon-separated
    uint16_t etype = OMCI_ETHERTYPE;
    int verbose = 0;
    common::Clock::duration run_timeout = std::chrono::hours(4);
    // Shared: the "OMCI Global" thread of the interface, or null for a
    // receive thread of this transport's own.
    std::shared_ptr<Global_Omci_Sniffer_Thread> shared_sniffer;
    // Shared with the OLT's other traffic; null: nothing can be sent.
    std::shared_ptr<TransmitSocket> socket;
    common::Clock* clock = nullptr;
  };
  explicit Wuro_Omci_Messages(Params p);
  ~Wuro_Omci_Messages() override;
  Wuro_Omci_Messages(const Wuro_Omci_Messages&) = delete;
  Wuro_Omci_Messages& operator=(const Wuro_Omci_Messages&) = delete;

  std::string dst() const override { return dst_; }
  std::string src() const override { return src_; }
  OmciSocket* socket() override;
  OmciSniffer* sniffer() override;

  // Stops a local sniffer (bounded by its receive time-out) and drops both
  // sniffer references; is_valid() is false afterwards.
  void finish();
  bool is_valid() const;
  bool has_local_sniffer() const;
  const std::string& interface() const { return interface_; }
  int verbose() const { return verbose_; }
  uint16_t etype() const { return etype_; }

 private:
  std::string interface_;
  std::string da_;
  std::string dst_;
  std::string src_;
  uint16_t etype_;
  int verbose_;
  std::unique_ptr<TransmitOmciSocket> socket_;
  mutable std::mutex m_;
  std::unique_ptr<Omci_Sniffer_Thread> local_sniffer_;
  std::unique_ptr<GlobalOmciSniffer> shared_;
  OmciSniffer* sniffer_ = nullptr;
};

}  // namespace wuro::omci
