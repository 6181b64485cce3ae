#pragma once
// Operational data, interface manager and inventory of the
// simulator: only their init and bind calls, which succeed or fail on
// demand (Faults) and record what was registered. Any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dravel/platform/ifmgr.h"
#include "dravel/platform/inventory.h"
#include "dravel/platform/opdata.h"
#include "testing/router_sim/sim_events.h"
#include "testing/router_sim/sim_faults.h"

namespace router_sim {

class SimOpdata final : public dravel::platform::Opdata {
 public:
  explicit SimOpdata(Faults& faults) : faults_(faults) {}
  Made<dravel::platform::OpdataConn> bind(const std::string& path) override;
  Made<dravel::platform::OpdataFns> edm_fns_init(const std::vector<std::string>& elements,
                                                 dravel::platform::OpdataFunctions fns) override;
  Status register_edm2(dravel::platform::OpdataConn& conn, dravel::platform::OpdataFns& fns,
                       dravel::platform::EventManager& evm) override;
  Status record_register(const std::string& name, const std::string& format, const std::string& show_library) override;

  // Encodes as JSON: {"<record>": {"<field>": value, ...}} with the fields
  // in format order, named by the show library's descriptors.
  Status rec_encode(const std::string& name, const dravel::platform::RecValue& value,
                    std::vector<unsigned char>& out) override;

  struct Record {
    std::string name, format, show_library;
  };
  std::vector<Record> records() const;
  bool registered() const;
  int binds_alive() const;

  // Test and control side: a read of the item, run by the registered get
  // function on the manager it was registered on (real-time limit).
  struct GetResult {
    Status status = dravel::platform::kNotConnected;
    std::vector<unsigned char> buffer;
    long datatype = 0;
  };
  GetResult get(const std::string& item_name, long datatype,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  Faults& faults_;
  mutable std::mutex m_;
  std::vector<Record> records_;
  bool registered_ = false;
  std::shared_ptr<EvmCore> get_core_;  // the manager the functions run on
  std::function<Status(dravel::platform::OpdataGetRequest&)> get_fn_;
  std::shared_ptr<int> binds_ = std::make_shared<int>(0);  // guarded by m_; shared with the connections
  friend class SimOpdataConn;
};

// The interface manager: a table of interfaces (name, handle, parent) the
// test fills, and link-state records it sends to the registered handler on
// the manager of the event connection. Names are "<type>R/S/I/P[.sub]".
class SimInterfaceManager final : public dravel::platform::InterfaceManager {
 public:
  explicit SimInterfaceManager(Faults& faults) : faults_(faults) {}
  Made<dravel::platform::IfEventConn> event_conn_create(dravel::platform::EventManager& evm, int kind,
                                                        std::function<int()> open_fn) override;
  Made<dravel::platform::IfCtrlClient> ctrl_bind(int kind) override;
  Status ifname_parse(const std::string& name, dravel::platform::IfParsedName& out) override;
  void nodeid_extract_slot_fields(const std::vector<std::uint32_t>& node_fields, std::uint32_t& first,
                                  std::uint32_t& second) override;
  std::uint32_t nodeid_inst_to_spaid(std::uint32_t instance) override;
  Status get_parent(std::uint32_t ifhandle, std::uint32_t& parent) override;
  std::vector<std::uint32_t> attributes() const;  // registered so far

  // Test side.
  void add_interface(const std::string& name, std::uint32_t ifhandle, std::uint32_t parent = 0);
  // A record of the interface's link state (attribute 1: 3 up, 2 down), or
  // of its removal; false without a registered handler or a known handle.
  bool link(std::uint32_t ifhandle, bool up);
  bool remove(std::uint32_t ifhandle);
  // Any message, as it stands.
  bool send(dravel::platform::IfMessage msg);
  // The close event of the event connection; false without a notify.
  bool close_connection();

 private:
  struct Intf {
    std::string name;
    std::uint32_t parent = 0;
  };
  Faults& faults_;
  mutable std::mutex m_;
  std::vector<std::uint32_t> attributes_;
  std::map<std::uint32_t, Intf> intfs_;
  std::shared_ptr<EvmCore> core_;  // of the event connection
  std::function<void(const dravel::platform::IfMessage&)> handler_;
  std::function<void(std::uint32_t)> on_close_;
  friend class SimIfCtrlClient;
  friend class SimIfEventConn;
};

// The inventory service: a table of entries (name, product id) that
// answers every data-group query with all of them, "not connected" until
// the service is up, and the transport's endpoint.
class SimInventory final : public dravel::platform::Inventory {
 public:
  explicit SimInventory(Faults& faults) : faults_(faults) {}
  Made<dravel::platform::InvHandle> inv_handle_create(dravel::platform::EventManager& levm) override;
  Status convert_eid_to_tesl_eid(const std::vector<unsigned char>& eid,
                                 dravel::platform::InvTeslEid& out) override;

  // Test side.
  void add_entry(const std::string& name, const std::string& product_id);
  // Down: a connect waits; up: the connect callback follows (now, for a
  // handle that asked already).
  void set_service_up(bool up);
  struct Query {
    std::vector<unsigned char> eid;  // as converted
    int type, subtype;
    std::uint32_t field_value, flags;
  };
  std::vector<Query> queries() const;
  // Offers endpoints to the handle's filter callback; false without a handle.
  bool offer_endpoints(std::vector<dravel::platform::InvEndpoint> eps);
  void set_transport(dravel::platform::InvEndpoint current, bool connected);
  // The disconnect callback (the transport stays as it is); false without a handle.
  bool notify_disconnect();
  std::vector<dravel::platform::InvEndpoint> connects() const;  // connect_with_endpoint calls
  int disconnects() const;

 private:
  friend class SimInvHandle;
  Faults& faults_;
  mutable std::mutex m_;
  bool up_ = true;
  bool waiting_ = false;  // a connect came while down
  std::vector<dravel::platform::InvEntry> entries_;
  std::vector<Query> queries_;
  std::shared_ptr<EvmCore> core_;
  dravel::platform::InvCallbacks cbs_;
  dravel::platform::InvEndpoint current_;
  bool transport_connected_ = false;
  std::vector<dravel::platform::InvEndpoint> connects_;
  int disconnects_ = 0;
  int message_id_ = 0;
};

}  // namespace router_sim
