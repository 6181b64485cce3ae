// Handshake, authentication, TLS and wire compression, through the real
// MongoDB C driver.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "testing/mongo/auth.h"
#include "testing/mongo/test_pki.h"
#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;

// Owns a fresh directory under the system temp directory and deletes it with its contents on
// leaving scope. Tests declare it before the server that is given certificate files from it, so
// the files outlive the server.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mongo-test-XXXXXX").string();
    // mkdtemp replaces the trailing X characters inside tmpl itself, so tmpl holds the real name
    // only after the call succeeds. On failure path_ stays empty and the destructor removes
    // nothing.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every BSON type the controller and the daemons store, with payloads that
// catch lossy handling: -0.0 and NaN, an int32 beside an equal double, an
// int64 past 2^53, binary subtypes, a decimal128 and a nested mix.
BsonPtr every_type_document() {
  bson_t* d = bson_new();
  BSON_APPEND_INT32(d, "_id", 1);
  BSON_APPEND_DOUBLE(d, "double", 3.25);
  BSON_APPEND_DOUBLE(d, "negzero", -0.0);
  BSON_APPEND_DOUBLE(d, "nan", std::nan(""));
  BSON_APPEND_UTF8(d, "string", "caf\xc3\xa9 \xe2\x82\xac");
  // The child is written straight into d's buffer, so d must take no other append until the
  // matching end call. The array below follows the same rule.
  bson_t sub;
  BSON_APPEND_DOCUMENT_BEGIN(d, "document", &sub);
  BSON_APPEND_INT32(&sub, "int", 3);
  BSON_APPEND_DOUBLE(&sub, "same as double", 3.0);
  bson_append_document_end(d, &sub);
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(d, "array", &arr);
  // BSON stores an array as a document keyed by decimal position, hence "0", "1" and "2".
  BSON_APPEND_INT32(&arr, "0", 1);
  BSON_APPEND_UTF8(&arr, "1", "two");
  BSON_APPEND_NULL(&arr, "2");
  bson_append_array_end(d, &arr);
  const uint8_t bytes[] = {0, 1, 2, 0xfe, 0xff};
  BSON_APPEND_BINARY(d, "binary", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  BSON_APPEND_BINARY(d, "uuid", BSON_SUBTYPE_UUID, uuid, sizeof uuid);
  BSON_APPEND_BINARY(d, "user binary", BSON_SUBTYPE_USER, bytes, 2);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1e2d3c4b5a69788796a5b4");
  BSON_APPEND_OID(d, "objectid", &oid);
  BSON_APPEND_BOOL(d, "bool", true);
  BSON_APPEND_DATE_TIME(d, "date", -1234567890123);
  BSON_APPEND_NULL(d, "null");
  // Written as a subtraction because the literal 2147483648 does not fit an int, so negating it
  // would give a wider type.
  BSON_APPEND_INT32(d, "int32", -2147483647 - 1);
  // This is 2^53 + 1; passing through a double would turn it into 9007199254740992.
  BSON_APPEND_INT64(d, "int64", 9007199254740993LL);
  bson_decimal128_t dec;
  bson_decimal128_from_string("-1234.5678E-20", &dec);
  BSON_APPEND_DECIMAL128(d, "decimal", &dec);
  BSON_APPEND_TIMESTAMP(d, "timestamp", 1700000000, 7);
  BSON_APPEND_REGEX(d, "regex", "^a.c$", "im");
  BSON_APPEND_MINKEY(d, "minkey");
  BSON_APPEND_MAXKEY(d, "maxkey");
  BSON_APPEND_CODE(d, "code", "function () { return 1; }");
  return BsonPtr(d);
}

// Copies by explicit length because BSON contains zero bytes. Comparing raw bytes is stricter than
// comparing values: NaN never equals itself, and -0.0 equals 0.0, so a lost sign would go
// unnoticed.
std::string bytes_of(const bson_t* b) { return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len); }

// Inserts the document and reads it back by _id; the bytes must match.
void expect_round_trip(mongoc_client_t* c) {
  // The collection must not hold _id 1 yet, so each caller brings a fresh server. Because the
  // document carries its own _id, the driver adds none and the stored bytes can match exactly.
  auto coll = collection(c, "app", "types");
  BsonPtr doc = every_type_document();
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &err)) << err.message;
  BsonPtr filter = json(R"({"_id": 1})");
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr);
  const bson_t* got = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cur, &got));
  // got points into memory owned by the cursor, so it has to be compared before the cursor is
  // destroyed.
  EXPECT_EQ(bytes_of(got), bytes_of(doc.get())) << canonical(got) << "\n" << canonical(doc.get());
  mongoc_cursor_destroy(cur);
}

