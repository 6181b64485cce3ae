/*
 * Stores service, user and secret entries in one encrypted file and reads them back. Writing goes
 * from the entry list to a flat byte string, which is encrypted with AES-256-GCM under a key that
 * scrypt derives from the caller's key and then written atomically. Reading runs the same steps
 * backwards and returns entries only after the authentication tag and the list's structure have
 * both been accepted. seal and open work on memory alone and share the byte layout, so a change to
 * one needs the same change in the other.
 */
#include "common/keyring.h"

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/atomic_file.h"

namespace common::keyring {

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'H', 'K', 'R', 'F'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKdfScrypt = 1;
constexpr uint8_t kCipherAes256Gcm = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;
// 42 bytes: magic at 0, version at 4, key derivation at 5, its three costs at 6 to 8, cipher at 9,
// salt at 10 to 25, nonce at 26 to 37 and the length at 38 to 41. open uses several of these
// offsets as plain numbers, so they must move along with any change here.
constexpr size_t kHeaderLen = 4 + 1 + 1 + 3 + 1 + kSaltLen + kNonceLen + 4;

// Wipes what it holds when it goes out of scope: derived keys and plaintext.
class Scrubbed {
 public:
  explicit Scrubbed(size_t n = 0) : data_(n, '\0') {}
  // OPENSSL_cleanse is used because a compiler may remove an ordinary memset on memory that is
  // about to be freed.
  ~Scrubbed() { OPENSSL_cleanse(data_.data(), data_.size()); }
  // Not copyable, so the contents cannot be duplicated by accident.
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
  std::string& str() { return data_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(data_.data()); }

