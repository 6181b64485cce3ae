/*
 * Brings the relay up, runs it and takes it down again. start() builds the parts in dependency
 * order (logging, controller id, database, change listener, statistics, receive thread, log
 * polling, forwarding table and relays) and then stays in the dispatch loop on the calling thread.
 * Received packets reach that loop through queue_, and the dispatcher hands them to the relays
 * that are switched on. request_shutdown() sets shutdown_, which the waits and loops here check,
 * and wakes whoever is waiting; close() then stops the parts in a fixed order. Startup failures
 * leave start() as BridgeStartError, while a shutdown during startup makes it return normally.
 */
#include "zendrik/umt_bridge.h"

#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <openssl/crypto.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "common/command.h"
#include "common/daemon_logging.h"
#include "zendrik/db/umt_mongo.h"
#include "zendrik/dispatch.h"
#include "zendrik/net/net_log.h"
#include "zendrik/net/receive_queue.h"
#include "zendrik/net/umt_rx_thread.h"
#include "zendrik/parser/packet.h"
#include "zendrik/startup.h"
#include "zendrik/stats/stats_thread.h"
#include "zendrik/umtio/dhcpv4_sidecar.h"
#include "zendrik/umtio/dhcpv6_sidecar.h"
#include "zendrik/umtio/pppoe_sidecar.h"
#include "zendrik/umtio/eapol_sidecar.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/fdb_cleanup.h"
#include "zendrik/umtio/fdb_mongo_store.h"
#include "zendrik/util/log_poll_thread.h"
#include "zendrik/util/zendrik_logging.h"

namespace zendrik {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kBridge = "UmtBridge: ";
// Bounds the wait for the change stream at start; an unreachable database
// ends the first attempt sooner.
constexpr auto kListenerOpenWait = std::chrono::seconds(10);

// Used before logging exists. The flush matters when stdout is a pipe or a file, where the line
// would otherwise sit in the buffer.
void print_line(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Reads a switch from the CNTL section. Anything but a JSON boolean true gives false, so the text
// "true" or the number 1 leaves an engine off.
bool flag_of(const json& init, const char* key) {
  auto c = init.find("CNTL");
  if (c == init.end() || !c->is_object()) return false;
  auto it = c->find(key);
  return it != c->end() && it->is_boolean() && it->get<bool>();
}

// A missing key, a value that is not a string and an empty string all give the same empty result.
std::string text_of(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into doc, or to a shared empty object if the key is missing or holds no
// object. Don't pass a temporary document and keep the result.
const json& section(const json& doc, const char* key) {
  static const json kEmpty = json::object();
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? *it : kEmpty;
}

// Formats a command for the log: link, set becomes ['link', 'set']. Quotes inside an element are
// not escaped.
std::string joined(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += "'" + v[i] + "'";
  }
  return out + "]";
}

// The libraries the program is built on, name==version, sorted.
std::string package_line() {
  std::vector<std::string> pkgs;
  // FMT_VERSION packs three numbers into one: 10203 would split into 10203 / 10000 = 1, 102 % 100
  // = 2 and 10203 % 100 = 3, giving 1.2.3.
  pkgs.push_back(fmt::format("fmt=={}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100));
  pkgs.push_back(fmt::format("libbson=={}", bson_get_version()));
  pkgs.push_back(fmt::format("libmongoc=={}", mongoc_get_version()));
  std::string pcap = pcap_lib_version();  // "libpcap version 1.10.3 (...)"
  std::istringstream words(pcap);
  std::string w, version;
  while (words >> w)
    if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0]))) {
      // The first word that starts with a digit is the version; in the sample text above,
      // "libpcap" and "version" are passed over and 1.10.3 is taken. Without such a word the
      // version stays empty.
      version = w;
      break;
    }
  pkgs.push_back(fmt::format("libpcap=={}", version));
  pkgs.push_back(fmt::format("nlohmann_json=={}.{}.{}", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                             NLOHMANN_JSON_VERSION_PATCH));
  std::string ssl = OpenSSL_version(OPENSSL_VERSION);  // "OpenSSL 3.0.11 19 Sep 2023"
  std::istringstream sw(ssl);
  std::string name, v;
  sw >> name >> v;
  pkgs.push_back(fmt::format("openssl=={}", v));
  std::sort(pkgs.begin(), pkgs.end());
  std::string out = "Installed packages:";
  for (const auto& p : pkgs) out += " " + p;
  return out;
}

}  // namespace

