// mongo_test_server as a program: options, users file, signals, and the
// refusals of a bad command line.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/atomic_file.h"
#include "testing/support/common/wait_testing.h"
#include "common/command.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;
using namespace std::chrono_literals;

const std::string kProgram = MONGO_TEST_SERVER_PATH;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mongo-e2e-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The first line of the file once it has one, within the limit; empty otherwise.
std::string wait_for_line(const std::string& path, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

using common::eventually;

TEST(MongoProgram, ServesWithUsersAndFaultsAndStopsOnSigterm) {
  TempDir dir;
  ASSERT_TRUE(common::write_file_atomic(dir.file("users.json"),
                                        R"([{"user": "kesta", "pwd": "s3cret", "roles": ["root"]},
                                            {"user": "ro", "pwd": "x", "roles": [{"role": "read", "db": "halvo"}]}])",
                                        0600));
  auto run = std::async(std::launch::async, [&] {
    common::CommandOptions opts;
    opts.timeout = 60s;
    return common::run_command({kProgram, "--port", "0", "--port-file", dir.file("port"), "--pid-file",
                                dir.file("pid"), "--users", dir.file("users.json"), "--replica-set", "rs0",
                                "--fail-command", "count:2:1"},
                               opts);
  });
  std::string port = wait_for_line(dir.file("port"));
  ASSERT_FALSE(port.empty()) << "the program did not come up";
  pid_t pid = std::stoi(wait_for_line(dir.file("pid")));

  auto c = client("mongodb://kesta:s3cret@127.0.0.1:" + port + "/?directConnection=true");
  auto coll = collection(c.get(), "halvo", "CNTL-CFG");
  insert_all(coll.get(), {R"({"_id": "Default"})"});
  EXPECT_EQ(find_ids(coll.get(), "{}"), std::vector<std::string>{R"("Default")"});
  bson_t reply;
  bson_error_t err;
  EXPECT_FALSE(command(c.get(), "halvo", R"({"count": "CNTL-CFG"})", &reply, &err));
  EXPECT_EQ(err.code, 2u) << err.message;
  bson_destroy(&reply);
  EXPECT_TRUE(command(c.get(), "halvo", R"({"count": "CNTL-CFG"})", &reply, &err)) << err.message;
  bson_destroy(&reply);
  auto readonly = client("mongodb://ro:x@127.0.0.1:" + port + "/?directConnection=true");
  BsonPtr doc = json(R"({"_id": "x"})");
  EXPECT_FALSE(mongoc_collection_insert_one(collection(readonly.get(), "halvo", "CNTL-CFG").get(), doc.get(), nullptr,
                                            nullptr, &err));
  EXPECT_EQ(err.code, 13u) << err.message;

  // SIGUSR2 turns it into a secondary.
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  EXPECT_TRUE(eventually([&] {
    bson_t r;
    bson_error_t e;
    bool secondary = command(c.get(), "admin", R"({"hello": 1})", &r, &e) &&
                     relaxed(&r).find(R"("isWritablePrimary" : false)") != std::string::npos;
    bson_destroy(&r);
    return secondary;
  }));

  // SIGUSR1 drops the connections: the next command fails, the one after reconnects.
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] {
    bson_t r;
    bson_error_t e;
    bool failed = !command(c.get(), "admin", R"({"ping": 1})", &r, &e);
    bson_destroy(&r);
    return failed;
  }));
  EXPECT_TRUE(command(c.get(), "admin", R"({"ping": 1})", &reply, &err)) << err.message;
  bson_destroy(&reply);

  // Gone before the server, so their goodbyes reach it.
  c.reset();
  readonly.reset();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  common::CommandResult r = run.get();
  EXPECT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(r.out, "listening on 127.0.0.1:" + port + "\n");
}

TEST(MongoProgram, ReplicaSetMembersHandThePrimaryOnAtSigusr2) {
  TempDir dir;
  auto run = std::async(std::launch::async, [&] {
    common::CommandOptions opts;
    opts.timeout = 60s;
    return common::run_command({kProgram, "--members", "3", "--replica-set", "rsx", "--port-file", dir.file("port"),
                                "--pid-file", dir.file("pid")},
                               opts);
  });
  ASSERT_FALSE(wait_for_line(dir.file("port")).empty()) << "the program did not come up";
  pid_t pid = std::stoi(wait_for_line(dir.file("pid")));
  std::vector<std::string> hosts;
  {
    std::ifstream in(dir.file("port"));
    for (std::string line; std::getline(in, line);) hosts.push_back("127.0.0.1:" + line);
  }
  ASSERT_EQ(hosts.size(), 3u);
  auto c = client("mongodb://" + hosts[0] + "," + hosts[1] + "," + hosts[2] +
                  "/?replicaSet=rsx&serverSelectionTimeoutMS=5000");
  auto coll = collection(c.get(), "halvo", "OLT-STATE");
  insert_all(coll.get(), {R"({"_id": 1})"});
  auto primary_is = [&](const std::string& host) {
    auto direct = client("mongodb://" + host + "/?directConnection=true");
    bson_t r;
    bson_error_t e;
    bool yes = command(direct.get(), "admin", R"({"hello": 1})", &r, &e) &&
               relaxed(&r).find(R"("isWritablePrimary" : true)") != std::string::npos;
    bson_destroy(&r);
    return yes;
  };
  EXPECT_TRUE(primary_is(hosts[0]));
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  EXPECT_TRUE(eventually([&] { return primary_is(hosts[1]); }));
  insert_all(coll.get(), {R"({"_id": 2})"});
  EXPECT_EQ(find_ids(coll.get(), "{}"), (std::vector<std::string>{"1", "2"}));

  c.reset();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  common::CommandResult r = run.get();
  EXPECT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(r.out, "listening on " + hosts[0] + "," + hosts[1] + "," + hosts[2] + "\n");
}

