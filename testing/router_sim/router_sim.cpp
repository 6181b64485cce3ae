/*
 * Builds the simulated router: a directory tree with the files dravel expects, and the services it
 * calls, which share one Faults object so that a test can make a chosen call fail. The event
 * system asks for a fault before it creates a manager or a thread, and keeps a weak reference to
 * each manager's core so that a test can find it by name while it lives. Without a given directory
 * the simulator works in a temporary one that it owns.
 */
#include "testing/router_sim/router_sim.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testing/support/common/logging_testing.h"

#ifndef ROUTER_SIM_IMAGE
#error "the build names the image tarball in ROUTER_SIM_IMAGE"
#endif

namespace router_sim {

namespace fs = std::filesystem;
using dravel::platform::kOk;

std::string built_image_path() { return ROUTER_SIM_IMAGE; }

struct OwnedDir {
  common::logging::TempDir dir;
};

class RouterSim::Events final : public dravel::platform::EventSystem {
 public:
  Events(common::Clock& clock, Faults& faults) : clock_(clock), faults_(faults) {}

  Made<dravel::platform::EventManager> event_manager_create(const std::string& name, std::uint32_t flags) override {
    // The check with the name comes first, so a test can fail a single manager, such as
    // event_manager_create:/run/evloop/dravel/main, or use the plain key for every name.
    if (Status s = faults_.check("event_manager_create:" + name); s != kOk) return {nullptr, s};
    if (Status s = faults_.check("event_manager_create"); s != kOk) return {nullptr, s};
    return make(name, flags);
  }
  Made<dravel::platform::EventManager> light_event_manager_create(const std::string& name) override {
    if (Status s = faults_.check("light_event_manager_create"); s != kOk) return {nullptr, s};
    return make(name, 0);
  }
  common::Clock& clock() override { return clock_; }
  Status thread_create(std::string name, std::function<void(std::stop_token)> body,
                       common::OwnedThread& out) override {
    // On a fault the body never runs and out is left untouched. name is moved only after both
    // checks have used it.
    if (Status s = faults_.check("osag_pthread_create:" + name); s != kOk) return s;
    if (Status s = faults_.check("osag_pthread_create"); s != kOk) return s;
    return EventSystem::thread_create(std::move(name), std::move(body), out);
  }

  // Gives null both for a name that was never created and for a manager whose core is gone.
  std::shared_ptr<EvmCore> find(const std::string& name) const {
    std::lock_guard g(m_);
    auto it = made_.find(name);
    return it == made_.end() ? nullptr : it->second.lock();
  }

 private:
  Made<dravel::platform::EventManager> make(const std::string& name, std::uint32_t flags) {
    auto core = std::make_shared<EvmCore>(name, flags, clock_, faults_);
    std::lock_guard g(m_);
    // Must come before core is moved into the manager below. A second manager of the same name
    // replaces the first in this map, so find returns the newest.
    made_[name] = core;
    return {std::make_unique<SimEventManager>(std::move(core), faults_), kOk};
  }

  common::Clock& clock_;
  Faults& faults_;
  mutable std::mutex m_;
  std::map<std::string, std::weak_ptr<EvmCore>> made_;
};

namespace {

// Sets owned only when dir is empty; a directory chosen by the caller is created if needed but not
// owned here.
std::string make_dir(std::unique_ptr<OwnedDir>& owned, std::string dir) {
  if (dir.empty()) {
    owned = std::make_unique<OwnedDir>();
    dir = owned->dir.path();
  }
  fs::create_directories(dir);
  return dir;
}

}  // namespace

RouterSim::RouterSim(common::Clock& clock, std::string dir)
    : clock_(clock),
      dir_(make_dir(owned_dir_, std::move(dir))),
      events_(std::make_unique<Events>(clock, faults_)),
      trace_(dir_, faults_),
      process_(values_, values_m_, faults_),
      data_(dir_ + "/root", values_, values_m_, faults_),
      container_(std::make_unique<ContainerStandIn>(dir_ + "/container",
                                                    [this](std::string_view p) { return data_.local_path(p); })),
      apphost_(*container_, faults_),
      install_(faults_),
      cfgdb_(faults_),
      opdata_(faults_),
      pktio_(faults_),
      ifmgr_(faults_),
      inventory_(faults_) {
  // What a router has before dravel starts: its /tmp, the configuration
  // database's library and the image in the application manager's folder.
  fs::create_directories(path("/tmp"));
  fs::create_directories(path("/data/disk1"));
  fs::create_directories(path("/usr/lib/router"));
  std::ofstream(path(kCfgdbLibraryRouterPath)) << "stand-in\n";
  fs::create_directories(fs::path(path(kImageRouterPath)).parent_path());
  std::error_code ec;
  // Overwrites, so a directory that already holds an image can be used again. A failed copy ends
  // construction with the reason.
  fs::copy_file(built_image_path(), path(kImageRouterPath), fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("router_sim: cannot place the image: " + ec.message());
}

// deactivate returns non-zero when nothing runs, which is normal here, so its result is dropped.
RouterSim::~RouterSim() {
  // The container goes before the directory that holds its image.
  container_->deactivate();
}

std::shared_ptr<EvmCore> RouterSim::event_manager(const std::string& name) const { return events_->find(name); }

}  // namespace router_sim

namespace router_sim {

dravel::platform::EventSystem& RouterSim::events() { return *events_; }

}  // namespace router_sim
