#pragma once
// TLS for IMAP (implicit on port 993, or after STARTTLS): a client context
// that verifies servers against the system's trusted roots, and the name each
// connection expects. The same rules as the SMTP client's.

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <string>

#include "utils/error.h"
#include "utils/result.h"

namespace metrics::imap {

// A client context: TLS 1.2 or later, the peer's chain verified against the
// default trusted roots (SSL_CERT_FILE and SSL_CERT_DIR replace them).
utils::Result<boost::asio::ssl::context> MakeClientTlsContext();

// Makes `ssl` accept only a certificate for `host`: an IP literal must be
// among the certificate's IP addresses, a name among its DNS names (no
// partial wildcards). Names are also sent as SNI; addresses are not.
utils::Error ExpectServerName(SSL* ssl, const std::string& host);

// The text of a failed handshake, naming the certificate problem if any.
utils::Error HandshakeError(SSL* ssl, const std::string& host, const boost::system::error_code& ec);

}  // namespace metrics::imap
