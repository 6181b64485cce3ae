#pragma once
// Operational data, interface manager and inventory of the
// simulator: only their init and bind calls, which succeed or fail on
// demand (Faults) and record what was registered. Any thread.

#include <chrono>
#include <functional>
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

class SimInterfaceManager final : public dravel::platform::InterfaceManager {
 public:
  explicit SimInterfaceManager(Faults& faults) : faults_(faults) {}
  Made<dravel::platform::IfEventConn> event_conn_create(dravel::platform::EventManager& evm, int kind,
                                                        std::function<int()> open_fn) override;
  Made<dravel::platform::IfCtrlClient> ctrl_bind(int kind) override;
  std::vector<std::uint32_t> attributes() const;  // registered so far

 private:
  Faults& faults_;
  mutable std::mutex m_;
  std::vector<std::uint32_t> attributes_;
  friend class SimIfCtrlClient;
};

class SimInventory final : public dravel::platform::Inventory {
 public:
  explicit SimInventory(Faults& faults) : faults_(faults) {}
  Made<dravel::platform::InvHandle> inv_handle_create(dravel::platform::EventManager& levm) override;

 private:
  Faults& faults_;
};

}  // namespace router_sim
