#pragma once
// Users, roles and SCRAM-SHA-1 / SCRAM-SHA-256 (RFC 5802, RFC 7677) as
// MongoDB runs them through saslStart and saslContinue.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testkit::mongo {

// Plain value types: owner thread only.
struct Role {
  std::string role;  // root, readAnyDatabase, readWriteAnyDatabase, read, readWrite, dbOwner
  std::string db = "admin";
};

struct User {
  std::string name;
  std::string password;
  std::string db = "admin";  // the authentication database
  std::vector<Role> roles = {Role{"root", "admin"}};
  std::vector<std::string> mechanisms = {"SCRAM-SHA-1", "SCRAM-SHA-256"};
};

// What a connection may do once a user has authenticated on it.
// Plain value type: owner thread only.
struct Grant {
  std::string user;
  std::string db;
  std::vector<Role> roles;

  bool may_read(const std::string& on_db) const;
  bool may_write(const std::string& on_db) const;
  bool may_list_all_databases() const;
};

// A user's derived SCRAM secrets for one mechanism. Plain value type.
struct ScramKeys {
  std::string salt;
  int iterations = 0;
  std::string stored_key;
  std::string server_key;
};

// Any thread.
class UserStore {
 public:
  // Throws std::invalid_argument for an unknown role or mechanism. The SCRAM
  // keys are derived here once, so a logon costs no key derivation.
  void add(const User& u);
  bool empty() const;
  // Mechanisms the user may use; nullopt when there is no such user.
  std::optional<std::vector<std::string>> mechanisms(const std::string& db, const std::string& name) const;
  bool keys(const std::string& db, const std::string& name, const std::string& mechanism, ScramKeys& out,
            std::vector<Role>& roles) const;

 private:
  struct Record {
    User user;
    ScramKeys sha1;
    ScramKeys sha256;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Record> users_;
};

// One SCRAM conversation on one connection. Owner thread only.
class ScramConversation {
 public:
  ScramConversation(const UserStore& users, std::string db, std::string mechanism)
      : users_(users), db_(std::move(db)), mechanism_(std::move(mechanism)) {}

  enum class Step { Continue, Done, Failed };
  // client-first in, server-first out.
  Step start(const std::string& client_first, std::string& reply);
  // client-final in, server-final out; Done once the proof checked.
  Step finish(const std::string& client_final, std::string& reply);

  const std::string& user() const { return user_; }
  const std::string& db() const { return db_; }
  const std::string& mechanism() const { return mechanism_; }
  const std::vector<Role>& roles() const { return roles_; }
  bool proven() const { return proven_; }

 private:
  const UserStore& users_;
  std::string db_;
  std::string mechanism_;
  std::string user_;
  std::string gs2_header_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  ScramKeys keys_;
  std::vector<Role> roles_;
  bool started_ = false;
  bool proven_ = false;
};

std::string base64_encode(const std::string& in);
// False for anything that is not canonical padded base64.
bool base64_decode(const std::string& in, std::string& out);

}  // namespace testkit::mongo
