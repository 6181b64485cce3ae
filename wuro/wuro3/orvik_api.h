#pragma once
// The library entry object: the one object through which an application
// uses the device library. It owns the management interface, the shared
// receive threads, the list of managed OLTs, the library's log destinations
// and the background threads (Solicit listener and OLT log pump from
// construction on; key-exchange listener and dying-gasp watcher from the
// first 10G-EPON OLT on), and runs the UMT discovery queries.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/interfaces.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_events.h"
#include "wuro/wuro3/options.h"

namespace wuro {

class Coroner;
class GlobalSniffers;
class OltLogger;
class OrvikApi;
class SolicitListener;

// A background thread the API starts with the first 10G-EPON OLT and stops
// at clean-up (the encryption-key exchange listener). Owner thread only.
class ApiBackgroundThread {
 public:
  virtual ~ApiBackgroundThread() = default;
  virtual void start() = 0;
  // Ask the thread to end; never blocks.
  virtual void finish() = 0;
  // finish and join.
  virtual void stop() = 0;
};

// A device argument that must not be null was null.
class InvalidDeviceArgument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Logger ("WURO", "OLT") to destination ("Console", "File", "Syslog") to level.
nlohmann::ordered_json OrvikApiDefaultLogDestinations();

// The network id of UMT Solicits and Hellos until the application sets one.
inline constexpr std::string_view DEFAULT_UMT_NETWORK_ID = "wuro-pon";
inline constexpr std::size_t MAX_UMT_NETWORK_ID_LENGTH = 16;

// Where the API reaches the process and the machine; null members take the
// defaults named beside them. Immutable after construction.
struct OrvikApiServices {
  common::Clock* clock = nullptr;  // null: common::default_clock()
  // Ends the process when the management interface is missing; null:
  // std::exit. When it returns, construction stops there and the object
  // stays inert.
  std::function<void(int status)> exit;
  // Null: a MgmtInterface on the name.
  std::function<std::shared_ptr<const MgmtInterface>(const std::string& name)> open_interface;
  // Null: isIfStateUp.
  std::function<bool(const std::string& name)> interface_up;
  // Handed to every Olt the API builds.
  OltServices olt_services;
  // Null: the library's KeyExchangeListener.
  std::function<std::unique_ptr<ApiBackgroundThread>(OrvikApi& api, std::shared_ptr<const MgmtInterface>)>
      make_key_listener;
};

// Construction, OLT addition, clean-up and the log settings: the
// application's thread that owns the API. The OLT list and the UMT network
// id are guarded, so the background threads and any other thread may read
// them (getOlts, getOltMacAddrs, getOltByAddress, oltExists,
// getUmtNetworkId). delete_device, abandon_device and reboot_device may be
// called from any thread, also from a worker inside a pass over the very
// device, or from an OLT log callback: a removed OLT is cleaned up at once
// but freed only by the owner thread (the next addition or clean-up), so a
// caller that still holds a reference to it never sees it destroyed.
class OrvikApi {
 public:
  // Exit status when the management interface does not exist.
  static constexpr int kExitNoInterface = 1;

  // A null options gives a default Options.
  explicit OrvikApi(std::shared_ptr<const Options> options = nullptr, OrvikApiServices services = {});
  ~OrvikApi();
  OrvikApi(const OrvikApi&) = delete;
  OrvikApi& operator=(const OrvikApi&) = delete;

  // Stops and joins the background threads, then the shared receive
  // threads. Also run by the destructor; a second call does nothing.
  void cleanup();

  static std::string getVersion();
  std::shared_ptr<const Options> get_options() const;
  std::string getInterfaceAddress() const { return interface_addr; }
  std::shared_ptr<const MgmtInterface> getMgmtInterface() const { return mgmt_interface; }
  std::shared_ptr<GlobalSniffers> getGlobalSniffers() const { return globalSniffers; }

  // Adds (adopts) an OLT; the managed one when it is already listed; null
  // for an invalid address or a failed adoption. Throws OltConnectionError
  // when no PAXU transport can be built. Addresses are compared in lower
  // case.
  std::shared_ptr<wuro::Olt> Olt(const std::string& address, std::shared_ptr<const Options> options = nullptr,
                                 std::optional<std::vector<unsigned>> paxu_version = std::nullopt,
                                 bool skip_umt_discovery = false, bool takeover_olt = false);
  std::shared_ptr<wuro::Olt> getOltByAddress(const std::string& address) const;
  bool oltExists(const std::string& address) const;
  std::vector<std::shared_ptr<wuro::Olt>> getOlts() const;
  std::vector<std::string> getOltMacAddrs() const;

  // Throws InvalidDeviceArgument for a null device.
  void delete_device(const std::shared_ptr<Device>& device, bool update = true);
  void abandon_device(const std::shared_ptr<Device>& device, bool update = true) { delete_device(device, update); }
  // An OLT: reset, then refreshed again. An ONU: reset, then removed from
  // its OLT. Throws InvalidDeviceArgument for a null device.
  bool reboot_device(const std::shared_ptr<Device>& device, bool noDelay = false);
  // Device::disable / Device::enable of an OLT; false (ERROR) for any other
  // device. Throw InvalidDeviceArgument for a null device.
  static bool disable_device(const std::shared_ptr<Device>& device);
  static bool reenable_device(const std::shared_ptr<Device>& device);

