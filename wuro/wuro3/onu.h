#pragma once
// What every ONU object shares (GPON ONUs over OMCI, DPoE ONUs over OAM):
// its OLT, its links, its port objects, a bounded event table, and the
// operation set the controller calls without knowing the ONU type.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuro/lib/orvik_lock.h"
#include "wuro/wuro3/device.h"
#include "wuro/wuro3/olt_onu.h"

namespace wuro {

class Link;
class Olt;
class Onu;
namespace dpoe {
class Wuro_Dpoe_Messages;
}

inline constexpr std::size_t DEFAULT_ONU_EVENT_TABLE_SIZE = 32;
// The default of setEventTableMaxSize, which is not the table's start size.
inline constexpr std::size_t ONU_EVENT_TABLE_RESIZE_DEFAULT = 256;

// A UNI port of an ONU; the ONU types derive their own. Owner thread only.
class UniPort {
 public:
  UniPort(int number, std::weak_ptr<Onu> onu);
  virtual ~UniPort() = default;
  bool operator==(const UniPort& o) const { return number == o.number; }
  virtual void dump();
  virtual nlohmann::ordered_json getInfo();
  int getPortNumber() const { return number; }
  std::shared_ptr<Onu> getOnu() const { return onu.lock(); }

  int number = 1;
  // Weak: the ONU owns its ports.
  std::weak_ptr<Onu> onu;
  std::shared_ptr<const Options> options;
};

// The PON port of an ONU (DPoE ONUs have one). Owner thread only.
class OnuPonPort {
 public:
  OnuPonPort(int number, std::weak_ptr<Onu> onu);
  virtual ~OnuPonPort() = default;
  bool operator==(const OnuPonPort& o) const { return number == o.number; }
  virtual void dump();
  virtual nlohmann::ordered_json getInfo();
  int getPortNumber() const { return number; }
  std::shared_ptr<Onu> getOnu() const { return onu.lock(); }

  int number = 1;
  std::weak_ptr<Onu> onu;
  std::shared_ptr<const Options> options;
  std::string log_ctxt;
};

// Per-type arguments of the ONU operations. Each ONU type reads the members
// its operation takes; the defaults are those of both types where they
// agree, and the type documents where it differs.
struct OnuRegisteredArgs {
  bool state = true;
  bool flapped = false;
  bool reacquire_onu = false;
};
struct OnuResetArgs {
  bool noDelay = false;
  bool disableTraffic = true;  // GPON
};
struct OnuTrafficArgs {
  bool addDefaultRule = true;         // DPoE
  std::vector<int> uniPorts;
  std::optional<int> tcontId;         // GPON
  nlohmann::ordered_json* meChanges = nullptr;  // GPON: filled with the MEs created or changed
  std::optional<std::string> type;    // GPON allowTraffic
  std::optional<int> ctag;            // GPON allowTraffic
};
struct OnuDisableTrafficArgs {
  bool removeDefaultRule = true;  // DPoE
};
struct OnuAddDataLinkArgs {
  std::optional<int> allocId;             // GPON
  nlohmann::ordered_json queues;          // DPoE
  bool skip_discovery = true;             // DPoE
  std::optional<std::uint32_t> llid;      // DPoE
};
struct OnuFirmwareArgs {
  std::string file_name;
  nlohmann::ordered_json image;            // GPON: image entity and transfer options
  int final_ack_timeout = 60;              // DPoE, seconds as the OAM exchange holds it
};
struct OnuMibUploadArgs {
  bool useStringForKeys = false;
  nlohmann::ordered_json omci_options;  // GPON
};

// `ponMode` (Device) holds the OLT's PON mode name at construction, or
// nothing without an OLT.
// Owner thread only (the controller's per-OLT worker) except addLink,
// removeLink and getLinks, which take `lock`. Owned by shared_ptr: links
// and ports reach their ONU by weak reference.
class Onu : public Device, public OltOnu, public std::enable_shared_from_this<Onu> {
 public:
  Onu(std::string_view address, std::shared_ptr<const Options> options, const std::shared_ptr<Olt>& olt);
  ~Onu() override;

  // Equal addresses; GPON ONUs also compare their serial numbers.
  virtual bool sameOnu(const Onu& o) const { return address == o.address; }
  bool operator==(const Onu& o) const { return sameOnu(o); }