// Returns an absolute path, from PATH first and then from the usual system directories, or an
// empty string if neither has an executable ip. run_veth_commands reports the empty string as an
// error.
std::string find_ip_program() {
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    size_t from = 0;
    // The end is included so that from can step past it: for "/a:/b" it takes the values 0 and 3,
    // then 6, which ends the loop. An empty PATH gives one empty entry, which is skipped.
    while (from <= dirs.size()) {
      size_t to = dirs.find(':', from);
      if (to == std::string::npos) to = dirs.size();
      const std::string dir = dirs.substr(from, to - from);
      // Relative and empty entries are skipped because they depend on the current directory.
      if (!dir.empty() && dir[0] == '/') {
        const std::string p = dir + "/ip";
        if (::access(p.c_str(), X_OK) == 0) return p;
      }
      from = to + 1;
    }
  }
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Runs the commands in order and stops after the first that cannot be started, so the result may
// be shorter than cmds and its last entry tells whether that happened. A command that runs but
// exits with a non-zero status is recorded and does not stop the rest.
std::vector<VethCommandRun> run_veth_commands(const std::string& ip, const std::vector<std::vector<std::string>>& cmds,
                                              const char* what) {
  std::vector<VethCommandRun> runs;
  for (const auto& args : cmds) {
    VethCommandRun run;
    // The record and the log show plain "ip", wherever the program was found; the argv that is
    // executed carries the full path.
    run.argv = {"ip"};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), ip.empty() ? std::string("ip") : ip);
    // An empty path is a program that cannot be run: never looked up anew.
    common::CommandResult r;
    if (ip.empty() || ip[0] != '/') {
      r.error = "no ip program found";
    } else {
      common::CommandOptions o;
      o.timeout = std::chrono::seconds(10);
      r = common::run_command(argv, o);
    }
    run.started = r.started;
    run.status = r.exit_code;
    run.error = r.started ? std::string() : r.error;
    component_log(lg::Level::Debug, kBridge, "{} CMD: {}", what, joined(run.argv));
    if (r.started) component_log(lg::Level::Debug, kBridge, "{} CMD Output: {}", what, r.exit_code);
    runs.push_back(std::move(run));
    if (!r.started) break;
  }
  return runs;
}

UmtBridge::UmtBridge(json init, std::string version, common::Clock& clock)
    : init_(std::move(init)), version_(std::move(version)), clock_(clock) {
  // Reads the member, since the init parameter has been moved from by now. The path is kept apart
  // because a reread of the file replaces init_ as a whole.
  json_file_ = text_of(init_, "JSON File");
}

// close() can throw when the veth pair cannot be removed, and an exception leaving a destructor
// would end the process.
UmtBridge::~UmtBridge() {
  try {
    close();
  } catch (...) {
  }
}

// True means the wait ran out and the caller should try again; false means shutdown. The predicate
// also catches a shutdown requested before the wait began.
bool UmtBridge::retry_wait() {
  std::unique_lock lk(wait_m_);
  return !clock_.wait_for(wait_cv_, lk, kRetryWait, [&] { return shutdown_.load(); });
}