// The password holds a space, a colon, an at sign and a percent sign, which a connection URI
// cannot carry unescaped, so each successful logon also exercises the escaping. Tests that need
// narrower rights or mechanisms change the returned copy.
User app_user() {
  User u;
  u.name = "veltrin";
  u.password = "pa ss:w@rd%";
  return u;
}

// Runs one listDatabases and returns its error, with code 0 meaning success. The driver connects
// lazily, so on a new client this first command also triggers the handshake and logon, and their
// failures come back here too.
bson_error_t list_databases_error(mongoc_client_t* c) {
  bson_error_t err{};
  char** names = mongoc_client_get_database_names_with_opts(c, nullptr, &err);
  if (names) {
    bson_strfreev(names);
    err = bson_error_t{};
  }
  return err;
}

TEST(MongoConnection, ScramSha256OverTlsWithSnappyRoundTripsEveryBsonType) {
  TempDir dir;
  TestPki pki;
  ASSERT_TRUE(make_test_pki(dir.path(), pki));
  ServerOptions o;
  o.users = {app_user()};
  o.tls_cert_file = pki.server_file;
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto c = client(server.uri_for("veltrin", "pa ss:w@rd%", "admin",
                                 "authMechanism=SCRAM-SHA-256&compressors=snappy&tls=true&tlsCAFile=" + pki.ca_file));
  expect_round_trip(c.get());

  // st is a snapshot, so indexing its maps changes only this copy. A mechanism that must be absent
  // is checked with count, because operator[] would insert it.
  ServerStats st = server.stats();
  EXPECT_GE(st.tls_connections, 1u);
  EXPECT_GE(st.authentications["SCRAM-SHA-256"], 1u);
  EXPECT_EQ(st.authentications.count("SCRAM-SHA-1"), 0u);
  EXPECT_EQ(st.failed_authentications, 0u);
  // The insert and the find go compressed; the handshake never does.
  EXPECT_GE(st.compressed_requests["snappy"], 2u);
}

// The driver reports a refused logon as its own client error and keeps the
// server's message; the server's code 18 shows on the SASL commands themselves.
void expect_auth_refused(const bson_error_t& err, const std::string& what) {
  EXPECT_EQ(err.domain, static_cast<uint32_t>(MONGOC_ERROR_CLIENT)) << what << ": " << err.message;
  EXPECT_EQ(err.code, static_cast<uint32_t>(MONGOC_ERROR_CLIENT_AUTHENTICATE)) << what << ": " << err.message;
  EXPECT_STREQ(err.message, "Authentication failed.") << what;
}

// Each case must end in the same client error, so the answer does not tell an unknown name from a
// wrong password.
TEST(MongoConnection, WrongPasswordOrUnknownUserIsRefused) {
  ServerOptions o;
  o.users = {app_user()};
  TestServer server(o);
  ASSERT_TRUE(server.start());
  struct Case {
    const char* user;
    const char* password;
    const char* mechanism;
  } cases[] = {
      {"veltrin", "wrong", "SCRAM-SHA-256"},
      {"veltrin", "wrong", "SCRAM-SHA-1"},
      {"nobody", "pa ss:w@rd%", "SCRAM-SHA-256"},
      {"veltrin", "pa ss:w@rd", "SCRAM-SHA-1"},  // a prefix of the password
  };
  for (const auto& k : cases) {
    auto c = client(server.uri_for(k.user, k.password, "admin", std::string("authMechanism=") + k.mechanism));
    expect_auth_refused(list_databases_error(c.get()), std::string(k.user) + "/" + k.password + " " + k.mechanism);
  }
  // A lower bound of four, one per case, leaves room for the driver to try a logon more than once.
  // The map of successful logons must stay empty.
  EXPECT_GE(server.stats().failed_authentications, std::size(cases));
  EXPECT_TRUE(server.stats().authentications.empty());
}

