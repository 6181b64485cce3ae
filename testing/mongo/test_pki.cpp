/*
 * Generates two P-256 keys and builds a short-lived certificate chain from them: a self-signed CA,
 * then a localhost server certificate signed by it. make_cert serves both cases, and the CA must
 * come first because its name, key identifier and private key go into the second certificate. The
 * results are written as PEM files, and the CA's private key is not among them, so no further
 * certificates can be issued once the call returns.
 */
#include "testing/mongo/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "common/atomic_file.h"

namespace testkit::mongo {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The certificate takes its own copy of the extension, so the local one is freed whether or not
// adding it succeeded. Position -1 appends.
bool add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Signed by issuer/issuer_key, or self-signed when issuer is null.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  Cert x(X509_new());
  if (!x) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Starting one hour in the past tolerates a small clock difference between the two sides. The
  // end is seven days, or 604800 seconds, from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("halvo tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate repeats its own subject here, so the name entries must already be in
  // place.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code which certificates to read: "hash" below takes the
  // subject's public key, set above, and "keyid:always" takes the issuer's key identifier, which
  // the CA got from its own pass through this function.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  bool ok = add_ext(x.get(), &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            add_ext(x.get(), &ctx, NID_key_usage,
                    ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment") &&
            add_ext(x.get(), &ctx, NID_subject_key_identifier, "hash");
  if (ok && !ca)
    ok = add_ext(x.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
         add_ext(x.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
         add_ext(x.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers all the fields and extensions set before it.
  if (!ok || X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return x;
}

// Either part may be null and is then left out. The key is written without encryption, as no
// cipher is given. The text is copied out before BIO_free, since data points into the BIO's own
// buffer.
std::string pem(X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (cert) PEM_write_bio_X509(bio, cert);
  if (key) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

common::WErr make_test_pki(const std::string& dir, TestPki& out) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return common::WErr::failure("EC key generation failed");
  Cert ca = make_cert(ca_key.get(), "halvo test CA", nullptr, nullptr, true, 1);
  if (!ca) return common::WErr::failure("CA certificate failed");
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, 2);
  if (!server) return common::WErr::failure("server certificate failed");
  // Both paths are set before anything is written, so they are filled in even when a write fails.
  out.ca_file = dir + "/ca.pem";
  out.server_file = dir + "/server.pem";
  if (auto r = common::write_file_atomic(out.ca_file, pem(ca.get(), nullptr), 0644); !r) return r;
  return common::write_file_atomic(out.server_file, pem(server.get(), server_key.get()), 0600);
}

}  // namespace testkit::mongo
