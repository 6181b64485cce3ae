// The kesta program as a process: the gate on the init file, the exit
// statuses, the database retry ended by SIGTERM, and the SIGUSR1 dump.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/atomic_file.h"
#include "common/mongo_tmongo.h"
#include "common/mongo_uri.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "testing/peers/freeradius.h"
#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/kesta/eapol_end.h"
#include "testing/support/kesta/md5_supplicants.h"
#include "testing/support/kesta/relay_end.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace peers = testkit::peers;
namespace mt = common::mongo::testing;

// Given to the program through its init file or its database and then searched for in what it
// writes, where it must not appear.
constexpr const char* kRadiusSecret = "rad-Sh4red-s3cret";

// Each test gets its own temporary directory and test server and runs the real program as a child
// process. The usual order is init() for the document, write_init() for the file, run() to start,
// then says() or exit_of() to observe. Those last two dereference proc_, so run() has to come
// first.
class KestaProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }
  // Ends a child that is still there when a failed assertion left the test early. proc_ is null
  // when no program was started.
  void TearDown() override {
    if (proc_) proc_->stop();
  }

  // An init file that reaches the test server through an operator's URI
  // with credentials, besides the password of the "MongoDB" section.
  json init(bool auth) const {
    json doc = mt::init_for(server_);
    // The 300 ms limits keep attempts against a stopped server short.
    doc["MongoDB"]["db_uri"] =
        server_.uri_for(mt::kUser, mt::kPassword, "admin", "serverSelectionTimeoutMS=300&connectTimeoutMS=300");
    doc["interface"] = "lo";
    doc["interface_namespace"] = "";
    doc["CNTL"] = {{"Auth", auth}};
    doc["RADIUS"] = {{"Shared Secret", kRadiusSecret}};
    doc["Logging"] = {{"Directory", dir_.path()}, {"FileSize", 1000000}, {"FileCount", 2}};
    return doc;
  }
  // The file name is fixed, so each call replaces the file of the one before. A test that needs
  // two contents has to finish with the first before it writes the second.
  std::string write_init(const std::string& text) {
    const std::string path = dir_.file("VeltrinInit.json");
    EXPECT_TRUE(common::write_file_atomic(path, text, 0600));
    return path;
  }
  // Replaces the process of the previous call, so a reference returned earlier is no longer valid.
  // KESTA_DUMP_DIRECTORY is read by the program's main and sends the dump to the temporary
  // directory.
  peers::PeerProcess& run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTA_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"MONGOC_DISABLE_SHM=1", "KESTA_DUMP_DIRECTORY=" + dir_.path()};
    proc_ = std::make_unique<peers::PeerProcess>(peers::SpawnOptions(argv, "", env, dir_.path()));
    return *proc_;
  }
  // Uses EXPECT because the fatal assertions can't be used in a function that returns a value. On
  // a timeout the failure is recorded with the output so far, and a default status is returned.
  peers::ExitStatus exit_of(std::chrono::seconds limit = 20s) {
    auto s = proc_->wait_exit(limit);
    EXPECT_TRUE(s) << "still running:\n" << proc_->output();
    return s.value_or(peers::ExitStatus{});
  }
  bool says(const std::string& text, std::chrono::seconds limit = 15s) { return proc_->wait_for_output(text, limit); }

  // Members are destroyed in reverse order: the process goes first, then the server it talks to,
  // then the directory both tests and program write in.
  common::logging::TempDir dir_;
  testkit::mongo::TestServer server_{mt::server_options()};
  std::unique_ptr<peers::PeerProcess> proc_;
};