 private:
  std::string data_;
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string openssl_error(std::string_view what) {
  // Takes the oldest queued error and drops the others, so that a later failure does not report a
  // leftover from this one.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

KeyringRead failure(KeyringError e, std::string text) {
  KeyringRead r;
  r.error = e;
  r.text = std::move(text);
  return r;
}

// Applied to the caller's costs in seal and to the file's in open, where they are not
// authenticated yet and must be limited before any memory is spent on them. The range test on
// log2_n comes first because it bounds the shift below. With log2_n 15 and r 8 the product is 128
// * 8 * 32768, or 32 MiB.
bool params_in_bounds(const KdfParams& p) {
  if (p.log2_n < kMinLog2N || p.log2_n > kMaxLog2N) return false;
  if (p.r == 0 || p.r > kMaxR || p.p == 0 || p.p > kMaxP) return false;
  return 128ull * p.r * (1ull << p.log2_n) <= kMaxKdfMemory;
}

bool derive(std::string_view key, const uint8_t* salt, const KdfParams& p, uint8_t* out) {
  // The file stores only the exponent: 15 stands for N = 32768. With r = 8 and p = 1 the limit
  // below is then 33555456 + 1048576 = 34604032 bytes.
  uint64_t n = 1ull << p.log2_n;
  // scrypt needs 128 * r * (N + p) bytes; leave headroom for its own accounting.
  uint64_t maxmem = 128ull * p.r * (n + p.p) + (1u << 20);
  return EVP_PBE_scrypt(key.data(), key.size(), salt, kSaltLen, n, p.r, p.p, maxmem, out, kKeyLen) == 1;
}

// Most significant byte first, as Reader expects: 258 is written as 01 02. Higher bits are cut
// off, so callers check the range beforehand.
void put_u16(std::string& s, size_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}
void put_u32(std::string& s, size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Bounds-checked reading of the decrypted entry list.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool u16(uint32_t& v) { return num(2, v); }
  bool u32(uint32_t& v) { return num(4, v); }
  bool text(size_t n, std::string& out) {
    // Compares with what is left rather than adding n to pos_, so a huge length cannot wrap
    // around; pos_ never passes the end.
    if (d_.size() - pos_ < n) return false;
    out.assign(d_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool at_end() const { return pos_ == d_.size(); }

 private:
  bool num(size_t width, uint32_t& v) {
    if (d_.size() - pos_ < width) return false;
    v = 0;
    // The cast to an unsigned byte matters: a byte of 0x80 or more could otherwise be
    // sign-extended and spoil the higher bits of v.
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_ + i]);
    pos_ += width;
    return true;
  }
  std::string_view d_;
  size_t pos_ = 0;
};

// Of several entries with the same service and user the last one wins but takes the place of the
// first: A=1, B=2, A=3 is stored as A=3, B=2. The list holds pointers into `in`, so nothing is
// copied before the output is built.
bool encode_entries(const std::vector<Entry>& in, std::string& out, std::string& why) {
  std::vector<const Entry*> unique;
  for (const auto& e : in) {
    bool replaced = false;
    for (auto& u : unique)
      if (u->service == e.service && u->user == e.user) {
        u = &e;
        replaced = true;
      }
    if (!replaced) unique.push_back(&e);
  }
  // The count is stored in 16 bits, as are the name lengths checked below.
  if (unique.size() > 0xFFFF) {
    why = "too many keyring entries";
    return false;
  }
  put_u16(out, unique.size());
  for (const Entry* e : unique) {
    if (e->service.size() > 0xFFFF || e->user.size() > 0xFFFF) {
      why = "keyring service or user name too long";
      return false;
    }
    put_u16(out, e->service.size());
    out += e->service;
    put_u16(out, e->user.size());
    out += e->user;
    put_u32(out, e->secret.size());
    out += e->secret;
  }
  // The same limit that open puts on the stored length, so a file that could not be opened again
  // is never produced.
  if (out.size() > kMaxSealedBytes) {
    why = "keyring entries too large";
    return false;
  }
  return true;
}

}  // namespace

// The pointer refers into entries, so it is valid only as long as this result lives unchanged;
// null when there is no match.
const Entry* KeyringRead::find(std::string_view service, std::string_view user) const {
  for (const auto& e : entries)
    if (e.service == service && e.user == user) return &e;
  return nullptr;
}

// `out` is assigned only at the very end, so after a failure the caller's string is as it was.
WErr seal(const std::vector<Entry>& entries, std::string_view key, std::string& out, const KdfParams& params) {
  if (key.empty()) return WErr::failure("keyring key is empty");
  if (!params_in_bounds(params)) return WErr::failure("keyring key derivation cost out of bounds");
  Scrubbed plain;
  std::string why;
  if (!encode_entries(entries, plain.str(), why)) return WErr::failure(why);

  std::string file;
  file.append(kMagic.begin(), kMagic.end());
  file.push_back(static_cast<char>(kVersion));
  file.push_back(static_cast<char>(kKdfScrypt));
  file.push_back(static_cast<char>(params.log2_n));
  file.push_back(static_cast<char>(params.r));
  file.push_back(static_cast<char>(params.p));
  file.push_back(static_cast<char>(kCipherAes256Gcm));
  // Salt and nonce are drawn anew for each call, so the same entries and key give a different file
  // each time. GCM depends on a nonce not being repeated under one key.
  std::array<uint8_t, kSaltLen + kNonceLen> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return WErr::failure(openssl_error("no random bytes for the keyring"));
  file.append(reinterpret_cast<const char*>(random.data()), random.size());
  // GCM output is as long as its input, so the length is known before encryption and can be part
  // of the header that the tag covers.
  put_u32(file, plain.str().size());
  const uint8_t* salt = random.data();
  const uint8_t* nonce = random.data() + kSaltLen;

  Scrubbed k(kKeyLen);
  if (!derive(key, salt, params, k.bytes())) return WErr::failure(openssl_error("keyring key derivation failed"));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Room for the encrypted list followed directly by the tag.
  std::string sealed(plain.str().size() + kTagLen, '\0');
  auto* sealed_bytes = reinterpret_cast<uint8_t*>(sealed.data());
  // The order is fixed by the cipher interface: choose the cipher, set the nonce length, give key
  // and nonce, then pass the header with a null output, which authenticates it without encrypting
  // it, and the entries last. The short-circuit stops at the first failure, and len ends up as the
  // count from the last update.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.bytes(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(file.data()),
                              static_cast<int>(file.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), sealed_bytes, &len, plain.bytes(), static_cast<int>(plain.str().size())) == 1;
  int tail = 0;
  // The tag exists only once the final step has run.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), sealed_bytes + len, &tail) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, sealed_bytes + plain.str().size()) == 1;
  if (!ok) return WErr::failure(openssl_error("keyring encryption failed"));
  file += sealed;
  out = std::move(file);
  return WErr::success();
}

// The checks run from cheap to costly, with the key derivation after all checks of the header and
// size. Data shorter than the magic counts as BadFormat, while a right magic with too little
// behind it is Truncated.
KeyringRead open(std::string_view data, std::string_view key) {
  if (key.empty()) return failure(KeyringError::BadKey, "keyring key is empty");
  if (data.size() < kMagic.size() || std::memcmp(data.data(), kMagic.data(), kMagic.size()) != 0)
    return failure(KeyringError::BadFormat, "not a keyring data file");
  if (data.size() < kHeaderLen) return failure(KeyringError::Truncated, "keyring data file is truncated");
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (byte(4) != kVersion) return failure(KeyringError::Unsupported, fmt::format("keyring format version {} not supported", byte(4)));
  if (byte(5) != kKdfScrypt || byte(9) != kCipherAes256Gcm)
    return failure(KeyringError::Unsupported, "keyring key derivation or cipher not supported");
  KdfParams params{byte(6), byte(7), byte(8)};
  if (!params_in_bounds(params))
    return failure(KeyringError::Unsupported, "keyring key derivation cost out of bounds");
  const size_t len_at = kHeaderLen - 4;
  uint32_t sealed_len = (uint32_t{byte(len_at)} << 24) | (uint32_t{byte(len_at + 1)} << 16) |
                        (uint32_t{byte(len_at + 2)} << 8) | byte(len_at + 3);
  // Bounded before it is used for an allocation and narrowed to int further down.
  if (sealed_len > kMaxSealedBytes) return failure(KeyringError::BadFormat, "keyring data length out of bounds");
  // A stored length of 100 requires exactly 42 + 100 + 16 = 158 bytes: 157 are reported as
  // truncated, 159 as having trailing bytes.
  size_t want = kHeaderLen + sealed_len + kTagLen;
  if (data.size() < want) return failure(KeyringError::Truncated, "keyring data file is truncated");
  if (data.size() > want) return failure(KeyringError::BadFormat, "keyring data file has trailing bytes");

  const auto* raw = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* salt = raw + 10;
  const uint8_t* nonce = salt + kSaltLen;
  Scrubbed k(kKeyLen);
  if (!derive(key, salt, params, k.bytes()))
    return failure(KeyringError::Crypto, openssl_error("keyring key derivation failed"));

  Scrubbed plain(sealed_len);
  std::array<uint8_t, kTagLen> tag{};
  std::memcpy(tag.data(), raw + kHeaderLen + sealed_len, kTagLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Mirrors the calls in seal and must pass the same header bytes, or the tag will not match. The
  // output in plain is not to be used until the final step below has accepted the tag.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.bytes(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, raw, static_cast<int>(kHeaderLen)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.bytes(), &len, raw + kHeaderLen, static_cast<int>(sealed_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
  if (!ok) return failure(KeyringError::Crypto, openssl_error("keyring decryption failed"));
  int tail = 0;
  // The tag comparison happens here. A wrong key and a changed byte look the same to it, so one
  // error stands for both.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.bytes() + len, &tail) != 1) {
    ERR_clear_error();
    return failure(KeyringError::Unlock, "wrong keyring key, or the keyring data file was altered");
  }

  // Authenticated: a malformed list here is a writer's fault, still refused whole.
  Reader rd(plain.str());
  uint32_t count = 0;
  KeyringRead r;
  if (!rd.u16(count)) return failure(KeyringError::BadContent, "keyring entry list is malformed");
  for (uint32_t i = 0; i < count; ++i) {
    Entry e;
    uint32_t n = 0;
    // The length n is reused for each field, which works because || evaluates from left to right
    // and stops at the first failed read.
    if (!rd.u16(n) || !rd.text(n, e.service) || !rd.u16(n) || !rd.text(n, e.user) || !rd.u32(n) ||
        !rd.text(n, e.secret))
      return failure(KeyringError::BadContent, "keyring entry list is malformed");
    r.entries.push_back(std::move(e));
  }
  // Bytes left over after the last entry mean that the count and the content disagree.
  if (!rd.at_end()) return failure(KeyringError::BadContent, "keyring entry list is malformed");
  return r;
}

KeyringRead read_keyring(const std::string& path, std::string_view key) {
  struct stat st {};
  // Looks only for a missing file, to give it an error of its own; any other stat failure is left
  // to read_file, which reports the reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return failure(KeyringError::NotFound, fmt::format("keyring data file {} not found", path));
  std::string data;
  if (WErr rd = read_file(path, data); !rd.ok)
    return failure(KeyringError::ReadFailed, fmt::format("keyring data file unreadable: {}", rd.error));
  KeyringRead r = open(data, key);
  if (!r.ok()) r.text = fmt::format("{}: {}", path, r.text);
  return r;
}

// `entries` is the whole new content, not an addition to what the file holds. Sealing is finished
// before the disk is touched, so an empty key or a bad cost leaves an existing file as it was.
WErr write_keyring(const std::string& path, std::string_view key, const std::vector<Entry>& entries,
                   const KdfParams& params) {
  std::string image;
  if (WErr s = seal(entries, key, image, params); !s.ok) return s;
  return write_file_atomic(path, image, 0600);
}

std::optional<std::string> data_path_from_env() {
  const char* v = std::getenv(kDataPathEnv);
  // A variable set to an empty string counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace common::keyring