// Speaks SCRAM by hand over a client without credentials, so that the driver does no logon of its
// own and the server's raw code is visible. The unknown user is refused at saslStart; the known
// one gets a challenge and is refused at saslContinue for a wrong proof.
TEST(MongoConnection, RefusedSaslStepsAnswerCode18) {
  ServerOptions o;
  o.users = {app_user()};
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto c = client(server.uri());
  bson_t reply;
  bson_error_t err;
  // "n,,n=nobody,r=abc" and "n,,n=veltrin,r=abc" in base64
  EXPECT_FALSE(command(c.get(), "admin",
                       R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256",
                           "payload": {"$binary": {"base64": "biwsbj1ub2JvZHkscj1hYmM=", "subType": "00"}}})",
                       &reply, &err));
  EXPECT_EQ(err.code, 18u) << err.message;
  bson_destroy(&reply);
  ASSERT_TRUE(command(c.get(), "admin",
                      R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256",
                          "payload": {"$binary": {"base64": "biwsbj12ZWx0cmluLHI9YWJj", "subType": "00"}}})",
                      &reply, &err))
      << err.message;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, &reply, "payload"));
  uint32_t len;
  const uint8_t* data;
  bson_iter_binary(&it, nullptr, &len, &data);
  // data points into reply, so the text is copied before reply is destroyed.
  std::string server_first(reinterpret_cast<const char*>(data), len);
  ASSERT_EQ(server_first.rfind("r=abc", 0), 0u) << server_first;  // the server's nonce extends the client's
  // Takes what lies between "r=" and the first comma. For "r=abcXYZ,s=..." the comma is at 8, so
  // substr(2, 6) gives "abcXYZ".
  std::string nonce = server_first.substr(2, server_first.find(',') - 2);
  bson_destroy(&reply);
  // "biws" is base64 for the "n,," that opened the first message, and the nonce is echoed in full,
  // so both agree with the earlier steps. The proof has 32 bytes, the length of a SHA-256 digest,
  // so it is well formed but wrong.
  std::string final_message = "c=biws,r=" + nonce + ",p=" + base64_encode(std::string(32, 'x'));
  bson_t* cont = BCON_NEW("saslContinue", BCON_INT32(1), "conversationId", BCON_INT32(1), "payload",
                          BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(final_message.data()),
                                   static_cast<uint32_t>(final_message.size())));
  EXPECT_FALSE(mongoc_client_command_simple(c.get(), "admin", cont, nullptr, &reply, &err));
  EXPECT_EQ(err.code, 18u) << err.message;
  bson_destroy(&reply);
  bson_destroy(cont);
}

// The two users share a password and differ in name and mechanisms, so the stored credentials
// alone decide which mechanism is picked.
TEST(MongoConnection, MechanismIsNegotiatedFromTheUsersCredentials) {
  User sha1_only = app_user();
  sha1_only.name = "legacy";
  sha1_only.mechanisms = {"SCRAM-SHA-1"};
  ServerOptions o;
  o.users = {app_user(), sha1_only};
  TestServer server(o);
  ASSERT_TRUE(server.start());
  // No authMechanism: the driver asks saslSupportedMechs and takes SHA-256 when offered.
  auto both = client(server.uri_for("veltrin", "pa ss:w@rd%"));
  EXPECT_EQ(list_databases_error(both.get()).code, 0u);
  EXPECT_EQ(server.stats().authentications["SCRAM-SHA-256"], 1u);
  auto legacy = client(server.uri_for("legacy", "pa ss:w@rd%"));
  EXPECT_EQ(list_databases_error(legacy.get()).code, 0u);
  EXPECT_EQ(server.stats().authentications["SCRAM-SHA-1"], 1u);
  // A mechanism the user has no credentials for is refused.
  auto forced = client(server.uri_for("legacy", "pa ss:w@rd%", "admin", "authMechanism=SCRAM-SHA-256"));
  expect_auth_refused(list_databases_error(forced.get()), "SCRAM-SHA-256 for a SCRAM-SHA-1 user");
}

// A user is identified by name and database together: the same name and password fail against
// admin and succeed against halvo. The final listDatabases has no options and must succeed
// although the role covers a single database.
TEST(MongoConnection, AuthenticationDatabaseIsTheOneTheUserWasCreatedOn) {
  User u = app_user();
  u.db = "halvo";
  u.roles = {Role{"readWrite", "halvo"}};
  ServerOptions o;
  o.users = {u};
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto wrong_db = client(server.uri_for("veltrin", "pa ss:w@rd%", "admin"));
  expect_auth_refused(list_databases_error(wrong_db.get()), "authSource admin");
  auto right_db = client(server.uri_for("veltrin", "pa ss:w@rd%", "halvo"));
  EXPECT_EQ(list_databases_error(right_db.get()).code, 0u);
}