// May run on another thread while start() is blocked. It takes mutexes, so it must not be called
// from a signal handler.
void UmtBridge::request_shutdown() {
  shutdown_.store(true);
  {
    // Notifying under the lock closes the gap between a waiter's check of shutdown_ and its going
    // to sleep. The same lock guards the creation of queue_ in start().
    std::lock_guard lk(wait_m_);
    wait_cv_.notify_all();
    if (queue_) queue_->wake();
  }
  // Only a database still retrying its start is ended here; a running one
  // is closed by close() in its turn.
  std::lock_guard lk(db_m_);
  if (db_starting_ && db_) db_->close();
}

void UmtBridge::init_logging() {
  print_line("Initializing Logging");
  logging_ = std::make_unique<ZendrikLogging>();
  logging_->module_init(section(init_, "Logging"));
  component_log(lg::Level::Info, "", "Logging Initialized");
  component_log(lg::Level::Info, "", "Zendrik Version: {}", version_);
  component_log(lg::Level::Info, "", "{}", package_line());
}

// Waits first for an interface name in the configuration, then for a device id of that interface.
// False means shutdown.
bool UmtBridge::wait_for_controller_id() {
  while (!init_.contains("interface") || !init_["interface"].is_string()) {
    // If the file cannot be read, the old init_ stays. A successful read replaces all of it, so
    // the database settings and engine switches used later come from the new content.
    if (auto again = read_config(json_file_)) init_ = std::move(*again);
    if (init_.contains("interface") && init_["interface"].is_string()) break;
    component_log(lg::Level::Error, kBridge, "Interface is not configured in file: {}", json_file_);
    if (!retry_wait()) return false;
  }
  const std::string interface = init_["interface"].get<std::string>();
  const std::string ns = text_of(init_, "interface_namespace");
  while (true) {
    controller_id_ = get_device_id(interface, ns);
    if (!controller_id_.empty()) return true;
    if (!retry_wait()) return false;
  }
}

void UmtBridge::start_database() {
  component_log(lg::Level::Info, kBridge, "Starting Database");
  {
    std::lock_guard lk(db_m_);
    db_ = std::make_unique<UmtMongo>(controller_id_);
    // Tells request_shutdown() that it may close the database to break off the start below. A
    // shutdown that came earlier leaves this false, and the start is skipped.
    db_starting_ = !shutdown_.load();
  }
  // Called without db_m_, because request_shutdown() needs that lock to end a start that is still
  // retrying.
  const common::mongo::Connection* c = db_starting_ ? db_->start(init_) : nullptr;
  {
    std::lock_guard lk(db_m_);
    db_starting_ = false;
  }
  // Checked before the null test: a start broken off by shutdown is not a database failure and
  // must not throw.
  if (shutdown_.load()) return;
  if (!c) {
    component_log(lg::Level::Error, kBridge, "Database startup failed");
    throw BridgeStartError("Database startup failed");
  }
  component_log(lg::Level::Info, kBridge, "Database started");
}

bool UmtBridge::wait_for_cntl_cfg() {
  while (!shutdown_.load()) {
    if (db_->find("CNTL-CFG", controller_id_)) return true;
    component_log(lg::Level::Warning, kBridge, "Waiting on CNTL-CFG for {} to be created", controller_id_);
    if (!retry_wait()) return false;
  }
  return false;
}

// Throws BridgeStartError if the configured name is invalid or an ip command cannot be started. A
// non-zero exit, such as ip gives when the pair already exists, does not stop the startup.
void UmtBridge::create_veth_pair() {
  if (!validate_interface_name(prefix_)) {
    component_log(lg::Level::Error, kBridge, "Invalid UMT interface configured in {}. Zendrik shutting down",
                  json_file_);
    throw BridgeStartError(fmt::format("Invalid UMT interface configured in {}", json_file_));
  }
  auto runs = run_veth_commands(find_ip_program(),
                                {{"link", "add", "name", eap_interface(), "type", "veth", "peer", "name", umt_interface()},
                                 {"link", "set", eap_interface(), "up"},
                                 {"link", "set", umt_interface(), "up"}},
                                "Open Port");
  if (!runs.empty() && !runs.back().started) {
    component_log(lg::Level::Error, kBridge, "Required virtual interfaces cannot be created: {}", runs.back().error);
    throw BridgeStartError("Required virtual interfaces cannot be created: " + runs.back().error);
  }
  veth_created_ = true;
}

