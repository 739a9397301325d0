/*
 * Creates a self-signed CA and issues leaf certificates from it, all with OpenSSL and P-256 keys.
 * The constructor makes a temporary directory, builds the CA, keeps its certificate and key as PEM
 * strings and writes only the certificate to disk. Issue() parses those strings again on each
 * call, so no OpenSSL object is held between calls. Both paths keep one order: makeCert fills the
 * fields, addExtension adds to them, and X509_sign comes last because its signature covers
 * everything set before it. A failed check() throws std::runtime_error.
 */
#include "support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

// The free function is a template argument, not a stored pointer, so a default-constructed deleter
// already knows what to call.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

PKey newKey() {
  PKey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The pointer from BIO_get_mem_data refers to the BIO's own buffer, so the bytes are copied out
// while the caller still holds the BIO.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM encoding");
  return drain(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given the key is written unencrypted, so Issue() can read it back without a
  // passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM encoding");
  return drain(bio.get());
}

// The context supplies the certificates that some values are computed from: "hash" digests the
// subject's public key, which must therefore be set already. X509_add_ext stores a copy, so the
// extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for `key` named `commonName`, issued by `issuer`
// (by itself when null).
Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, long serial,
              std::chrono::seconds lifetime = std::chrono::hours(24)) {
  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(lifetime.count()));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

bool isIpAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TestCa::TestCa() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellor-ca-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real directory name.
  check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  dir_ = pattern;
  caFile_ = dir_ + "/ca.pem";

  PKey key = newKey();
  Cert cert = makeCert(key.get(), "pellor test CA", nullptr, 1);
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA signature");
  caCertPem_ = certPem(cert.get());
  caKeyPem_ = keyPem(key.get());
  // The temporary stream is closed at the end of the statement, so the file is written out before
  // the constructor returns.
  std::ofstream(caFile_) << caCertPem_;
}

TestCa::~TestCa() {
  // The error_code overload reports file system errors without throwing, which matters in a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TlsIdentity TestCa::Issue(const std::vector<std::string>& names, std::chrono::seconds lifetime, Use use) const {
  Bio caCertBio(BIO_new_mem_buf(caCertPem_.data(), static_cast<int>(caCertPem_.size())));
  Cert caCert(PEM_read_bio_X509(caCertBio.get(), nullptr, nullptr, nullptr));
  Bio caKeyBio(BIO_new_mem_buf(caKeyPem_.data(), static_cast<int>(caKeyPem_.size())));
  PKey caKey(PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
  check(caCert && caKey, "reading the CA back");

  // Shared by every TestCa in the process and atomic, so concurrent calls get different serials;
  // the first leaf gets 101, while a CA has 1.
  static std::atomic<long> serial{100};
  PKey key = newKey();
  Cert cert = makeCert(key.get(), names.empty() ? "server" : names.front(), caCert.get(), ++serial, lifetime);
  std::string altNames;
  for (const std::string& n : names)
    altNames += std::string(altNames.empty() ? "" : ",") + (isIpAddress(n) ? "IP:" : "DNS:") + n;
  if (!altNames.empty()) addExtension(cert.get(), caCert.get(), NID_subject_alt_name, altNames);
  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, use == Use::Client ? "clientAuth" : "serverAuth");
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "server signature");
  return TlsIdentity{certPem(cert.get()), keyPem(key.get())};
}

}  // namespace testsupport
