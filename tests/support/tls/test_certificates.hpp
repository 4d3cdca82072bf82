// Certificates for TLS tests: a fresh certificate authority and a server certificate signed by
// it, made with the openssl command-line tool when a test asks for them. Nothing is stored in the
// repository and nothing outlives the test process.
#pragma once

#include <string>

namespace tavoro::testing {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate
  std::string server_cert_pem;  // for "localhost", "tx.test" and 127.0.0.1, signed by the CA
  std::string server_key_pem;   // the server certificate's private key
};

// A new authority with its server certificate (EC P-256 keys, valid for a day). Each call makes
// a different authority, so one set's CA does not verify another set's server. Throws
// std::runtime_error, with openssl's output, when a certificate cannot be made.
[[nodiscard]] TestCertificates make_test_certificates();

}  // namespace tavoro::testing
