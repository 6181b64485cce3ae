/*
 * Exercises seal and open on in-memory images, then write_keyring and read_keyring on a real file,
 * and last the path lookup in the environment. The tests share the key kKey and the helper sealed,
 * which uses the lowest N the reader accepts, so that opening an image once per byte stays quick.
 * Several tests patch or slice an image at fixed offsets and so depend on the header that
 * FileFollowsTheDocumentedLayout spells out: cost at 6 to 8, salt at 10, nonce at 26, sealed
 * length at 38, ciphertext at 42.
 */
#include "common/keyring.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/atomic_file.h"
#include "testing/support/common/logging_testing.h"

namespace common::keyring {
namespace {

// Cheap cost for tests; the reader takes the cost from the file.
const KdfParams kFast{10, 8, 1};
const std::string kKey = "c2VjcmV0IGtleSB0ZXh0\nbGluZSB0d28=\n";

// EXPECT and not ASSERT, because the ASSERT macros work only in functions returning void. After a
// failed seal the caller goes on with whatever out holds.
std::string sealed(const std::vector<Entry>& entries, std::string_view key = kKey) {
  std::string out;
  WErr r = seal(entries, key, out, kFast);
  EXPECT_TRUE(r.ok) << r.error;
  return out;
}

TEST(Keyring, RoundTripKeepsEveryEntryAndLaterDuplicatesWin) {
  // The explicit length 5 keeps the bytes after the embedded NUL; without it the string would end
  // after "a".
  std::string binary("a\0b\xff\n", 5);
  std::string image = sealed({{"veltrin", "mongodb.password", "first"},
                              {"other", "user", binary},
                              {"veltrin", "empty", ""},
                              {"veltrin", "mongodb.password", "second"}});
  KeyringRead r = open(image, kKey);
  ASSERT_TRUE(r.ok()) << r.text;
  // Four entries went in; the two for mongodb.password collapse into one.
  ASSERT_EQ(r.entries.size(), 3u);
  ASSERT_NE(r.find("veltrin", "mongodb.password"), nullptr);
  EXPECT_EQ(r.find("veltrin", "mongodb.password")->secret, "second");
  EXPECT_EQ(r.find("other", "user")->secret, binary);
  EXPECT_EQ(r.find("veltrin", "empty")->secret, "");
  EXPECT_EQ(r.find("veltrin", "nobody"), nullptr);
  EXPECT_EQ(r.find("mongodb.password", "veltrin"), nullptr);
}

TEST(Keyring, EachSealUsesFreshSaltAndNonce) {
  std::vector<Entry> e{{"s", "u", "p"}};
  std::string a = sealed(e), b = sealed(e);
  ASSERT_EQ(a.size(), b.size());
  // Bytes 10 to 37 are the 16-byte salt and the 12-byte nonce. What follows the header must differ
  // too, although key and entries are the same.
  EXPECT_NE(a.substr(10, 28), b.substr(10, 28));
  EXPECT_NE(a.substr(42), b.substr(42));
}

TEST(Keyring, AnyOtherKeyIsRefusedWithoutEntries) {
  std::string image = sealed({{"veltrin", "mongodb.password", "x"}});
  // The whole key text counts, so losing the final line break, or gaining one, makes a different
  // key.
  std::string no_line_end = kKey.substr(0, kKey.size() - 1);
  for (std::string key : {std::string("wrong"), no_line_end, kKey + "\n"}) {
    KeyringRead r = open(image, key);
    EXPECT_EQ(r.error, KeyringError::Unlock) << key;
    EXPECT_TRUE(r.entries.empty());
  }
  EXPECT_EQ(open(image, "").error, KeyringError::BadKey);
  std::string out;
  EXPECT_FALSE(seal({{"s", "u", "p"}}, "", out, kFast).ok);
}

TEST(Keyring, EveryAlteredByteIsRefusedWhole) {
  std::string image = sealed({{"veltrin", "mongodb.password", "pw"}});
  for (size_t i = 0; i < image.size(); ++i) {
    std::string bad = image;
    // Flipping the low bit changes the byte whatever its value. The kind of error depends on the
    // field: the version goes from 1 to 0, while log2 N goes from 10 to 11, a cost within bounds
    // that derives another key. So only the refusal is asserted.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    KeyringRead r = open(bad, kKey);
    EXPECT_FALSE(r.ok()) << "byte " << i;
    EXPECT_TRUE(r.entries.empty()) << "byte " << i;
    EXPECT_FALSE(r.text.empty());
  }
}

TEST(Keyring, TruncatedOrExtendedFileIsRefused) {
  std::string image = sealed({{"veltrin", "mongodb.password", "pw"}});
  for (size_t n = 0; n < image.size(); ++n) {
    KeyringRead r = open(std::string_view(image).substr(0, n), kKey);
    EXPECT_FALSE(r.ok()) << n;
    EXPECT_TRUE(r.entries.empty());
    // Below four bytes the leading mark is itself incomplete, so the kind of error is left open
    // there.
    if (n >= 4) {
      EXPECT_EQ(r.error, KeyringError::Truncated) << n;
    }
  }
  EXPECT_EQ(open(image + '\0', kKey).error, KeyringError::BadFormat);
  EXPECT_EQ(open("not a keyring file at all", kKey).error, KeyringError::BadFormat);
}

// Headers a crafted file could carry: refused before any key derivation, so
// an attacker cannot make the reader allocate gigabytes.
TEST(Keyring, HeaderOutsideWhatTheReaderTakesIsUnsupported) {
  // Each case patches one byte of a copy that has r = 8. A log2 N of 20 is within its own range,
  // but 128 * 8 * 2^20 is 1 GiB, above the 256 MiB of kMaxKdfMemory. Offset 38 is the top byte of
  // the big-endian length, so 0xFF there means at least 0xFF000000 against a bound of 2^20.
  std::string image = sealed({{"s", "u", "p"}});
  struct Case {
    size_t at;
    uint8_t value;
    KeyringError want;
  } cases[] = {
      {4, 2, KeyringError::Unsupported},    // version
      {5, 2, KeyringError::Unsupported},    // KDF
      {9, 0, KeyringError::Unsupported},    // cipher
      {6, 9, KeyringError::Unsupported},    // N too small
      {6, 21, KeyringError::Unsupported},   // N too large
      {6, 20, KeyringError::Unsupported},   // 128 * r * N above the memory bound
      {7, 0, KeyringError::Unsupported},    // r
      {8, 17, KeyringError::Unsupported},   // p
      {38, 0xFF, KeyringError::BadFormat},  // sealed length above the bound
  };
  for (const auto& c : cases) {
    std::string bad = image;
    bad[c.at] = static_cast<char>(c.value);
    EXPECT_EQ(open(bad, kKey).error, c.want) << "offset " << c.at << " value " << int(c.value);
  }
  std::string out;
  EXPECT_FALSE(seal({{"s", "u", "p"}}, kKey, out, KdfParams{25, 8, 1}).ok);
}

// Decodes a file by the documented layout alone, with the crypto library
// directly, so a change of the writer that the document does not follow fails.
TEST(Keyring, FileFollowsTheDocumentedLayout) {
  std::string image = sealed({{"veltrin", "mongodb.password", "pw!"}});
  const auto* b = reinterpret_cast<const uint8_t*>(image.data());
  ASSERT_EQ(image.substr(0, 4), "HKRF");
  EXPECT_EQ(b[4], 1);   // version
  EXPECT_EQ(b[5], 1);   // scrypt
  EXPECT_EQ(b[6], 10);  // log2 N
  EXPECT_EQ(b[7], 8);   // r
  EXPECT_EQ(b[8], 1);   // p
  EXPECT_EQ(b[9], 1);   // AES-256-GCM
  uint32_t len = (uint32_t{b[38]} << 24) | (uint32_t{b[39]} << 16) | (uint32_t{b[40]} << 8) | b[41];
  // GCM adds no padding, so the ciphertext is as long as the plaintext: 42 + 36 + 16 = 94 bytes
  // here. ASSERT, because the reads below rely on this size.
  ASSERT_EQ(image.size(), 42 + len + 16);

  uint8_t key[32];
  ASSERT_EQ(EVP_PBE_scrypt(kKey.data(), kKey.size(), b + 10, 16, 1024, 8, 1, 0, key, 32), 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(len, '\0');
  int n = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, b + 26), 1);
  // A null output buffer feeds the 42 header bytes as authenticated but unencrypted data. This has
  // to come before the ciphertext, or the tag check fails.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, b, 42), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(plain.data()), &n, b + 42, static_cast<int>(len)), 1);
  // The tag must be set before EVP_DecryptFinal_ex, which checks it; until that returns 1 the
  // plaintext is unverified.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(b + 42 + len)), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &n), 1);
  EVP_CIPHER_CTX_free(ctx);
  // A 2-byte entry count, then service and user with 2-byte lengths and the secret with a 4-byte
  // length, all big-endian. The size is summed by hand because the literal contains NULs.
  EXPECT_EQ(plain, std::string("\x00\x01"
                               "\x00\x07veltrin"
                               "\x00\x10mongodb.password"
                               "\x00\x00\x00\x03pw!",
                               2 + 2 + 7 + 2 + 16 + 4 + 3));
}

TEST(Keyring, FileIsWrittenWithMode0600AndReplaced) {
  logging::TempDir dir;
  std::string path = dir.file("keyring.data");
  EXPECT_EQ(read_keyring(path, kKey).error, KeyringError::NotFound);
  ASSERT_TRUE(write_keyring(path, kKey, {{"s", "u", "one"}}, kFast).ok);
  ASSERT_TRUE(write_keyring(path, kKey, {{"s", "u", "two"}}, kFast).ok);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  KeyringRead r = read_keyring(path, kKey);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.find("s", "u")->secret, "two");

