#pragma once
// What a finished TLS handshake negotiated, as the extended metrics publish
// it. Plain data.

#include <cstdint>
#include <optional>
#include <string>

namespace metrics::net {

struct TlsFacts {
  std::string version;  // as OpenSSL names it: "TLSv1.3"
  std::string cipher;   // as OpenSSL names it: "TLS_AES_256_GCM_SHA384"
  // The earliest notAfter of the verified chain, seconds since the Unix epoch.
  std::optional<int64_t> certNotAfter;
};

}  // namespace metrics::net