TEST_F(KestaProgram, AuthenticationOffWritesThePidFileAndConnectsNowhere) {
  // Both documents close the gate in different ways: one says false, the other has no "CNTL" at
  // all.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Auth false", init(false).dump(2)},
      {"empty object", "{}"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    const std::string path = write_init(text);
    const std::string pid_file = dir_.file("kesta.pid");
    // Removed so that the second case can't pass on the file left by the first.
    std::filesystem::remove(pid_file);
    // The two RADIUS options carry values that differ from the init file's and must be accepted
    // without effect.
    run({"-c", path, "-p", pid_file, "-ri", "10.0.0.1", "-rs", "other"});
    const auto st = exit_of();
    EXPECT_EQ(st.code, 0) << proc_->output();
    EXPECT_NE(proc_->output().find("Authentication Engine is not enabled in " + path), std::string::npos)
        << proc_->output();
    EXPECT_EQ(common::logging::slurp(pid_file), std::to_string(proc_->pid()));  // no newline
    // "DONE" is printed only after the application has run, and the closed gate returns before
    // that.
    EXPECT_EQ(proc_->output().find("DONE"), std::string::npos);
  }
  // Checked after both cases: the program ended before it opened a connection to the database.
  EXPECT_EQ(server_.stats().connections, 0u);
}

TEST_F(KestaProgram, UnreadableInitFilesAndBadOptions) {
  const std::string missing = dir_.file("nothere.json");
  // A file that can't be read gives status 1, while a bad option, further down, gives 2.
  run({"-c", missing});
  EXPECT_EQ(exit_of().code, 1);
  EXPECT_NE(proc_->output().find("Configuration File: " + missing + " does not exist\nAuthentication Engine not started"),
            std::string::npos)
      << proc_->output();

  // JSON cut off in the middle. It is run before the next write_init, which overwrites the same
  // path.
  const std::string broken = write_init("{\"CNTL\": ");
  run({"-c", broken});
  EXPECT_EQ(exit_of().code, 1);
  EXPECT_NE(proc_->output().find("Configuration File: " + broken + ": Read failed: "), std::string::npos)
      << proc_->output();

  // Authentication is off here so that accepted options lead to a quick exit with 0 instead of a
  // running daemon.
  const std::string ok = write_init(init(false).dump());
  // Values just outside each range, 0 and 32 for "-db" and 0 and 13 for "-t", and text where a
  // number belongs. The init file is valid, so status 2 can only come from the option.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-db", "32"}, {"-db", "0"}, {"-t", "13"}, {"-t", "0"}, {"-t", "x"}, {"-l", "often"}}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"-c", ok});
    run(a);
    EXPECT_EQ(exit_of().code, 2) << args[0] << " " << args[1];
    EXPECT_NE(proc_->output().find("usage: kesta"), std::string::npos) << proc_->output();
  }
  // The upper limits themselves are accepted.
  run({"-db", "31", "-t", "12", "-c", ok});
  EXPECT_EQ(exit_of().code, 0) << proc_->output();
  EXPECT_EQ(server_.stats().connections, 0u);
}

TEST_F(KestaProgram, SigtermEndsTheDatabaseRetryAndExitsZero) {
  // The document is built while the server runs, because it takes the server's address; only then
  // is the server stopped.
  const std::string path = write_init(init(true).dump(2));
  server_.stop();  // kesta starts before its database
  run({"-c", path});
  // Waiting for this line makes sure the signal lands during the database retry and not during
  // startup.
  ASSERT_TRUE(says("Database not connected. Retrying...")) << proc_->output();
  ASSERT_EQ(::kill(proc_->pid(), SIGTERM), 0);
  const auto sent = std::chrono::steady_clock::now();
  const auto st = exit_of(20s);
  // exit_of allows 20 s so that a slow exit is still collected and reported; the requirement
  // itself is less than 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
  EXPECT_TRUE(st.ok()) << st.code << " " << st.signal << "\n" << proc_->output();
  const std::string out = proc_->output();
  EXPECT_NE(out.find("Authenticator: Signal 15 caught, signaling exit"), std::string::npos) << out;
  EXPECT_NE(out.find("Shutdown signalled"), std::string::npos);
  EXPECT_NE(out.find("Authenticator: Closing main thread's event loop"), std::string::npos);
  // The final line shows that the run returned in the ordinary way and was not killed by the
  // signal.
  EXPECT_NE(out.find("\nDONE\n"), std::string::npos) << out;
}

