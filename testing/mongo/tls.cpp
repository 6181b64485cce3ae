/*
 * Loads a server certificate and key into an OpenSSL context, and moves exact byte counts over a
 * socket, either plain or through TLS. A stream starts plain; start_tls() must come before the
 * first read_full(), since plain reads may buffer bytes that OpenSSL would then miss. After it,
 * reads and writes go through ssl_ and the plain buffer stays unused.
 */
#include "testing/mongo/tls.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testkit::mongo {

namespace {

// Takes the oldest queued error, then empties the thread's queue so that a later failure does not
// report a stale one.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::create(const std::string& cert_file, const std::string& key_file,
                                               std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = openssl_error();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With no key file named, the key is read from the certificate's PEM file.
  const std::string& key = key_file.empty() ? cert_file : key_file;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    error = "certificate " + cert_file + ": " + openssl_error();
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "private key " + key + ": " + openssl_error();
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "private key does not match the certificate: " + openssl_error();
  } else {
    // The TlsContext now owns ctx; the failing branches fall through to the free below.
    return std::unique_ptr<TlsContext>(new TlsContext(ctx));
  }
  SSL_CTX_free(ctx);
  return nullptr;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Stream::~Stream() {
  // SSL_set_fd leaves the socket's ownership here, so SSL_free does not close it.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool Stream::start_tls(SSL_CTX* ctx, std::string& error) {
  // A plain client waits for a reply that a TLS handshake never sends; see
  // what it speaks and hang up at once, as mongod does.
  uint8_t first = 0;
  ssize_t n;
  do {
    // MSG_PEEK leaves the byte in the socket, where SSL_accept needs it as the start of the
    // handshake.
    n = ::recv(fd_, &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    error = "connection closed before the TLS handshake";
    return false;
  }
  if (first != 0x16) {  // TLS handshake record
    error = "client does not speak TLS; this server requires it";
    return false;
  }
  ssl_ = SSL_new(ctx);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
    error = openssl_error();
    return false;
  }
  if (SSL_accept(ssl_) != 1) {
    error = "TLS handshake failed: " + openssl_error();
    return false;
  }
  return true;
}

// False on an error or end of stream, even if part of p is already filled.
bool Stream::read_full(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (ssl_) {
      int r = SSL_read(ssl_, p + got, static_cast<int>(std::min<size_t>(n - got, 1 << 30)));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        ERR_clear_error();
        return false;
      }
      got += static_cast<size_t>(r);
    } else {
      // fill() discards the buffer, so it runs only once all is consumed. If one recv brings 100
      // bytes and 16 are wanted, the other 84 serve the next call.
      if (begin_ == end_ && !fill()) return false;
      size_t take = std::min(n - got, end_ - begin_);
      std::memcpy(p + got, buf_.data() + begin_, take);
      begin_ += take;
      got += take;
    }
  }
  return true;
}

bool Stream::fill() {
  begin_ = end_ = 0;
  while (true) {
    ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    end_ = static_cast<size_t>(r);
    return true;
  }
}

bool Stream::write_full(const uint8_t* p, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    if (ssl_) {
      int r = SSL_write(ssl_, p + sent, static_cast<int>(std::min<size_t>(n - sent, 1 << 30)));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        ERR_clear_error();
        return false;
      }
      sent += static_cast<size_t>(r);
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process.
      ssize_t r = ::send(fd_, p + sent, n - sent, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      sent += static_cast<size_t>(r);
    }
  }
  return true;
}

// The descriptor stays open until the destructor, so its number cannot be reused while the owner
// thread still uses it.
void Stream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace testkit::mongo