void UmtBridge::remove_veth_pair() {
  if (!veth_created_) return;
  // Cleared before the commands run, so a second call does nothing even if this one throws.
  veth_created_ = false;
  // Deleting one end of a veth pair removes its peer too, so a single del is enough.
  auto runs = run_veth_commands(find_ip_program(),
                                {{"link", "set", eap_interface(), "down"},
                                 {"link", "set", umt_interface(), "down"},
                                 {"link", "del", eap_interface()}},
                                "Close Port");
  if (!runs.empty() && !runs.back().started) {
    component_log(lg::Level::Error, kBridge, "Virtual interfaces cannot be closed: {}", runs.back().error);
    throw std::runtime_error("Virtual interfaces cannot be closed: " + runs.back().error);
  }
}

// Needs a started rx_ for its sockets, as well as the database, listener, statistics and log
// polling that it passes on to the relays.
void UmtBridge::create_relays() {
  FdbFlags flags{auth_, dhcpv4_, dhcpv6_, pppoe_};
  fdb_store_ = std::make_unique<UmtMongoFdbStore>(*db_);
  fdb_ = std::make_unique<FDB>(controller_id_, *fdb_store_, flags, clock_);
  // Loads the stored entries before the table's thread starts and before the relays begin to use
  // it.
  fdb_->populate_fdb();
  add_fdb_callbacks(*listener_, *fdb_);
  // The RADIUS failure settings in force now; the callback follows their changes.
  if (auto cfg = db_->find("CNTL-CFG", controller_id_)) fdb_->on_cntl_cfg(*cfg);
  // A CPE's counters go with its entry, after their last record.
  fdb_->set_entry_deleted_hook([stats = stats_.get()](const std::string& mac) { stats->remove_cpe_stats(mac); });
  // A test aid: with this variable set to FDB, the pass hook throws. Both hooks are set before
  // fdb_->start(), so they are in place from the thread's first pass.
  if (const char* t = std::getenv(kTestFaultThreadEnv); t && std::string_view(t) == "FDB")
    fdb_->set_pass_hook([] { throw std::runtime_error("test fault in the FDB thread"); });
  fdb_->start();
  if (dhcpv4_ || dhcpv6_) {
    fdb_cleanup_ = std::make_unique<FDBCleanup>(*fdb_, clock_);
    fdb_cleanup_->start();
  }
  if (auth_) {
    // Re-authentication sends on the authenticator socket from the "FDB" and listener threads.
    EapolAuthPort port;
    port.interface = umt_interface();
    // Without an authenticator socket port.send stays empty.
    if (AuthSock* auth = rx_->auth_sock()) port.send = [auth](std::span<const uint8_t> f) { return auth->send(f); };
    eapol_relay_ = std::make_unique<EapolSidecar>(*log_poll_, *db_, *fdb_, *stats_, eap_interface(), controller_id_,
                                                  std::move(port), clock_);
  }
  if (dhcpv4_) dhcpv4_relay_ = std::make_unique<Dhcpv4Sidecar>(*log_poll_, *db_, *fdb_, *stats_, controller_id_, clock_);
  if (dhcpv6_) dhcpv6_relay_ = std::make_unique<Dhcpv6Sidecar>(*log_poll_, *db_, *fdb_, *stats_, controller_id_, clock_);
  if (pppoe_) pppoe_relay_ = std::make_unique<PppoeSidecar>(*log_poll_, *db_, *fdb_, *stats_, controller_id_, clock_);
  if (!auth_)
    component_log(lg::Level::Info, kBridge,
                  "Controller auth engine enable is not configured in file: {}, defaulting to - false (disabled)",
                  json_file_);
  if (!dhcpv4_)
    component_log(lg::Level::Info, kBridge,
                  "Controller DHCPv4 engine enable is not configured in file: {}, defaulting to - false (disabled)",
                  json_file_);
  if (!dhcpv6_)
    component_log(lg::Level::Info, kBridge,
                  "Controller DHCPv6 engine enable is not configured in file: {}, defaulting to - false (disabled)",
                  json_file_);
  if (!pppoe_)
    component_log(lg::Level::Info, kBridge,
                  "Controller PPPoE engine enable is not configured in file: {}, defaulting to - false (disabled)",
                  json_file_);

  // A relay that is switched off leaves its two handlers empty. The others hold plain pointers, so
  // the relays must outlive the dispatcher's use of them, and they move from the packet, which the
  // caller must not read afterwards.
  RelayHandlers relays;
  if (EapolSidecar* e = eapol_relay_.get()) {
    relays.eapol_client = [e](Packet& p) { return e->process_client_message(std::move(p)); };
    relays.eapol_server = [e](Packet& p) { return e->process_server_message(std::move(p)); };
  }
  if (Dhcpv4Sidecar* v4 = dhcpv4_relay_.get()) {
    relays.dhcpv4_client = [v4](Packet& p) { return v4->process_client_message(std::move(p)); };
    relays.dhcpv4_server = [v4](Packet& p) { return v4->process_server_message(std::move(p)); };
  }
  if (Dhcpv6Sidecar* v6 = dhcpv6_relay_.get()) {
    relays.dhcpv6_client = [v6](Packet& p) { return v6->process_client_message(std::move(p)); };
    relays.dhcpv6_server = [v6](Packet& p) { return v6->process_server_message(std::move(p)); };
  }
  if (PppoeSidecar* pa = pppoe_relay_.get()) {
    relays.pppoe_client = [pa](Packet& p) { return pa->process_client_message(std::move(p)); };
    relays.pppoe_server = [pa](Packet& p) { return pa->process_server_message(std::move(p)); };
  }
  DispatchIo io;
  UmtSock* umt = rx_->umt_sock();
  AuthSock* auth = rx_->auth_sock();
  io.send_umt = [umt](std::span<const uint8_t> f) { return umt->send(f); };
  if (auth) io.send_auth = [auth](std::span<const uint8_t> f) { return auth->send(f); };
  io.count_drop = [stats = stats_.get()](DropProtocol p, DropSide side) {
    // Whatever is not DHCP, DHCPV6 or EAPOL counts as PPPoE, so a new DropProtocol value needs its
    // own branch here.
    const Protocol proto = p == DropProtocol::DHCP     ? Protocol::DHCP
                           : p == DropProtocol::DHCPV6 ? Protocol::DHCPV6
                           : p == DropProtocol::EAPOL  ? Protocol::EAPOL
                                                       : Protocol::PPPoE;
    // Direction none adds to the drop counter alone; the frame is not counted as received as well.
    stats->increment_cntl_stats(proto, StatsDirection::none,
                                side == DropSide::Pon ? StatsDrop::pon : StatsDrop::nni);
  };
  // Both limits are asked of rx_ at each call instead of being copied, so the dispatcher sees the
  // values rx_ holds at that moment.
  io.max_cpes_allowed = [this] { return rx_->max_cpes_allowed(); };
  io.max_cpe_time = [this] { return rx_->max_cpe_time(); };
  dispatcher_ = std::make_unique<Dispatcher>(std::move(relays), std::move(io), clock_);
}