TEST(MongoConnection, AuthorizationLimitsWhatAUserSeesAndDoes) {
  User u = app_user();
  u.roles = {Role{"readWrite", "halvo"}};
  ServerOptions o;
  o.users = {u, User{"admin", "secret"}};
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto admin = client(server.uri_for("admin", "secret"));
  // Seeds two databases as a user with wider rights, so the listing below has one to show and one
  // to hide.
  insert_all(collection(admin.get(), "halvo", "OLT-CFG").get(), {R"({"_id": "a"})"});
  insert_all(collection(admin.get(), "other", "x").get(), {R"({"_id": "b"})"});

  auto c = client(server.uri_for("veltrin", "pa ss:w@rd%"));
  bson_error_t err;
  // listDatabases with authorizedDatabases (what the daemons ask) lists only what the user may use.
  BsonPtr opts = json(R"({"authorizedDatabases": true})");
  char** names = mongoc_client_get_database_names_with_opts(c.get(), opts.get(), &err);
  ASSERT_NE(names, nullptr) << err.message;
  std::vector<std::string> listed;
  // The array ends with a null pointer. The names are copied out because bson_strfreev frees the
  // strings along with the array.
  for (char** n = names; *n; ++n) listed.push_back(*n);
  bson_strfreev(names);
  EXPECT_EQ(listed, std::vector<std::string>{"halvo"});

  bson_t reply;
  // Explicitly asking for the unfiltered list is refused with 13, Unauthorized, instead of being
  // cut down to the permitted names.
  EXPECT_FALSE(command(c.get(), "admin", R"({"listDatabases": 1, "authorizedDatabases": false})", &reply, &err));
  EXPECT_EQ(err.code, 13u) << err.message;
  bson_destroy(&reply);
  EXPECT_FALSE(command(c.get(), "other", R"({"find": "x"})", &reply, &err));
  EXPECT_EQ(err.code, 13u) << err.message;
  bson_destroy(&reply);
  // The same command was just refused on the other database, so the role's database makes the
  // difference, not the command.
  EXPECT_TRUE(command(c.get(), "halvo", R"({"find": "OLT-CFG"})", &reply, &err)) << err.message;
  bson_destroy(&reply);

  // Without credentials only the handshake and ping work.
  auto anonymous = client(server.uri());
  EXPECT_TRUE(command(anonymous.get(), "admin", R"({"ping": 1})", &reply, &err)) << err.message;
  bson_destroy(&reply);
  // A missing logon shows as 13, not as 18, which is kept for failed SASL steps.
  EXPECT_EQ(list_databases_error(anonymous.get()).code, 13u);
}

TEST(MongoConnection, ReadOnlyUserCannotWrite) {
  User u = app_user();
  u.roles = {Role{"read", "halvo"}};
  ServerOptions o;
  o.users = {u};
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto c = client(server.uri_for("veltrin", "pa ss:w@rd%"));
  auto coll = collection(c.get(), "halvo", "c");
  BsonPtr doc = json(R"({"_id": 1})");
  bson_error_t err;
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 13u) << err.message;
  // Reading with the same user confirms that the refused insert left no document behind.
  EXPECT_TRUE(find_all(coll.get(), "{}").empty());
}

TEST(MongoConnection, SpeculativeAuthenticationSavesTheSaslStartRoundTrip) {
  ServerOptions o;
  o.users = {app_user()};
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto c = client(server.uri_for("veltrin", "pa ss:w@rd%", "admin", "authMechanism=SCRAM-SHA-256"));
  EXPECT_EQ(list_databases_error(c.get()).code, 0u);
  ServerStats st = server.stats();
  EXPECT_EQ(st.authentications["SCRAM-SHA-256"], 1u);
  // The first SCRAM step rode on the handshake.
  EXPECT_EQ(st.commands.count("saslStart"), 0u);
  // A lower bound, since a SCRAM exchange may end with an extra empty step.
  EXPECT_GE(st.commands["saslContinue"], 1u);
}

