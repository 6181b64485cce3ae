/*
 * Decides whether bytes are strict UTF-8 and computes MD5 and HMAC-MD5 digests through OpenSSL.
 * Bad text is an ordinary false, while a digest that cannot be computed throws, so a returned
 * digest always has its full sixteen bytes.
 */
#include "kesta/codec/wire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>

namespace kesta::wire {

bool valid_utf8(ByteView b) {
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (b.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b[i + k] & 0x3f);
    }
    // The minimum catches overlong forms: c0 80 decodes to 0, which is below 0x80. These checks
    // need the whole code point, so they come after the loop.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

namespace {
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

// A failure of the crypto library here is an exhausted process, not input:
// it is raised, never passed off as a digest.
Digest md5(std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  Digest out{};
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == out.size();
  if (!ok) throw std::runtime_error("MD5 digest failed");
  return out;
}

Digest hmac_md5(ByteView key, ByteView data) {
  Digest out{};
  unsigned int n = 0;
  // An empty view may have a null pointer, which OpenSSL can take as no key given. A real address
  // with length 0 means an empty key.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (!HMAC(EVP_md5(), k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n) || n != out.size())
    throw std::runtime_error("HMAC-MD5 digest failed");
  return out;
}

}  // namespace kesta::wire