// Change streams need a replica set: a one-member one from --replica-set
// or --members 1; a plain server refuses them as a standalone does.
TEST(MongoProgram, ChangeStreamsNeedAReplicaSetFlag) {
  const struct {
    std::vector<std::string> args;
    bool streams;
  } cases[] = {
      {{"--port", "0"}, false},
      {{"--port", "0", "--replica-set", "rs0"}, true},
      {{"--members", "1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempDir dir;
    std::vector<std::string> argv = {kProgram, "--port-file", dir.file("port"), "--pid-file", dir.file("pid")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = std::async(std::launch::async, [argv] {
      common::CommandOptions opts;
      opts.timeout = 60s;
      return common::run_command(argv, opts);
    });
    std::string port = wait_for_line(dir.file("port"));
    ASSERT_FALSE(port.empty()) << "the program did not come up";
    pid_t pid = std::stoi(wait_for_line(dir.file("pid")));
    {
      auto c1 = client("mongodb://127.0.0.1:" + port + "/?directConnection=true");
      auto coll = collection(c1.get(), "halvo", "CNTL-CFG");
      BsonPtr pipeline = json("[]"), opts = json(R"({"maxAwaitTimeMS": 50})");
      mongoc_change_stream_t* s = mongoc_collection_watch(coll.get(), pipeline.get(), opts.get());
      insert_all(coll.get(), {R"({"_id": "Default"})"});
      const bson_t* doc = nullptr;
      bool got = false;
      for (int k = 0; k < 40 && !got; ++k) {
        got = mongoc_change_stream_next(s, &doc);
        if (mongoc_change_stream_error_document(s, nullptr, nullptr)) break;
      }
      bson_error_t err{};
      const bool failed = mongoc_change_stream_error_document(s, &err, nullptr);
      EXPECT_EQ(got, c.streams);
      EXPECT_EQ(failed, !c.streams);
      if (!c.streams) {
        EXPECT_EQ(err.code, 40573u) << err.message;
      }
      mongoc_change_stream_destroy(s);
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.get().ok());
  }
}

TEST(MongoProgram, ReplyDelayOptionHoldsReplies) {
  TempDir dir;
  auto run = std::async(std::launch::async, [&] {
    common::CommandOptions opts;
    opts.timeout = 60s;
    return common::run_command(
        {kProgram, "--port", "0", "--port-file", dir.file("port"), "--pid-file", dir.file("pid"), "--reply-delay-ms", "400"},
        opts);
  });
  std::string port = wait_for_line(dir.file("port"));
  ASSERT_FALSE(port.empty()) << "the program did not come up";
  pid_t pid = std::stoi(wait_for_line(dir.file("pid")));
  {
    auto patient = client("mongodb://127.0.0.1:" + port + "/?directConnection=true&connectTimeoutMS=5000");
    auto hasty = client("mongodb://127.0.0.1:" + port + "/?directConnection=true&socketTimeoutMS=100&connectTimeoutMS=100");
    bson_t reply;
    bson_error_t err;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(command(patient.get(), "admin", R"({"ping": 1})", &reply, &err)) << err.message;
    bson_destroy(&reply);
    // The handshake and the ping both waited.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
    EXPECT_FALSE(command(hasty.get(), "admin", R"({"ping": 1})", &reply, &err));
    bson_destroy(&reply);
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
}

TEST(MongoProgram, BadCommandLinesFailWithAReason) {
  TempDir dir;
  ASSERT_TRUE(common::write_file_atomic(dir.file("bad.json"), R"({"user": "not an array"})", 0600));
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--users", dir.file("missing.json")}, "cannot open users file"},
      {{"--users", dir.file("bad.json")}, "must hold a JSON array"},
      {{"--fail-command", "insert"}, "NAME:CODE"},
      {{"--tls-cert", dir.file("missing.pem")}, "certificate"},
      {{"--compressors", "lz4"}, "unknown compressor lz4"},
      {{"--bind", "localhost"}, "bad bind address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProgram, "--port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    common::CommandResult r = common::run_command(argv);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 1) << c.args.front();
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args.front() << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args.front();
  }
}

}  // namespace
}  // namespace testkit::mongo
