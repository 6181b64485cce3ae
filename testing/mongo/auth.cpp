/*
 * Keeps users with their SCRAM keys, runs the server side of the SCRAM exchange and decides what
 * roles permit. UserStore::add turns a password into salted keys once; ScramConversation::start
 * copies them out by user and mechanism and answers with salt, count and nonce, and finish checks
 * the client's proof against them. start must succeed before finish, and the exact texts exchanged
 * are kept between the two because the proof is computed over them. The store guards its map with
 * a mutex, while a conversation takes no lock of its own.
 */
#include "testing/mongo/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace testkit::mongo {

namespace {

// MongoDB's defaults for scramIterationCount and scramSHA256IterationCount.
constexpr int kSha1Iterations = 10000;
constexpr int kSha256Iterations = 15000;

// Any name but SCRAM-SHA-256 means SHA-1 here. UserStore::add admits just the two names, and
// keys() refuses a mechanism the user doesn't list.
const EVP_MD* digest_of(const std::string& mechanism) {
  return mechanism == "SCRAM-SHA-256" ? EVP_sha256() : EVP_sha1();
}

std::string hash(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Throws rather than return the zero-filled buffer if the generator fails, as salts and nonces
// depend on it.
std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return s;
}

// The unsigned loop variable keeps bytes from 0x80 up as two hex digits instead of a negative
// number.
std::string hex_lower(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// PBKDF2 stretches the password to one digest length. From that come StoredKey, a hash of the
// client key, and ServerKey; the password and the client key are not kept in the result.
ScramKeys derive(const EVP_MD* md, const std::string& password, int iterations, size_t salt_len) {
  ScramKeys k;
  k.salt = random_bytes(salt_len);
  k.iterations = iterations;
  std::string salted(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(k.salt.data()), static_cast<int>(k.salt.size()), iterations,
                    md, static_cast<int>(salted.size()), reinterpret_cast<unsigned char*>(salted.data()));
  k.stored_key = hash(md, hmac(md, salted, "Client Key"));
  k.server_key = hmac(md, salted, "Server Key");
  return k;
}

bool global_role(const std::string& r) { return r == "root" || r == "readAnyDatabase" || r == "readWriteAnyDatabase"; }
bool db_role(const std::string& r) { return r == "read" || r == "readWrite" || r == "dbOwner"; }

// RFC 5802 saslname: "=2C" and "=3D" stand for ',' and '='; no other '='.
bool decode_saslname(const std::string& in, std::string& out) {
  // "a=2Cb" becomes "a,b". An escape cut short at the end of the text compares unequal to both
  // forms and fails, and so does an empty name.
  out.clear();
  for (size_t k = 0; k < in.size(); ++k) {
    if (in[k] == ',') return false;
    if (in[k] != '=') {
      out += in[k];
      continue;
    }
    if (in.compare(k, 3, "=2C") == 0) {
      out += ',';
    } else if (in.compare(k, 3, "=3D") == 0) {
      out += '=';
    } else {
      return false;
    }
    // Together with the loop's own increment this passes the three characters of the escape.
    k += 2;
  }
  return !out.empty();
}

// Keeps empty parts, so "a,,b" gives three, and returns at least one part even for empty text.
// Callers may therefore read the first element unchecked.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

// A comma would split the nonce into two attributes when the messages are parsed.
bool printable_nonce(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n)
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  return true;
}

}  // namespace

bool Grant::may_read(const std::string& on_db) const {
  for (const auto& r : roles) {
    if (global_role(r.role)) return true;
    if (db_role(r.role) && r.db == on_db) return true;
  }
  return false;
}

// Stricter than may_read: "read" and "readAnyDatabase" grant nothing here, and a database role
// counts only on the database it names.
bool Grant::may_write(const std::string& on_db) const {
  for (const auto& r : roles) {
    if (r.role == "root" || r.role == "readWriteAnyDatabase") return true;
    if ((r.role == "readWrite" || r.role == "dbOwner") && r.db == on_db) return true;
  }
  return false;
}

bool Grant::may_list_all_databases() const {
  for (const auto& r : roles)
    if (global_role(r.role)) return true;
  return false;
}

// All checks come before any key is derived or stored, so a rejected user leaves the store as it
// was.
void UserStore::add(const User& u) {
  if (u.name.empty()) throw std::invalid_argument("user name is empty");
  for (const auto& r : u.roles) {
    if (global_role(r.role)) {
      if (r.db != "admin") throw std::invalid_argument(fmt::format("role {} exists only on admin", r.role));
    } else if (!db_role(r.role)) {
      throw std::invalid_argument(fmt::format("unknown role {}", r.role));
    }
  }
  for (const auto& m : u.mechanisms)
    if (m != "SCRAM-SHA-1" && m != "SCRAM-SHA-256") throw std::invalid_argument(fmt::format("unknown mechanism {}", m));
  Record rec;
  rec.user = u;
  // SCRAM-SHA-1 in MongoDB runs over the hex MD5 of "user:mongo:password".
  std::string digested = hex_lower(hash(EVP_md5(), u.name + ":mongo:" + u.password));
  // Both key sets are derived whatever mechanisms the user lists; keys() does the restricting.
  // Each salt is four bytes shorter than its digest: 20 - 4 = 16 and 32 - 4 = 28.
  rec.sha1 = derive(EVP_sha1(), digested, kSha1Iterations, 16);
  rec.sha256 = derive(EVP_sha256(), u.password, kSha256Iterations, 28);
  // Locked only now, so the slow derivations above don't hold up other callers. An existing user
  // with the same database and name is replaced.
  std::lock_guard lk(mu_);
  users_[{u.db, u.name}] = std::move(rec);
}

