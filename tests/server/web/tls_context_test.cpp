/*
 * Builds server contexts from TlsServerConfig values and tries them with real OpenSSL handshakes
 * held in memory. The fixture issues a server certificate from a test CA, writes it to a directory
 * of its own and offers a config pointing at it. Tests alter that config, pass it to
 * MakeServerContext, and then either run handshake against the context or check that the error
 * names the file at fault.
 */
#include "server/web/tls_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/test_ca.h"

namespace {

using server::web::ClientAuth;
using server::web::TlsServerConfig;
using ::testing::HasSubstr;

class TlsContext : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("pellor-web-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    server_ = ca_.Issue({"localhost"});
    write("server.crt", server_.certPem);
    write("server.key", server_.keyPem);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  TlsServerConfig config(ClientAuth auth = ClientAuth::NoClientCert) {
    TlsServerConfig tls;
    tls.certFile = (dir_ / "server.crt").string();
    tls.keyFile = (dir_ / "server.key").string();
    tls.clientAuth = auth;
    // Only the two verifying modes get a CA file. The config parser refuses client_ca_file with a
    // type that does not verify, so the other modes are tried without one.
    if (auth == ClientAuth::RequireAndVerifyClientCert || auth == ClientAuth::VerifyClientCertIfGiven)
      tls.clientCaFile = ca_.CaFile();
    return tls;
  }

  // A client trusting the test CA, presenting `identity` when given; the
  // whole handshake over a memory pipe. True when both ends completed it.
  bool handshake(boost::asio::ssl::context& server, const testsupport::TlsIdentity* identity, int maxVersion = 0) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(client.get(), ca_.CaFile().c_str(), nullptr);
    // With peer verification on, the client's own handshake fails unless the server's certificate
    // leads back to the test CA.
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
    // Caps the client's version; zero leaves the library's default.
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(client.get(), maxVersion);
    if (identity) {
      BIO* cert = BIO_new_mem_buf(identity->certPem.data(), static_cast<int>(identity->certPem.size()));
      BIO* key = BIO_new_mem_buf(identity->keyPem.data(), static_cast<int>(identity->keyPem.size()));
      X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
      EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(client.get(), x);
      SSL_CTX_use_PrivateKey(client.get(), k);
      // The context holds its own references to the certificate and key, so the local ones can be
      // released here.
      X509_free(x);
      EVP_PKEY_free(k);
      BIO_free(cert);
      BIO_free(key);
    }
    SSL* c = SSL_new(client.get());
    SSL* s = SSL_new(server.native_handle());
    // This sends the name to the server, while the next call makes the client check the
    // certificate against it. SetUp issues the certificate for localhost so that the check passes.
    SSL_set_tlsext_host_name(c, "localhost");
    SSL_set1_host(c, "localhost");
    BIO *cbio = nullptr, *sbio = nullptr;
    // What one end writes the other reads. An empty pipe gives a want-read error instead of
    // blocking, which lets one thread drive both ends in turn. Size 0 picks the default buffer
    // size.
    BIO_new_bio_pair(&cbio, 0, &sbio, 0);
    // Each SSL takes over its end of the pipe, and SSL_free releases it, so the pair is not freed
    // separately below.
    SSL_set_bio(c, cbio, cbio);
    SSL_set_bio(s, sbio, sbio);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    bool clientDone = false, serverDone = false, failed = false;
    // The limit turns a handshake that stalls without an error into a plain false instead of an
    // endless loop.
    for (int i = 0; i < 100 && !failed && !(clientDone && serverDone); ++i) {
      // The client goes first because it sends the opening message.
      for (auto [ssl, done] : {std::pair{c, &clientDone}, std::pair{s, &serverDone}}) {
        if (*done) {
          // TLS 1.3 reports a refused client certificate after the client
          // finished: reading shows it.
          char byte;
          int n = SSL_read(ssl, &byte, 1);
          int err = SSL_get_error(ssl, n);
          // No application data is ever sent, so a finished end should find nothing to read. Any
          // result other than wanting more means that the peer refused or closed.
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
          continue;
        }
        int r = SSL_do_handshake(ssl);
        if (r == 1) *done = true;
        int err = SSL_get_error(ssl, r);
        if (r != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
    SSL_free(c);
    SSL_free(s);
    // SSL_get_error also looks at the thread's error queue, so errors left by a refused handshake
    // could spoil the result of the next one.
    ERR_clear_error();
    return clientDone && serverDone && !failed;
  }

  // One CA serves all tests in the process, while the directory and the server certificate are
  // made anew for each test.
  static inline testsupport::TestCa ca_;
  std::filesystem::path dir_;
  testsupport::TlsIdentity server_;
};

TEST_F(TlsContext, ClientCertificatesAreAskedForAsConfigured) {
  const testsupport::TlsIdentity trusted =
      ca_.Issue({"prometheus"}, std::chrono::hours(1), testsupport::TestCa::Use::Client);
  // A second CA issues a certificate for the same name, so the stranger differs from the trusted
  // client by its issuer.
  testsupport::TestCa other;
  const testsupport::TlsIdentity stranger =
      other.Issue({"prometheus"}, std::chrono::hours(1), testsupport::TestCa::Use::Client);
  struct Case {
    ClientAuth auth;
    // The expected outcome for a client with no certificate, with one from the configured CA, and
    // with one from the other CA.
    bool none, trustedOne, strangerOne;
  } cases[] = {
      {ClientAuth::NoClientCert, true, true, true},
      {ClientAuth::RequestClientCert, true, true, true},
      {ClientAuth::RequireAnyClientCert, false, true, true},
      {ClientAuth::VerifyClientCertIfGiven, true, true, false},
      {ClientAuth::RequireAndVerifyClientCert, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.auth));
    auto context = server::web::MakeServerContext(config(c.auth));
    ASSERT_TRUE(context) << context.error().Text();
    // Both versions are tried because a refusal reaches the client at different points: in TLS 1.3
    // the client can finish before the server has judged its certificate.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(version);
      EXPECT_EQ(handshake(**context, nullptr, version), c.none);
      EXPECT_EQ(handshake(**context, &trusted, version), c.trustedOne);
      EXPECT_EQ(handshake(**context, &stranger, version), c.strangerOne);
    }
  }
}

TEST_F(TlsContext, VersionsAreHeldToTheirBounds) {
  TlsServerConfig tls = config();
  tls.minVersion = TLS1_3_VERSION;
  auto context = server::web::MakeServerContext(tls);
  ASSERT_TRUE(context) << context.error().Text();
  // The server starts at 1.3 and this client stops at 1.2, so they share no version.
  EXPECT_FALSE(handshake(**context, nullptr, TLS1_2_VERSION));
  EXPECT_TRUE(handshake(**context, nullptr, TLS1_3_VERSION));
}

TEST_F(TlsContext, FilesThatDoNotServeAreNamed) {
  TlsServerConfig missing = config();
  missing.certFile = (dir_ / "nope.crt").string();
  TlsServerConfig wrongKey = config();
  // A readable key that belongs to another certificate, so it is the comparison with server.crt
  // that fails, not the parsing.
  wrongKey.keyFile = write("other.key", ca_.Issue({"x"}).keyPem);
  TlsServerConfig badCa = config(ClientAuth::RequireAndVerifyClientCert);
  // The file exists but holds no certificate. The server certificate and key are good here, which
  // leaves the CA file as the only fault.
  badCa.clientCaFile = write("empty.pem", "");
  struct Case {
    TlsServerConfig tls;
    std::string error;
  } cases[] = {
      {missing, "tls_server_config.cert_file " + missing.certFile},
      {wrongKey, "tls_server_config.key_file " + wrongKey.keyFile + ": key values mismatch"},
      {badCa, "tls_server_config.client_ca_file " + badCa.clientCaFile},
  };
  for (const Case& c : cases) {
    auto context = server::web::MakeServerContext(c.tls);
    ASSERT_FALSE(context) << c.error;
    EXPECT_THAT(context.error().Text(), HasSubstr(c.error));
  }
}

}  // namespace
