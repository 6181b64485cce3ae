#include "common/mongo_uri.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

namespace common::mongo {
namespace {

using json = nlohmann::ordered_json;

json base() { return json{{"name", "halvo"}, {"host", "db.local"}, {"port", "27017"}}; }

json with(json s, const json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

// What the driver reads back from a URI: the encoding is right only when
// the decoded values are the configured ones.
struct Parsed {
  std::string user, password, auth_source, replica_set, ca_file, compressors;
  bool ok = false;
};

Parsed parse(const std::string& uri) {
  Parsed p;
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  if (!u) {
    ADD_FAILURE() << uri << ": " << err.message;
    return p;
  }
  p.ok = true;
  if (const char* s = mongoc_uri_get_username(u)) p.user = s;
  if (const char* s = mongoc_uri_get_password(u)) p.password = s;
  if (const char* s = mongoc_uri_get_auth_source(u)) p.auth_source = s;
  if (const char* s = mongoc_uri_get_replica_set(u)) p.replica_set = s;
  if (const char* s = mongoc_uri_get_option_as_utf8(u, MONGOC_URI_TLSCAFILE, nullptr)) p.ca_file = s;
  if (const bson_t* c = mongoc_uri_get_compressors(u)) {
    bson_iter_t it;
    if (bson_iter_init(&it, c))
      while (bson_iter_next(&it)) p.compressors += bson_iter_key(&it);
  }
  mongoc_uri_destroy(u);
  return p;
}

struct UriCase {
  const char* what;
  json section;
  std::string password;
  std::string uri;
  Parsed parsed;  // user, password, auth source, replica set, CA file, compressors
};

TEST(MongoUri, BuildsTheConfiguredUri) {
  const UriCase cases[] = {
      {"host and port", base(), "", "mongodb://db.local:27017/halvo?tls=false&directConnection=true", {}},
      {"IPv6 host in brackets", with(base(), {{"host", "fd00::12"}}), "",
       "mongodb://[fd00::12]:27017/halvo?tls=false&directConnection=true", {}},
      {"replica set", with(base(), {{"replica_set_enable", true}, {"replica_set_name", "rs0"},
                                    {"replica_set_hosts", {"10.0.0.1:27017", "10.0.0.2:27018"}}}),
       "", "mongodb://10.0.0.1:27017,10.0.0.2:27018/halvo?replicaSet=rs0&tls=false&directConnection=false",
       {"", "", "", "rs0", "", ""}},
      {"SRV, replica set and authentication without TLS",
       with(base(), {{"dns_srv", true}, {"host", "cluster.example.com"}, {"replica_set_enable", true},
                     {"replica_set_name", "rs0"}, {"auth_enable", true}, {"username", "veltrin"},
                     {"auth_db", "admin"}}),
       "pw",
       "mongodb+srv://veltrin:pw@cluster.example.com/halvo?replicaSet=rs0&authSource=admin&tls=false"
       "&directConnection=false",
       {"veltrin", "pw", "admin", "rs0", "", ""}},
      {"SRV without a replica set is not a direct connection",
       with(base(), {{"dns_srv", true}, {"host", "cluster.example.com"}}), "",
       "mongodb+srv://cluster.example.com/halvo?tls=false&directConnection=false", {}},
      {"authentication source", with(base(), {{"auth_enable", true}, {"username", "u"}, {"auth_db", "users"}}), "p",
       "mongodb://u:p@db.local:27017/halvo?authSource=users&tls=false&directConnection=true",
       {"u", "p", "users", "", "", ""}},
      {"authentication off ignores the user name", with(base(), {{"auth_enable", false}, {"username", "u"}}), "p",
       "mongodb://db.local:27017/halvo?tls=false&directConnection=true", {}},
      {"TLS with a CA file holding & and a blank",
       with(base(), {{"tls_enable", true}, {"ca_cert_path", "/etc/ssl/ca&x y.pem"}}), "",
       "mongodb://db.local:27017/halvo?tls=true&tlsCAFile=%2Fetc%2Fssl%2Fca%26x%20y.pem&directConnection=true",
       {"", "", "", "", "/etc/ssl/ca&x y.pem", ""}},
      {"compression", with(base(), {{"compression", true}}), "",
       "mongodb://db.local:27017/halvo?tls=false&directConnection=true&compressors=snappy",
       {"", "", "", "", "", "snappy"}},
      {"password with a blank, &, @, % and :",
       with(base(), {{"auth_enable", true}, {"username", "op er@x"}, {"auth_db", "admin"}}), "a b&c@d%e:f/g",
       "mongodb://op%20er%40x:a%20b%26c%40d%25e%3Af%2Fg@db.local:27017/halvo?authSource=admin&tls=false"
       "&directConnection=true",
       {"op er@x", "a b&c@d%e:f/g", "admin", "", "", ""}},
      {"replica set name with &", with(base(), {{"replica_set_enable", true}, {"replica_set_name", "rs&tls=false"},
                                                {"replica_set_hosts", {"h:1"}}}),
       "", "mongodb://h:1/halvo?replicaSet=rs%26tls%3Dfalse&tls=false&directConnection=false",
       {"", "", "", "rs&tls=false", "", ""}},
      {"db_uri verbatim", json{{"name", "halvo"}, {"db_uri", "mongodb://x:1/?tls=false"}}, "",
       "mongodb://x:1/?tls=false", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool controller : {true, false}) {
      UriResult r = build_uri(c.section, c.password, UriOptions{controller});
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.uri, c.uri);
    }
    if (std::string(c.uri).rfind("mongodb+srv", 0) == 0) continue;  // the driver resolves SRV when parsing
    Parsed p = parse(c.uri);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.user, c.parsed.user);
    EXPECT_EQ(p.password, c.parsed.password);
    // Without authSource the driver falls back to the database name.
    if (!c.parsed.auth_source.empty()) {
      EXPECT_EQ(p.auth_source, c.parsed.auth_source);
    }
    EXPECT_EQ(p.replica_set, c.parsed.replica_set);
    EXPECT_EQ(p.ca_file, c.parsed.ca_file);
    EXPECT_EQ(p.compressors, c.parsed.compressors);
  }
}

TEST(MongoUri, TimeOutsFollowTheOtherOptionsAndReachTheDriver) {
  using namespace std::chrono_literals;
  UriOptions o;
  o.timeouts = UriTimeouts{4s, 3s, 1500ms};
  UriResult r = build_uri(with(base(), {{"compression", true}}), "", o);
  EXPECT_EQ(r.uri,
            "mongodb://db.local:27017/halvo?tls=false&directConnection=true&compressors=snappy"
            "&serverSelectionTimeoutMS=4000&connectTimeoutMS=3000&socketTimeoutMS=1500");
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(r.uri.c_str(), &err);
  ASSERT_NE(u, nullptr) << err.message;
  EXPECT_EQ(mongoc_uri_get_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0), 4000);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, 0), 3000);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, 0), 1500);
  mongoc_uri_destroy(u);
  // Zero leaves the driver's default; an operator's URI stays as written.
  o.timeouts.connect = 0s;
  EXPECT_EQ(build_uri(base(), "", o).uri,
            "mongodb://db.local:27017/halvo?tls=false&directConnection=true&serverSelectionTimeoutMS=4000"
            "&socketTimeoutMS=1500");
  EXPECT_EQ(build_uri(json{{"name", "halvo"}, {"db_uri", "mongodb://x:1/"}}, "", o).uri, "mongodb://x:1/");
}

