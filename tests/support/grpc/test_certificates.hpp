// Certificates made at test time for TLS tests: a certificate authority and a server certificate
// it signs, all PEM. Nothing is stored; every call makes fresh keys.
#pragma once

#include <string>
#include <vector>

namespace tavoro::testing {

struct TestCertificates {
  std::string ca_pem;           // the authority's self-signed certificate
  std::string server_cert_pem;  // the server's certificate, signed by the authority
  std::string server_key_pem;   // the server's private key
};

// A new authority and a server certificate for `names` (DNS names; "127.0.0.1" and "::1" become
// IP addresses), valid from an hour ago for a day. Throws std::runtime_error when OpenSSL fails.
[[nodiscard]] TestCertificates make_test_certificates(const std::vector<std::string>& names = {
                                                          "localhost", "127.0.0.1"});

}  // namespace tavoro::testing
