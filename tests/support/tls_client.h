#pragma once
// A blocking TLS client for tests of the HTTP endpoint over TLS: connects to
// 127.0.0.1, verifies the server against a CA file (name "127.0.0.1"),
// sends raw bytes and collects the answer. Every wait is bounded by the timeout.

#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

struct TlsExchangeResult {
  std::string received;  // every byte read until the peer closed or the timeout
  std::string error;     // empty when the handshake succeeded
};

// Connects to 127.0.0.1:`port`, shakes hands trusting `caFile`, sends `raw`
// and reads until the server closes the connection.
TlsExchangeResult TlsExchange(int port, const std::string& caFile, std::string_view raw,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