  KeyringRead wrong = read_keyring(path, "other key");
  EXPECT_EQ(wrong.error, KeyringError::Unlock);
  // The message names the file but must not repeat the key that was tried.
  EXPECT_NE(wrong.text.find(path), std::string::npos);
  EXPECT_EQ(wrong.text.find("other key"), std::string::npos);

  // A directory exists at its path but cannot be read as a file, hence not NotFound.
  EXPECT_EQ(read_keyring(dir.path(), kKey).error, KeyringError::ReadFailed);
}

TEST(Keyring, DefaultCostRoundTrips) {
  std::string out;
  // The one test that derives a key at the default cost, 128 * 8 * 2^15 = 32 MiB, instead of the 1
  // MiB of kFast.
  ASSERT_TRUE(seal({{"s", "u", "p"}}, kKey, out).ok);
  EXPECT_EQ(static_cast<uint8_t>(out[6]), 15);
  KeyringRead r = open(out, kKey);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.find("s", "u")->secret, "p");
}

// The environment belongs to the whole process, so the variable is unset again at the end; a
// leftover path would be visible to tests run after this one.
TEST(Keyring, DataPathFromEnvironment) {
  ::unsetenv(kDataPathEnv);
  EXPECT_FALSE(data_path_from_env());
  ::setenv(kDataPathEnv, "", 1);
  EXPECT_FALSE(data_path_from_env());
  ::setenv(kDataPathEnv, "/some/where", 1);
  EXPECT_EQ(data_path_from_env().value_or(""), "/some/where");
  ::unsetenv(kDataPathEnv);
}

}  // namespace
}  // namespace common::keyring
