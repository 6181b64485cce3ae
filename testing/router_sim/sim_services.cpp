#include "testing/router_sim/sim_services.h"

namespace router_sim {

using dravel::platform::kOk;

class SimOpdataConn final : public dravel::platform::OpdataConn {
 public:
  SimOpdataConn(SimOpdata& o) : o_(o) {
    std::lock_guard g(o_.m_);
    ++*o_.binds_;
  }
  ~SimOpdataConn() override {
    std::lock_guard g(o_.m_);
    --*o_.binds_;
  }
  Status coid(int& out) override {
    if (Status s = o_.faults_.check("cfgdb_conn_to_coid"); s != kOk) return s;
    out = 7;
    return kOk;
  }

 private:
  SimOpdata& o_;
};

namespace {

class SimOpdataFns final : public dravel::platform::OpdataFns {
 public:
  std::vector<std::string> elements;
  dravel::platform::OpdataFunctions fns;
};

}  // namespace

Made<dravel::platform::OpdataConn> SimOpdata::bind(const std::string& path) {
  if (Status s = faults_.check("opdata_cfgdb_bind"); s != kOk) return {nullptr, s};
  if (path.empty()) return {nullptr, dravel::platform::kInvalidArgument};
  return {std::make_unique<SimOpdataConn>(*this), kOk};
}

Made<dravel::platform::OpdataFns> SimOpdata::edm_fns_init(const std::vector<std::string>& elements,
                                                          dravel::platform::OpdataFunctions fns) {
  if (Status s = faults_.check("cfgdb_edm_fns_init"); s != kOk) return {nullptr, s};
  auto f = std::make_unique<SimOpdataFns>();
  f->elements = elements;
  f->fns = std::move(fns);
  return {std::move(f), kOk};
}

Status SimOpdata::register_edm2(dravel::platform::OpdataConn&, dravel::platform::OpdataFns&,
                                dravel::platform::EventManager& evm) {
  if (Status s = faults_.check("cfgdb_register_edm2"); s != kOk) return s;
  if (!core_of(evm)) return dravel::platform::kInvalidArgument;
  std::lock_guard g(m_);
  registered_ = true;
  return kOk;
}

Status SimOpdata::record_register(const std::string& name, const std::string& format, const std::string& show_library) {
  if (Status s = faults_.check("bag_register:" + name); s != kOk) return s;
  if (Status s = faults_.check("bag_register"); s != kOk) return s;
  std::lock_guard g(m_);
  records_.push_back({name, format, show_library});
  return kOk;
}

std::vector<SimOpdata::Record> SimOpdata::records() const {
  std::lock_guard g(m_);
  return records_;
}

bool SimOpdata::registered() const {
  std::lock_guard g(m_);
  return registered_;
}

int SimOpdata::binds_alive() const {
  std::lock_guard g(m_);
  return *binds_;
}

namespace {

class SimPktioConn final : public dravel::platform::PktioConn {
 public:
  SimPktioConn(std::uint8_t p, Faults& faults) : protocol_(p), faults_(faults) {}
  std::uint8_t protocol() const override { return protocol_; }
  Status resync_start() override { return faults_.check("pktio_resync_start"); }
  Status resync_end() override { return faults_.check("pktio_resync_end"); }

 private:
  std::uint8_t protocol_;
  Faults& faults_;
};

}  // namespace

Made<dravel::platform::PktioConn> SimPktio::pktio_init(std::uint8_t protocol, dravel::platform::PktioRecvFn recv,
                                                       dravel::platform::PktioResyncFn resync,
                                                       dravel::platform::EventManager& evm) {
  if (Status s = faults_.check("pktio_init"); s != kOk) return {nullptr, s};
  if (!recv || !resync || !core_of(evm)) return {nullptr, dravel::platform::kInvalidArgument};
  std::lock_guard g(m_);
  protocols_.push_back(protocol);
  return {std::make_unique<SimPktioConn>(protocol, faults_), kOk};
}

std::vector<int> SimPktio::protocols() const {
  std::lock_guard g(m_);
  return protocols_;
}

namespace {

class SimIfEventConn final : public dravel::platform::IfEventConn {
 public:
  SimIfEventConn(std::shared_ptr<EvmCore> core, std::function<int()> open_fn, Faults& faults)
      : core_(std::move(core)), open_fn_(std::move(open_fn)), faults_(faults) {}
  Status notify(std::uint32_t, std::function<void(std::uint32_t)>) override {
    return faults_.check("event_conn_notify");
  }
  Status open() override {
    if (Status s = faults_.check("event_conn_open"); s != kOk) return s;
    // The open function runs on the connection's manager, as the service's
    // open completion would.
    return core_->post([fn = open_fn_] { fn(); }) ? kOk : dravel::platform::kNotConnected;
  }