TEST(MongoConnection, EachCompressorIsNegotiatedAndUsed) {
  for (const char* name : {"snappy", "zlib", "zstd"}) {
    // A new server for each name starts the counters from zero and leaves _id 1 free for the round
    // trip.
    TestServer server;
    ASSERT_TRUE(server.start());
    auto c = client(server.uri(std::string("compressors=") + name));
    expect_round_trip(c.get());
    ServerStats st = server.stats();
    EXPECT_GE(st.compressed_requests[name], 2u) << name;
    // Meaningful only together with the check above: indexing would add a missing name, but then
    // the count of at least 2 would already have failed.
    EXPECT_EQ(st.compressed_requests.size(), 1u) << name;
  }
}

// Client and server have no compressor in common, so the round trip must still work with plain
// messages.
TEST(MongoConnection, CompressionIsOnlyUsedWhenTheServerOffersIt) {
  ServerOptions o;
  o.compressors = {"zlib"};
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto c = client(server.uri("compressors=snappy"));
  expect_round_trip(c.get());
  EXPECT_TRUE(server.stats().compressed_requests.empty());
}

// Uses two separate test PKIs: the server's certificate comes from one, while the untrusting
// client knows only the CA of the other.
TEST(MongoConnection, TlsServerRefusesPlainClientsAndUntrustedCertificates) {
  TempDir dir, other;
  TestPki pki, stranger;
  ASSERT_TRUE(make_test_pki(dir.path(), pki));
  ASSERT_TRUE(make_test_pki(other.path(), stranger));
  ServerOptions o;
  o.tls_cert_file = pki.server_file;
  TestServer server(o);
  ASSERT_TRUE(server.start());
  bson_t reply;
  bson_error_t err;
  // Neither this client nor the next can find a usable server, so the 500 ms limit bounds how long
  // the driver looks.
  auto plain = client(server.uri("serverSelectionTimeoutMS=500"));
  EXPECT_FALSE(command(plain.get(), "admin", R"({"ping": 1})", &reply, &err));
  bson_destroy(&reply);
  auto untrusted = client(server.uri("serverSelectionTimeoutMS=500&tls=true&tlsCAFile=" + stranger.ca_file));
  EXPECT_FALSE(command(untrusted.get(), "admin", R"({"ping": 1})", &reply, &err));
  // The message shows that certificate checking ended the attempt, not a mere timeout.
  EXPECT_NE(std::strstr(err.message, "certificate verify failed"), nullptr) << err.message;
  bson_destroy(&reply);
  // Failed handshakes must not count, so the successful client below brings the total to exactly
  // 1.
  EXPECT_EQ(server.stats().tls_connections, 0u);
  // The certificate names localhost as well as 127.0.0.1.
  auto by_name = client("mongodb://localhost:" + std::to_string(server.port()) +
                        "/?directConnection=true&tls=true&tlsCAFile=" + pki.ca_file);
  EXPECT_TRUE(command(by_name.get(), "admin", R"({"ping": 1})", &reply, &err)) << err.message;
  bson_destroy(&reply);
  EXPECT_EQ(server.stats().tls_connections, 1u);
}

TEST(MongoConnection, HelloReportsWhatTheDriverNeeds) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto c = client(server.uri());
  bson_t reply;
  bson_error_t err;
  ASSERT_TRUE(command(c.get(), "admin", R"({"hello": 1})", &reply, &err)) << err.message;
  bson_iter_t it;
  // Leaves the shared iterator on the field it found, so a value must be read before the next call
  // moves it. Fields that are read use ASSERT_TRUE, which stops the test before a read from a
  // missing field.
  auto has = [&](const char* key) { return bson_iter_init_find(&it, &reply, key); };
  ASSERT_TRUE(has("isWritablePrimary"));
  EXPECT_TRUE(bson_iter_bool(&it));
  ASSERT_TRUE(has("maxWireVersion"));
  // Wire version 6 is the first with OP_MSG.
  EXPECT_GE(bson_iter_int32(&it), 6);
  ASSERT_TRUE(has("maxBsonObjectSize"));
  EXPECT_EQ(bson_iter_int32(&it), 16 * 1024 * 1024);
  ASSERT_TRUE(has("logicalSessionTimeoutMinutes"));
  EXPECT_TRUE(has("connectionId"));
  EXPECT_TRUE(has("localTime"));
  EXPECT_FALSE(has("setName"));  // a standalone
  bson_destroy(&reply);
}

}  // namespace
}  // namespace testkit::mongo
