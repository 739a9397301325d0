/*
 * Builds an OpenSSL server context from settings already parsed and stops at the first step that
 * fails, naming the setting at fault. Certificate and key come first, then versions, suites and
 * curves, and last the client certificate policy, which is a verify mode plus a callback. OpenSSL
 * reports reasons through an error queue kept per thread, so the queue is emptied before the first
 * call, with each reason read and at the end.
 */
#include "server/web/tls_context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace server::web {
namespace {

using utils::Error;

// The newest reason in OpenSSL's queue, which is then emptied.
std::string opensslReason() {
  // A code without a reason text falls back to its number in hex, so the message is not left
  // blank.
  unsigned long code = ERR_peek_last_error();
  std::string text = code == 0 ? "unknown error" : ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "";
  if (text.empty()) text = fmt::format("OpenSSL error {:#x}", code);
  ERR_clear_error();
  return text;
}

std::string join(const std::vector<std::string>& names, char separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out.push_back(separator);
    out += name;
  }
  return out;
}

// RequireAnyClientCert gets the same mode as the optional types here; MakeServerContext adds the
// flag that makes a missing certificate fail.
int verifyMode(ClientAuth auth) {
  switch (auth) {
    case ClientAuth::NoClientCert: return SSL_VERIFY_NONE;
    // Asked for, not checked: the handshake accepts any certificate or none.
    case ClientAuth::RequestClientCert:
    case ClientAuth::RequireAnyClientCert:
    case ClientAuth::VerifyClientCertIfGiven: return SSL_VERIFY_PEER;
    case ClientAuth::RequireAndVerifyClientCert: return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_NONE;
}

// For the two types that ask for a certificate without checking it.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

utils::Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerContext(const TlsServerConfig& tls) {
  // An error left by earlier work on this thread could otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, tls.certFile.c_str()) != 1)
    return Error(fmt::format("tls_server_config.cert_file {}: {}", tls.certFile, opensslReason()));
  if (SSL_CTX_use_PrivateKey_file(ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return Error(fmt::format("tls_server_config.key_file {}: {}", tls.keyFile, opensslReason()));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return Error(fmt::format("tls_server_config: the key in {} does not belong to the certificate in {}", tls.keyFile,
                             tls.certFile));
  // 0 means not set: the lowest version becomes TLS 1.2, and a highest version of 0 leaves OpenSSL
  // at the newest it supports.
  if (!SSL_CTX_set_min_proto_version(ctx, tls.minVersion == 0 ? TLS1_2_VERSION : tls.minVersion) ||
      !SSL_CTX_set_max_proto_version(ctx, tls.maxVersion))
    return Error(fmt::format("tls_server_config: protocol versions: {}", opensslReason()));
  // OpenSSL wants one string, such as ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA. It governs TLS 1.2
  // and below; the TLS 1.3 suites keep their defaults.
  if (!tls.cipherSuites.empty() && SSL_CTX_set_cipher_list(ctx, join(tls.cipherSuites, ':').c_str()) != 1)
    return Error(fmt::format("tls_server_config.cipher_suites: {}", opensslReason()));
  if (!tls.curves.empty() && SSL_CTX_set1_groups_list(ctx, join(tls.curves, ':').c_str()) != 1)
    return Error(fmt::format("tls_server_config.curve_preferences: {}", opensslReason()));
  if (tls.preferServerCipherSuites) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);

  const bool verifies =
      tls.clientAuth == ClientAuth::VerifyClientCertIfGiven || tls.clientAuth == ClientAuth::RequireAndVerifyClientCert;
  if (verifies) {
    if (SSL_CTX_load_verify_locations(ctx, tls.clientCaFile.c_str(), nullptr) != 1)
      return Error(fmt::format("tls_server_config.client_ca_file {}: {}", tls.clientCaFile, opensslReason()));
    // These names are only sent to the client as a hint for choosing a certificate, so failing to
    // get them is no error. The context takes ownership of the list.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.clientCaFile.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
  }
  int mode = verifyMode(tls.clientAuth);
  if (tls.clientAuth == ClientAuth::RequireAnyClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  const bool checked = verifies;
  // A null callback keeps OpenSSL's own verdict on the chain. With acceptAny, RequireAnyClientCert
  // lets a self-signed certificate through, yet a client that sends none still fails the
  // handshake.
  SSL_CTX_set_verify(ctx, mode, checked ? nullptr : (mode == SSL_VERIFY_NONE ? nullptr : acceptAny));
  ERR_clear_error();
  return context;
}

}  // namespace server::web