 private:
  std::shared_ptr<EvmCore> core_;  // the connection may outlive dravel's handle
  std::function<int()> open_fn_;
  Faults& faults_;
};

}  // namespace

class SimIfCtrlClient final : public dravel::platform::IfCtrlClient {
 public:
  SimIfCtrlClient(SimInterfaceManager& m) : m_(m) {}
  Status connid(int& out) override {
    if (Status s = m_.faults_.check("conn_ctx_to_connid"); s != kOk) return s;
    out = 3;
    return kOk;
  }
  Status register_notify_handler(const std::string&, int, std::function<void(const dravel::platform::IfMessage&)> h) override {
    if (Status s = m_.faults_.check("ifmgr_register_notify_handler"); s != kOk) return s;
    return h ? kOk : dravel::platform::kInvalidArgument;
  }
  Status attr_register(std::uint32_t attribute, std::vector<Status>& status) override {
    if (Status s = m_.faults_.check("ifcfg_attr_register"); s != kOk) return s;
    status.assign(1, kOk);
    std::lock_guard g(m_.m_);
    m_.attributes_.push_back(attribute);
    return kOk;
  }

 private:
  SimInterfaceManager& m_;
};

Made<dravel::platform::IfEventConn> SimInterfaceManager::event_conn_create(dravel::platform::EventManager& evm, int,
                                                                           std::function<int()> open_fn) {
  if (Status s = faults_.check("event_conn_create"); s != kOk) return {nullptr, s};
  auto core = core_of(evm);
  if (!core || !open_fn) return {nullptr, dravel::platform::kInvalidArgument};
  return {std::make_unique<SimIfEventConn>(std::move(core), std::move(open_fn), faults_), kOk};
}

Made<dravel::platform::IfCtrlClient> SimInterfaceManager::ctrl_bind(int) {
  if (Status s = faults_.check("ifmgr_ctrl_bind"); s != kOk) return {nullptr, s};
  return {std::make_unique<SimIfCtrlClient>(*this), kOk};
}

std::vector<std::uint32_t> SimInterfaceManager::attributes() const {
  std::lock_guard g(m_);
  return attributes_;
}

namespace {

class SimInvHandle final : public dravel::platform::InvHandle {
 public:
  SimInvHandle(std::shared_ptr<EvmCore> core, Faults& faults) : core_(std::move(core)), faults_(faults) {}
  void set_callbacks(dravel::platform::InvCallbacks cbs) override { cbs_ = std::move(cbs); }
  Status connect() override {
    if (Status s = faults_.check("inv_connect"); s != kOk) return s;
    // The connect callback follows on the handle's light manager.
    if (cbs_.connected) core_->post(cbs_.connected);
    return kOk;
  }

 private:
  std::shared_ptr<EvmCore> core_;  // the light manager may be dropped first
  Faults& faults_;
  dravel::platform::InvCallbacks cbs_;
};

}  // namespace

Made<dravel::platform::InvHandle> SimInventory::inv_handle_create(dravel::platform::EventManager& levm) {
  if (Status s = faults_.check("inv_handle_create"); s != kOk) return {nullptr, s};
  auto core = core_of(levm);
  if (!core) return {nullptr, dravel::platform::kInvalidArgument};
  return {std::make_unique<SimInvHandle>(std::move(core), faults_), kOk};
}

}  // namespace router_sim