  // ONU look-ups over the managed OLTs' ONU objects (OltOnu::matchesOnuId).
  // The address is not used: an ONU id names one ONU on any OLT.
  bool onuExists(const std::optional<std::string>& address, const std::optional<std::string>& onu_id) const;
  // The first ONU, OLTs in list order, that the id names; null for an empty id.
  std::shared_ptr<OltOnu> getOnuById(const std::string& onu_id) const;

  // UMT discovery. An explicit interface name uses a new interface and a
  // transmit socket of its own; else the API's interface and shared socket.
  // (OLT MAC, interface name, "") of OLTs unmanaged or managed by this host.
  std::vector<std::vector<std::string>> discoverOlts(const std::optional<std::string>& interface = std::nullopt,
                                                     common::Clock::duration timeout = std::chrono::seconds(30));
  // The OLTs newly added; managed OLTs that no longer answer (or are now
  // managed by another host) are marked gone and removed.
  std::vector<std::shared_ptr<wuro::Olt>> discoverAndProvisionOlts(
      std::shared_ptr<const Options> options = nullptr, const std::optional<std::string>& interface = std::nullopt,
      common::Clock::duration timeout = std::chrono::seconds(30));
  // OLT MAC to the MAC of the host managing it.
  nlohmann::ordered_json discoverOltsViaUmt(const std::optional<std::string>& interface = std::nullopt,
                                            common::Clock::duration timeout = std::chrono::seconds(3));
  // Responder MAC to its decoded discovery attributes, this host left out.
  nlohmann::ordered_json getUmtTopology(const std::optional<std::string>& interface = std::nullopt,
                                        common::Clock::duration timeout = std::chrono::seconds(3));
  // Management-entity MAC to the OLT MACs it controls.
  nlohmann::ordered_json getUmtMEs(const std::optional<std::string>& interface = std::nullopt,
                                   common::Clock::duration timeout = std::chrono::seconds(3));

  // Events of every managed OLT.
  void processEvents();
  bool enableLogEvents(bool enable, const OltLogCallback& callback = nullptr);

  std::string getUmtNetworkId() const;
  // 1..16 characters.
  bool setUmtNetworkId(const std::string& id);

  // Every "WURO" destination that is not disabled takes the level.
  bool setLogLevel(const std::string& level = "INFO");
  nlohmann::ordered_json getLogDestinations() const;
  // Merges the table into the destinations and applies both loggers'
  // merged tables; anything but a table changes nothing. Always true.
  bool setLogDestinations(const nlohmann::ordered_json& destinations);
  bool addConsoleLogTimestamp(bool add = true);
  // Call tracing for the named classes ("all": every class); null or an
  // empty list turns it off.
  static void traceCalls(const nlohmann::ordered_json& classes, bool calc_time = false);

  // Background threads, null until started and after clean-up.
  SolicitListener* solicitListener() const { return solicit_listener.get(); }
  OltLogger* oltLogger() const { return olt_logger.get(); }
  Coroner* coroner() const {
    std::lock_guard g(threads_m_);
    return coroner_.get();
  }
  ApiBackgroundThread* keyListener() const {
    std::lock_guard g(threads_m_);
    return key_listener.get();
  }

 private:
  void eponThreadCheck();
  // ONU discovery of a just-added OLT through its parts.
  void getRegisteredOnus(wuro::Olt& olt);
  // The managed OLT whose ONU list holds the ONU.
  std::shared_ptr<wuro::Olt> oltHolding(const std::shared_ptr<OltOnu>& onu) const;
  void removeOlt(const std::shared_ptr<wuro::Olt>& olt, bool update);
  // Frees the retired OLTs nobody else holds; all of them with `all`.
  void freeRetired(bool all);
  // Hellos of one Solicit; host_mac: the MAC the Solicit went out from.
  nlohmann::ordered_json umtHellos(const std::optional<std::string>& interface, common::Clock::duration timeout,
                                   std::string* host_mac = nullptr);
  common::Clock& clock() const { return services_.clock ? *services_.clock : common::default_clock(); }

  const OrvikApiServices services_;
  std::shared_ptr<const Options> options;
  nlohmann::ordered_json logDestinations;
  bool use_console_timestamp = true;
  // Shared: every device and receive thread of the interface uses one value.
  std::shared_ptr<const MgmtInterface> mgmt_interface;
  std::string interface;
  std::string interface_addr;

  mutable std::mutex list_m_;  // oltList, retired_ and umtNetworkId
  // Shared: the application holds the OLTs it was handed, and the
  // background threads hold snapshots across a pass.
  std::vector<std::shared_ptr<wuro::Olt>> oltList;
  std::string umtNetworkId{DEFAULT_UMT_NETWORK_ID};
  // Removed OLTs, cleaned up and waiting to be freed on the owner thread.
  // Shared: a worker may still hold the one it removed.
  std::vector<std::shared_ptr<wuro::Olt>> retired_;

  // key_listener and coroner_: an OLT removal on another thread runs the
  // EPON thread check.
  mutable std::mutex threads_m_;

  // Shared: the OLTs' transports and the threads below read through them.
  std::shared_ptr<GlobalSniffers> globalSniffers;
  std::unique_ptr<SolicitListener> solicit_listener;
  std::unique_ptr<OltLogger> olt_logger;
  std::unique_ptr<ApiBackgroundThread> key_listener;
  // Shared: every OLT of the API holds the one watcher.
  std::shared_ptr<Coroner> coroner_;
};

}  // namespace wuro
