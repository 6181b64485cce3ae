#pragma once
// A throw-away PKI for TLS tests: a CA and a server certificate for
// 127.0.0.1 and localhost signed by it, made with OpenSSL at run time so no
// key is ever committed.

#include <string>

#include "common/result.h"

namespace testkit::mongo {

// Plain value type.
struct TestPki {
  std::string ca_file;      // CA certificate (PEM): the driver's tlsCAFile
  std::string server_file;  // server certificate followed by its private key (PEM)
};

// Writes ca.pem and server.pem into `dir`, which must exist. The key file is 0600.
common::WErr make_test_pki(const std::string& dir, TestPki& out);

}  // namespace testkit::mongo
