/*
 * Builds a two-level certificate chain in memory with OpenSSL and returns it as PEM text.
 * make_test_certificates first makes a self-signed authority, then a server certificate that
 * carries the authority's name as issuer and is signed with the authority's key. For each
 * certificate the order is fields, extensions, signature: the signature covers the rest, so a
 * later change would invalidate it. Failed checks throw, and the unique_ptr aliases free what was
 * already allocated.
 */
#include "test_certificates.hpp"

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tavoro::testing {

namespace {

// The free function is a template argument, so the deleter holds no state and each alias can be
// default-constructed from a raw pointer alone.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // The context lets extension text refer to issuer and subject; for a self-signed certificate
  // both are the same object.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this function still owns the extension and has to free it.
  X509_EXTENSION_free(extension);
}

// An unsigned certificate for `subject_key` named `common_name`, issued by `issuer` (itself when
// null).
Certificate new_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                            long serial) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Offsets are in seconds from now. Starting an hour back keeps the certificate valid for a peer
  // whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-issued certificate copies its own subject as issuer, so the common name must be set
  // before this point.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
  // X509_sign returns the signature's size, and 0 on failure, hence the comparison with zero.
  check(X509_sign(certificate, key, EVP_sha256()) > 0, "signing");
}

std::string pem_of(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO
  // is freed on return.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string subject_alt_names(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ",";
    const bool address =
        name.find_first_not_of("0123456789.:abcdef") == std::string::npos &&
        (name.find('.') != std::string::npos || name.find(':') != std::string::npos);
    text += (address ? "IP:" : "DNS:") + name;
  }
  return text;
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& names) {
  Key ca_key = new_key();
  Certificate ca = new_certificate(ca_key.get(), "tavoro test authority", nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(ca.get(), ca_key.get());

  Key server_key = new_key();
  Certificate server =
      new_certificate(server_key.get(), names.empty() ? "localhost" : names.front(), ca.get(), 2);
  add_extension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // With no names the extension is left out altogether, and the common name "localhost" is the
  // certificate's one name.
  if (!names.empty())
    add_extension(server.get(), ca.get(), NID_subject_alt_name, subject_alt_names(names));
  sign(server.get(), ca_key.get());

  return TestCertificates{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

}  // namespace tavoro::testing