bool UserStore::empty() const {
  std::lock_guard lk(mu_);
  return users_.empty();
}

// Empty optional means no such user, which differs from a user with an empty mechanism list.
std::optional<std::vector<std::string>> UserStore::mechanisms(const std::string& db, const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = users_.find({db, name});
  if (it == users_.end()) return std::nullopt;
  return it->second.user.mechanisms;
}

bool UserStore::keys(const std::string& db, const std::string& name, const std::string& mechanism, ScramKeys& out,
                     std::vector<Role>& roles) const {
  std::lock_guard lk(mu_);
  auto it = users_.find({db, name});
  if (it == users_.end()) return false;
  const auto& mechs = it->second.user.mechanisms;
  if (std::find(mechs.begin(), mechs.end(), mechanism) == mechs.end()) return false;
  // Copied under the lock, so a conversation keeps its keys even if the user is replaced
  // meanwhile. When the function returns false, neither output has been touched.
  out = mechanism == "SCRAM-SHA-256" ? it->second.sha256 : it->second.sha1;
  roles = it->second.user.roles;
  return true;
}

ScramConversation::Step ScramConversation::start(const std::string& client_first, std::string& reply) {
  if (started_) return Step::Failed;
  // Set before anything is checked, so a conversation whose first message failed can't be started
  // again.
  started_ = true;
  // gs2 header: no channel binding ("n") or client supports it but server does not ("y"); no authzid.
  if (client_first.rfind("n,,", 0) != 0 && client_first.rfind("y,,", 0) != 0) return Step::Failed;
  gs2_header_ = client_first.substr(0, 3);
  client_first_bare_ = client_first.substr(3);
  auto attrs = split_commas(client_first_bare_);
  // The name must come first and the nonce second; further attributes are accepted and ignored.
  if (attrs.size() < 2 || attrs[0].rfind("n=", 0) != 0 || attrs[1].rfind("r=", 0) != 0) return Step::Failed;
  if (!decode_saslname(attrs[0].substr(2), user_)) return Step::Failed;
  std::string client_nonce = attrs[1].substr(2);
  if (!printable_nonce(client_nonce)) return Step::Failed;
  if (!users_.keys(db_, user_, mechanism_, keys_, roles_)) return Step::Failed;
  // 24 random bytes encode to 32 characters without padding. The client's part stays in front, as
  // SCRAM requires, so the client can recognise its own nonce.
  nonce_ = client_nonce + base64_encode(random_bytes(24));
  server_first_ = fmt::format("r={},s={},i={}", nonce_, base64_encode(keys_.salt), keys_.iterations);
  reply = server_first_;
  return Step::Continue;
}

ScramConversation::Step ScramConversation::finish(const std::string& client_final, std::string& reply) {
  // An empty stored key means start failed before the lookup succeeded.
  if (!started_ || proven_ || keys_.stored_key.empty()) return Step::Failed;
  // The proof is the last attribute, and everything before it is signed, so the text is cut at the
  // last ",p=".
  size_t p = client_final.rfind(",p=");
  if (p == std::string::npos) return Step::Failed;
  std::string without_proof = client_final.substr(0, p);
  std::string proof;
  if (!base64_decode(client_final.substr(p + 3), proof)) return Step::Failed;
  auto attrs = split_commas(without_proof);
  if (attrs.size() < 2 || attrs[0].rfind("c=", 0) != 0 || attrs[1].rfind("r=", 0) != 0) return Step::Failed;
  std::string binding;
  // The client must repeat its opening header in base64: "n,," arrives as "biws".
  if (!base64_decode(attrs[0].substr(2), binding) || binding != gs2_header_) return Step::Failed;
  if (attrs[1].substr(2) != nonce_) return Step::Failed;
  const EVP_MD* md = digest_of(mechanism_);
  // Must be the same bytes the client signed, hence the kept texts instead of ones rebuilt from
  // parsed fields.
  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + without_proof;
  std::string client_signature = hmac(md, keys_.stored_key, auth_message);
  // The XOR loop below indexes both strings by the proof's length.
  if (proof.size() != client_signature.size()) return Step::Failed;
  std::string client_key(proof.size(), '\0');
  // The proof is the client key XORed with the signature, so a second XOR recovers the key. Its
  // hash must equal StoredKey, which shows knowledge of the password without sending it.
  for (size_t k = 0; k < proof.size(); ++k) client_key[k] = static_cast<char>(proof[k] ^ client_signature[k]);
  std::string stored = hash(md, client_key);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (stored.size() != keys_.stored_key.size() ||
      CRYPTO_memcmp(stored.data(), keys_.stored_key.data(), stored.size()) != 0)
    return Step::Failed;
  proven_ = true;
  // Lets the client verify in turn that the server holds this user's ServerKey.
  reply = "v=" + base64_encode(hmac(md, keys_.server_key, auth_message));
  return Step::Done;
}

std::string base64_encode(const std::string& in) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte; its return value leaves
  // that out, and the resize drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool base64_decode(const std::string& in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (in.size() % 4 != 0) return false;
  for (size_t k = 0; k < in.size(); k += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[k + static_cast<size_t>(j)];
      // Padding is accepted only in the last two places of the final group, and nothing but
      // padding may follow it.
      if (c == '=' && k + 4 == in.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;
      v[j] = val(c);
      if (v[j] < 0) return false;
    }
    // Four 6-bit values make 24 bits, or three bytes. One '=' leaves two of them and two leave
    // one, so "QQ==" decodes to "A".
    uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(w & 0xff);
  }
  return true;
}

}  // namespace testkit::mongo
