#pragma once
// TLS as the mail clients use it (after STARTTLS or from the first byte): a
// client context that verifies servers against the system's trusted roots,
// the name each connection expects, the text of a failed handshake, and what
// a finished one negotiated. Error texts begin with the protocol given
// ("smtp", "imap"), as every error of that client does.
//
// Thread-safety: free functions on the objects passed in; a context may be
// shared once made, an SSL handle belongs to one connection.

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/net/tls_facts.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::net {

// A client context: TLS 1.2 or later, the peer's chain verified against the
// default trusted roots (SSL_CERT_FILE and SSL_CERT_DIR replace them).
utils::Result<boost::asio::ssl::context> MakeClientContext(std::string_view protocol);

// The client context every connection shares: made as MakeClientContext
// does at the first connection, and made anew for the first connection
// after kTrustRefresh, or once SSL_CERT_FILE or SSL_CERT_DIR name other
// roots. A context costs tens of KiB and a reading of the trusted roots,
// which a context for each connection repeated; so roots added to the
// system reach new connections within kTrustRefresh. A connection holds its
// context for its own life (OpenSSL counts the references), so a context
// replaced here ends with the last connection made with it.
inline constexpr std::chrono::minutes kTrustRefresh{10};
utils::Result<std::shared_ptr<boost::asio::ssl::context>> SharedClientContext(std::string_view protocol);

// Makes `ssl` accept only a certificate for `host`: an IP literal must be
// among the certificate's IP addresses, a name among its DNS names (no
// partial wildcards). Names are also sent as SNI; addresses are not.
utils::Error ExpectServerName(SSL* ssl, const std::string& host, std::string_view protocol);

// The text of a failed handshake, naming the certificate problem if any.
// With `hintPlainText` (TLS from the first byte, where the protocol's
// setting is "tls: implicit") a server that answers in plain text is told as
// such: the likely cause is a port that speaks the protocol unencrypted.
utils::Error HandshakeError(SSL* ssl, const std::string& host, const boost::system::error_code& ec,
                            std::string_view protocol, bool hintPlainText);

// The version and cipher of a finished handshake, and the earliest notAfter
// of the chain it verified (none when nothing was verified).
TlsFacts DescribeSession(const SSL* ssl);

// The expiry of the chain: the earliest notAfter among `chain`, as seconds
// since the Unix epoch; none for an empty chain or an unreadable time.
std::optional<int64_t> EarliestNotAfter(STACK_OF(X509) * chain);

}  // namespace metrics::net