TEST_F(KestaProgram, Sigusr1WritesAPrivateDumpWithoutSecrets) {
  const std::string path = write_init(init(true).dump(2));
  // The EAPOL end on the loopback: without one up, the daemon would stop after 5 s.
  run({"-c", path, "-t", "3", "-i", "lo"});
  // The dump is asked for only once the application has reached its main loop, so that the
  // sections checked below exist.
  ASSERT_TRUE(says("Main application loop. Thread ID: ")) << proc_->output();
  const std::string dump = dir_.file("kesta-coredump.txt");
  ASSERT_EQ(::kill(proc_->pid(), SIGUSR1), 0);
  ASSERT_TRUE(says("END OF CORE DUMP")) << proc_->output();
  // The end marker in the output and the file on disk are separate events, so the file gets a wait
  // of its own.
  ASSERT_TRUE(peers::wait_until([&] { return std::filesystem::exists(dump); }, 5s));
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  // The mask keeps the permission bits alone: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = common::logging::slurp(dump);
  for (const char* section : {"START OF CORE DUMP", "Main Application Thread:  Authenticator 00:00:00:00:00:00: config: ",
                              "Worker Threads", "  Server: [RADIUS Server Sessions", "  Client: [Client Session 0",
                              "Thread 'auth_worker_0' stack trace", "END OF CORE DUMP"})
    EXPECT_NE(text.find(section), std::string::npos) << section << "\n" << text;
  ASSERT_TRUE(std::filesystem::exists(dir_.file("Auth.log")));
  // Inside a connection URI the password is percent-encoded, so a search for the plain form alone
  // could miss a leaked URI.
  const std::string encoded = common::mongo::percent_encode(mt::kPassword);
  // The dump, the process output and the log file are each searched for the password in both forms
  // and for the RADIUS secret.
  for (const std::string& where : {text, proc_->output(), common::logging::slurp(dir_.file("Auth.log"))}) {
    EXPECT_EQ(where.find(mt::kPassword), std::string::npos);
    EXPECT_EQ(where.find(encoded), std::string::npos);
    EXPECT_EQ(where.find(kRadiusSecret), std::string::npos);
  }
  // SIGUSR2: every thread by name, and the process goes on.
  const size_t before = proc_->output().size();
  ASSERT_EQ(::kill(proc_->pid(), SIGUSR2), 0);
  // The name is cut to 15 characters, the longest thread name Linux keeps.
  ASSERT_TRUE(proc_->wait_for_output("Thread 'RADIUS Server S' id ", 10s, before)) << proc_->output();
  EXPECT_TRUE(proc_->wait_for_output("not available", 5s, before));
  // The default action of SIGUSR2 would end the process, so it has to be still running here before
  // SIGTERM ends it properly.
  EXPECT_TRUE(proc_->running());
  ASSERT_EQ(::kill(proc_->pid(), SIGTERM), 0);
  const auto done = exit_of();
  EXPECT_TRUE(done.ok()) << proc_->output();
}

TEST_F(KestaProgram, AnExceptionReachingTheEntryExitsOne) {
  json doc = init(true);
  // Replaces the whole section, so the URI and credentials from init() are gone too. The gate is
  // still open, so the error arises inside the run and reaches run_kesta's handler.
  doc["MongoDB"] = {{"name", "halvo"}};  // no way to build a connection URI
  run({"-c", write_init(doc.dump())});
  EXPECT_EQ(exit_of().code, 1) << proc_->output();
  EXPECT_NE(proc_->output().find("Authenticator: Runtime Exception Occurred: std::runtime_error - "), std::string::npos)
      << proc_->output();
  // The handler returns before the final line, so "DONE" marks a run that ended without an
  // exception.
  EXPECT_EQ(proc_->output().find("\nDONE\n"), std::string::npos);
}