void UmtBridge::dispatch_loop() {
  while (!shutdown_.load()) {
    // The wait is bounded, so shutdown_ is looked at again even when no packet comes. A packet
    // popped after the shutdown request is dropped.
    std::optional<Packet> p = queue_->pop(kQueueWait);
    if (!p || shutdown_.load()) continue;
    dispatcher_->dispatch(*p);
  }
}

// Blocks until shutdown. It can return or throw with some parts already running, and close() has
// to follow in either case; the destructor sees to it if the caller does not.
void UmtBridge::start() {
  init_logging();
  if (!wait_for_controller_id()) return;
  start_database();
  if (shutdown_.load() || !wait_for_cntl_cfg()) return;
  db_->update_capped_collection_sizes();
  listener_ = std::make_unique<MongoChangeListener>(*db_);
  listener_->start();
  // The documents read below are followed through the stream from then on;
  // a change between the read and the stream's opening would be lost.
  listener_->wait_first_open(kListenerOpenWait);
  stats_ = std::make_unique<StatsThread>(*db_, *listener_, controller_id_, clock_);
  stats_->start();

  // Read this late because wait_for_controller_id() may have replaced init_.
  auth_ = flag_of(init_, "Auth");
  dhcpv4_ = flag_of(init_, "DHCPv4");
  dhcpv6_ = flag_of(init_, "DHCPv6");
  pppoe_ = flag_of(init_, "PPPoE");
  if (auto c = init_.find("CNTL"); c != init_.end() && c->is_object())
    if (auto p = c->find("UMT interface"); p != c->end() && p->is_string()) prefix_ = p->get<std::string>();
  const RateLimitingParams limits = db_->get_rate_limiting_params();
  // The pair has to exist before rx_ starts, which is given one end of it as its authentication
  // interface.
  if (auth_) create_veth_pair();
  if (shutdown_.load()) return;

  {
    // Creating the queue and checking the flag under wait_m_ leaves no gap: either
    // request_shutdown() finds the queue and wakes it, or the flag is already set here.
    std::lock_guard lk(wait_m_);
    queue_ = std::make_unique<ReceiveQueue>(clock_);
    if (shutdown_.load()) queue_->wake();
  }
  UmtRxOptions ro;
  ro.interface = init_["interface"].get<std::string>();
  ro.interface_namespace = text_of(init_, "interface_namespace");
  ro.auth_interface = umt_interface();
  ro.auth = auth_;
  ro.controller_id = controller_id_;
  ro.max_cpes_allowed = limits.max_cpes_allowed;
  ro.max_cpe_time = limits.max_cpe_time;
  rx_ = std::make_unique<UmtRxThread>(db_.get(), listener_.get(), ro, *queue_, clock_);
  try {
    rx_->start();
  } catch (const SockError& e) {
    // Callers then see a socket failure as the same type as a failed database or veth pair.
    throw BridgeStartError(e.what());
  }
  // Comes after rx_->start(), so a bridge whose sockets could not be opened writes no engine
  // state.
  db_->insert_cntl_engine_state(version_, ro.interface, umt_interface());
  log_poll_ = std::make_unique<LogPollThread>(controller_id_, *db_, *logging_, clock_);
  log_poll_->start();
  create_relays();
  dispatch_loop();
}

void UmtBridge::close() {
  // A second call returns at once, even if the first one ended in an exception.
  if (closed_) return;
  closed_ = true;
  request_shutdown();
  // Reception stops first, so no new packets arrive while the rest goes down. Parts that start()
  // never reached are null and are skipped. Objects are stopped but not destroyed here, since
  // others still hold references to them.
  if (rx_) rx_->stop();
  if (log_poll_) log_poll_->stop();
  if (eapol_relay_) eapol_relay_->close();
  // Stopped before stats_ and fdb_, because its callbacks call into both.
  if (listener_) listener_->stop();
  if (db_) db_->close();
  if (stats_) stats_->stop();
  if (fdb_) fdb_->stop();
  if (fdb_cleanup_) fdb_cleanup_->stop();
  // Comes last because it can throw, and by then the other parts have been stopped.
  remove_veth_pair();
}

}  // namespace zendrik