  // ---- the ONU interface ----
  virtual void cleanup();
  virtual void dump() {}
  virtual nlohmann::ordered_json getInfo() { return nlohmann::ordered_json::object(); }
  virtual void setRegistered(const OnuRegisteredArgs& args) = 0;
  virtual bool isRegistered() = 0;
  virtual bool reset(const OnuResetArgs& args) = 0;
  virtual bool adopt_device() = 0;
  virtual bool enableUserTraffic(const OnuTrafficArgs& args) = 0;
  virtual bool disableUserTraffic(const OnuDisableTrafficArgs& args) = 0;
  virtual std::string getPonMode(bool forceUpdate = false) = 0;
  virtual bool setPonMode(const std::string& mode) = 0;
  // Null for ONUs managed without a transport of their own (GPON).
  virtual std::shared_ptr<dpoe::Wuro_Dpoe_Messages> getOamTransport() = 0;
  virtual std::vector<std::shared_ptr<UniPort>> getUniPorts(bool forceUpdate = false) = 0;
  virtual bool allowTraffic(const OnuTrafficArgs& args) = 0;
  virtual std::vector<std::shared_ptr<Link>> getDataLinks() = 0;
  virtual std::shared_ptr<Link> addDataLink(const OnuAddDataLinkArgs& args) = 0;
  // DPoE: a null link removes the last secondary link.
  virtual bool removeDataLink(const std::shared_ptr<Link>& link) = 0;
  virtual std::pair<bool, int> downloadFirmware(const OnuFirmwareArgs& args) = 0;
  virtual nlohmann::ordered_json sendMibUpload(const OnuMibUploadArgs& args) = 0;
  virtual std::optional<int> getDeregistrationCount(bool clear_on_read = false) = 0;
  virtual std::optional<int> getRegistrationCount(bool clear_on_read = false) = 0;
  virtual bool setAdmissionControl(bool disallowed = false) = 0;
  virtual bool getAdmissionControl() = 0;
  virtual std::optional<std::string> getLastDeregReason() = 0;
  virtual void processEvents() = 0;

  // The link the ONU is managed over (EPON management link, GPON OMCC
  // link); the types name it.
  virtual std::shared_ptr<Link> getMgmtLink() const { return nullptr; }

  // ---- OltOnu ----
  std::optional<std::uint32_t> mgmtLinkId() const override;
  void removeFromOlt(bool update_olt) override;
  std::optional<int> getOnuId() const override { return std::nullopt; }
  bool reset(bool no_delay) override { return reset(OnuResetArgs{no_delay}); }

  // ---- base operations ----
  std::shared_ptr<OnuPonPort> getPonPort() const { return ponPort; }
  std::shared_ptr<UniPort> getUniPort(int portNum = 0) const;
  // The fields allowed out, secret ones masked.
  nlohmann::ordered_json getClassVariables() const;
  // False for a null or listed link and when `lock` cannot be had.
  virtual bool addLink(const std::shared_ptr<Link>& link);
  void removeLink(const std::shared_ptr<Link>& link);
  std::vector<std::shared_ptr<Link>> getLinks();
  std::shared_ptr<Olt> getOlt() const { return olt.lock(); }

  // ---- event table ----
  std::size_t getEventTableSize() const { return eventTable.size(); }
  std::size_t getEventTableMaxSize() const { return eventTableMaxSize; }
  // Cleared by the read.
  bool getEventTableOverflow();
  // Drops the newest entries beyond `size` (setting the overflow flag).
  void setEventTableMaxSize(std::size_t size = ONU_EVENT_TABLE_RESIZE_DEFAULT);
  nlohmann::ordered_json getEventTable(bool clear = true);
  // The oldest entry (left in place without clear); empty when none.
  nlohmann::ordered_json getEvent(bool clear = true);
  void clearEventTable() { eventTable.clear(); }

  // Weak: the OLT owns its ONUs.
  std::weak_ptr<Olt> olt;
  std::vector<std::shared_ptr<UniPort>> ports;
  std::shared_ptr<OnuPonPort> ponPort;
  std::string log_ctxt;
  std::string full_log_ctxt;

 protected:
  // One field getClassVariables may give out; a secret one is masked.
  struct ClassVariable {
    std::string name;
    nlohmann::ordered_json value;
    bool secret = false;
  };
  // The allow-list: the ONU types append theirs to the base's.
  virtual std::vector<ClassVariable> classVariables() const;

  // For the types' processEvents: appends an entry while there is room,
  // else counts it as dropped. The index advances either way.
  bool appendEvent(int type, std::string text, nlohmann::ordered_json detail);

  // Guards `links` (Device::links). Not reentrant.
  mutable OrvikLock lock;
  std::vector<nlohmann::ordered_json> eventTable;
  std::size_t eventTableMaxSize = DEFAULT_ONU_EVENT_TABLE_SIZE;
  std::int64_t eventIndex = 1;
  bool eventOverflow = false;

 private:
  common::Clock& clock() const;
  common::Clock* clock_ = nullptr;
};

}  // namespace wuro
