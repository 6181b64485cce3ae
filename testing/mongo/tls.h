#pragma once
// Server-side TLS with OpenSSL, and the byte stream a connection reads and
// writes, plain or over TLS.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testkit::mongo {

// Immutable after construction: any thread.
class TlsContext {
 public:
  // cert_file holds the certificate chain in PEM, and the private key too
  // unless key_file names it. nullptr with `error` set on failure.
  static std::unique_ptr<TlsContext> create(const std::string& cert_file, const std::string& key_file,
                                            std::string& error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// Owns the socket. Owner thread only, except shutdown(), which any thread
// may call to wake a blocked read or write.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Server handshake; false with `error` set when the client does not speak TLS.
  bool start_tls(SSL_CTX* ctx, std::string& error);
  bool read_full(uint8_t* p, size_t n);
  bool write_full(const uint8_t* p, size_t n);
  void shutdown();

 private:
  // Plain reads go through this buffer: one recv usually brings a whole request.
  bool fill();

  int fd_;
  SSL* ssl_ = nullptr;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace testkit::mongo