TEST(MongoUri, RefusesIncompleteSections) {
  const struct {
    json section;
    std::string password;
    std::string error;
  } cases[] = {
      {json{{"name", "halvo"}, {"host", "h"}}, "",
       "Database initialization failed - MongoDB parameters name, host or port not set"},
      {with(base(), {{"auth_enable", true}, {"username", "u"}}), "p",
       "Database initialization failed - MongoDB Authorization Enabled but parameters username, password, or "
       "auth_db not set"},
      {with(base(), {{"auth_enable", true}, {"username", "u"}, {"auth_db", "admin"}}), "",
       "Database initialization failed - MongoDB Authorization Enabled but parameters username, password, or "
       "auth_db not set"},
      {with(base(), {{"tls_enable", true}}), "",
       "Database initialization failed - MongoDB TLS Enabled but ca_cert_path not set"},
      {with(base(), {{"replica_set_enable", true}, {"replica_set_name", "rs0"}, {"replica_set_hosts", json::array()}}),
       "", "Replica set enabled in configuration, but no replica hosts specified"},
      {with(base(), {{"replica_set_enable", true}, {"replica_set_hosts", {"h:1"}}}), "",
       "Replica set enabled in configuration, but no replica set name is set"},
      {with(base(), {{"dns_srv", true}, {"replica_set_enable", true}}), "",
       "Replica set enabled in configuration, but no replica set name is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section.dump());
    UriResult r = build_uri(c.section, c.password);
    EXPECT_EQ(r.uri, "");
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(MongoUri, TypeCheckNamesTheKeyAndHidesThePassword) {
  UriResult r = build_uri(with(base(), {{"port", 27017}}), "", UriOptions{true});
  EXPECT_EQ(r.uri, "");
  EXPECT_EQ(r.error, "Error parsing VeltrinInit.json - Illegal value (27017) for 'port' attribute in 'MongoDB' section");
  r = build_uri(with(base(), {{"password", 1234}}), "", UriOptions{true});
  EXPECT_EQ(r.error, "Error parsing VeltrinInit.json - Illegal value (*) for 'password' attribute in 'MongoDB' section");
  r = build_uri(with(base(), {{"tls_enable", "yes"}}), "", UriOptions{true});
  EXPECT_EQ(r.error, "Error parsing VeltrinInit.json - Illegal value (yes) for 'tls_enable' attribute in 'MongoDB' section");
  // Without the check a numeric port is taken as it stands.
  EXPECT_EQ(build_uri(with(base(), {{"port", 27017}}), "").uri,
            "mongodb://db.local:27017/halvo?tls=false&directConnection=true");
}

TEST(MongoUri, MaskHidesTheUserInformationOnly) {
  const struct {
    std::string uri, masked;
  } cases[] = {
      {"mongodb://op%20er:a%20b%26c%40d@h:1/halvo?authSource=admin", "mongodb://*:*@h:1/halvo?authSource=admin"},
      {"mongodb+srv://veltrin:pw@cluster.example.com/halvo", "mongodb+srv://*:*@cluster.example.com/halvo"},
      {"mongodb://user@h:1/", "mongodb://*@h:1/"},
      {"mongodb://h:1/halvo?tls=false", "mongodb://h:1/halvo?tls=false"},
      // An operator's raw "@" and "/" in the password: masked up to the last "@".
      {"mongodb://u:p/w@rd@h:1/", "mongodb://*:*@h:1/"},
      // The password equals the host name: text replacement would hide the host.
      {"mongodb://h:h@h:1/", "mongodb://*:*@h:1/"},
      {"not a uri u:p@h", "*:*@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_uri(c.uri), c.masked) << c.uri;
}

}  // namespace
}  // namespace common::mongo
