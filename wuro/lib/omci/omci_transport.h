#pragma once
// What an OMCI engine needs of the OLT it talks through: the two MAC
// addresses, a socket that sends whole frames and a sniffer that hands back
// the response of one ONU by transaction id. The OLT's transport and the
// software download supply their own; tests supply fakes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wuro/lib/bytes.h"
#include "wuro/lib/oam_sniffer.h"

namespace wuro {
class Global_Omci_Sniffer_Thread;
class TransmitSocket;
}  // namespace wuro

namespace wuro::omci {

// Any thread.
class OmciSocket {
 public:
  virtual ~OmciSocket() = default;
  // Bytes sent; fewer than the frame's size is a failed send. May throw.
  virtual size_t send(ByteView frame) = 0;
};

// Any thread.
class OmciSniffer {
 public:
  virtual ~OmciSniffer() = default;
  // The whole Ethernet frame of ONU osn on OLT olt_addr with that transaction
  // id (any id when none), waiting up to timeout; nullopt on time-out.
  virtual std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                                   const std::string& osn, const std::string& olt_addr,
                                                   std::optional<uint16_t> trans_id) = 0;
  // Autonomous messages queued for the ONU, cut to the OMCI payload; cleared.
  virtual std::vector<Bytes> get_omci_events(const std::string& osn, const std::string& olt_addr) = 0;
  virtual void addCallback(const std::string& osn, FrameRxCb cb, const std::string& olt_addr) = 0;
  virtual void removeCallback(const std::string& osn, const std::string& olt_addr) = 0;
};

// Any thread; socket() and sniffer() may turn null when the transport ends.
class OmciTransport {
 public:
  virtual ~OmciTransport() = default;
  virtual std::string dst() const = 0;  // the OLT's MAC text
  virtual std::string src() const = 0;  // the management interface's MAC text
  virtual OmciSocket* socket() = 0;
  virtual OmciSniffer* sniffer() = 0;
};

// The shared transmit socket seen as an OmciSocket. Any thread.
class TransmitOmciSocket final : public OmciSocket {
 public:
  // Shared: the OLT's other traffic goes out on the same socket.
  explicit TransmitOmciSocket(std::shared_ptr<TransmitSocket> socket);
  size_t send(ByteView frame) override;

 private:
  std::shared_ptr<TransmitSocket> socket_;
};

// The shared "OMCI Global" thread seen as an OmciSniffer. Any thread.
class GlobalOmciSniffer final : public OmciSniffer {
 public:
  // Shared: the thread serves every OLT of the interface.
  explicit GlobalOmciSniffer(std::shared_ptr<Global_Omci_Sniffer_Thread> thread);
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                           const std::string& osn, const std::string& olt_addr,
                                           std::optional<uint16_t> trans_id) override;
  std::vector<Bytes> get_omci_events(const std::string& osn, const std::string& olt_addr) override;
  void addCallback(const std::string& osn, FrameRxCb cb, const std::string& olt_addr) override;
  void removeCallback(const std::string& osn, const std::string& olt_addr) override;
  Global_Omci_Sniffer_Thread& thread() { return *thread_; }

 private:
  std::shared_ptr<Global_Omci_Sniffer_Thread> thread_;
};

}  // namespace wuro::omci
