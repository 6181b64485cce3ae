#pragma once
// A throw-away PKI for EAP-TLS: a CA, a server certificate for the RADIUS
// server and a client certificate for the subscriber, made by the openssl
// program at run time so that no key is ever committed. RSA 2048: the chain
// then spans several EAP-TLS fragments and each fragment several
// EAP-Message attributes. Stateless (any thread).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/atomic_file.h"

namespace testkit::subscriber {

struct EapTlsPki {
  std::string ca_cert;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string client_name;  // the client certificate's CN
};

// Writes the files into `dir`, which must exist; keys are 0600. Throws
// std::runtime_error with openssl's output.
inline EapTlsPki make_eap_tls_pki(const std::string& dir, const std::string& client_name = "alice") {
  namespace fs = std::filesystem;
  const auto at = [&](const char* f) { return (fs::path(dir) / f).string(); };
  const auto run = [](const std::vector<std::string>& argv) {
    const auto r = common::run_command(argv);
    if (!r.ok()) throw std::runtime_error("openssl " + argv[1] + " failed: " + r.error + r.err);
  };
  if (client_name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos)
    throw std::runtime_error("pki: client name must be lower-case letters, digits, '-' or '.'");
  EapTlsPki p;
  p.ca_cert = at("ca.pem");
  p.server_cert = at("server.pem");
  p.server_key = at("server.key");
  p.client_cert = at("client.pem");
  p.client_key = at("client.key");
  p.client_name = client_name;
  if (!common::write_file_atomic(at("ext.cnf"),
                                 "[server]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,"
                                 "keyEncipherment\nextendedKeyUsage=serverAuth\n"
                                 "[client]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,"
                                 "keyEncipherment\nextendedKeyUsage=clientAuth\n",
                                 0644))
    throw std::runtime_error("pki: cannot write ext.cnf");
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca.key"), "-out", p.ca_cert, "-days",
       "2", "-subj", "/O=halvo tests/CN=halvo test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  const auto leaf = [&](const char* section, const std::string& cn, const std::string& key, const std::string& cert,
                        const char* serial) {
    const std::string csr = cert + ".csr";
    run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
         "/O=halvo tests/CN=" + cn});
    run({"openssl", "x509", "-req", "-in", csr, "-CA", p.ca_cert, "-CAkey", at("ca.key"), "-set_serial", serial, "-days",
         "2", "-sha256", "-extfile", at("ext.cnf"), "-extensions", section, "-out", cert});
  };
  leaf("server", "radius.test", p.server_key, p.server_cert, "2");
  leaf("client", client_name, p.client_key, p.client_cert, "3");
  for (const std::string& k : {at("ca.key"), p.server_key, p.client_key})
    fs::permissions(k, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  return p;
}

}  // namespace testkit::subscriber