// The program as the supervisor starts it (no "-i"), its RADIUS server a
// FreeRADIUS in a namespace of its own, its documents in the test server
// and a scripted supplicant behind the relay's end of its veth.
TEST_F(KestaProgram, ASubscriberAuthenticatesThroughTheConfiguredServer) {
  // Creating network namespaces needs root.
  TESTKIT_NEED_ROOT();
  TESTKIT_NEED_PROGRAM("freeradius");
  testkit::NetnsFixture fx;
  const std::string ns_srv = fx.add_namespace();
  const std::string ns_cli = fx.add_namespace();
  const auto end = testkit::kesta::add_named_eapol_end(fx, ns_cli);
  peers::FreeRadiusOptions ro;
  ro.netns = ns_srv;
  // A loopback address inside the server's own namespace: the program can reach it only by working
  // in that namespace, which the init file names below.
  ro.listen_address = "127.0.0.1";
  // The secret must equal the one in the "CNTL-CFG" document, or the two sides could not verify
  // each other's messages.
  ro.clients = {{"kesta", "127.0.0.1", kRadiusSecret}};
  ro.users = {{"alice", "alice-pw"}};
  peers::FreeRadiusServer radius(ro);

  common::mongo::TMongoOptions mo;
  mo.server_selection_timeout_ms = 1000;
  common::mongo::TMongo db(0, "fixture", true, mo);
  ASSERT_NE(db.start(mt::init_for(server_)), nullptr);
  // The loopback device has an all-zero MAC, and both documents below are stored under it. It goes
  // with the "lo" set as the interface in the init file.
  const std::string dev = "00:00:00:00:00:00";  // "lo" in the server's namespace
  // Inserted before the program starts, so the server list is there when it first looks.
  ASSERT_TRUE(db.insert("CNTL-CFG", dev,
                        json{{"RADIUS",
                              {{"Shared Secret", kRadiusSecret},
                               {"Servers", json::array({json{{"IP Address", "127.0.0.1"}, {"Port", 1812}, {"Priority", 1}}})},
                               {"User Access Monitoring", {{"Enable", false}}}}}},
                        true));
  ASSERT_TRUE(db.insert("CNTL-ENGINE-STATE", dev, json{{"Relay", {{"Version", "relay"}}}}, true));

  json doc = init(true);
  doc["interface"] = "lo";
  doc["interface_namespace"] = ns_srv;
  // With no "-i" given, the EAPOL interface name is derived from this entry.
  doc["CNTL"]["UMT interface"] = end.umt_interface;
  run({"-c", write_init(doc.dump()), "-t", "3"});
  ASSERT_TRUE(says("RadiusConfigMonitor: Configuration is valid", 20s)) << proc_->output();

  testkit::kesta::RelayEnd relay(end.relay, ns_cli);
  testkit::kesta::Md5Supplicants subs(relay);
  const auto mac = testkit::kesta::cpe_mac(7);
  subs.add(mac);
  // The supplicant starts only after the switch from the empty address to the configured server,
  // so that its first request has somewhere to go.
  ASSERT_TRUE(says("Changing server key from 0.0.0.0:0 to 127.0.0.1:1812", 15s)) << proc_->output();
  subs.start(mac);
  const auto limit = std::chrono::steady_clock::now() + 15s;
  // Answers every 5 ms until success or for at most 15 s. A failure does not end the loop early;
  // it is checked afterwards.
  while (!subs.at(mac).success && std::chrono::steady_clock::now() < limit) {
    subs.answer();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(subs.at(mac).success) << proc_->output();
  EXPECT_FALSE(subs.at(mac).failure);
  // Success seen by the supplicant is not enough: the server's own records must show a request for
  // this user.
  bool asked = false;
  for (const auto& r : radius.detail())
    for (const auto& [k, v] : r) asked = asked || (k == "User-Name" && v == "alice");
  EXPECT_TRUE(asked);
  ASSERT_EQ(::kill(proc_->pid(), SIGTERM), 0);
  EXPECT_TRUE(exit_of().ok()) << proc_->output();
  EXPECT_EQ(proc_->output().find(kRadiusSecret), std::string::npos);
}

}  // namespace
}  // namespace kesta
