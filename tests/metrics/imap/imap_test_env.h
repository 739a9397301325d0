#pragma once
// What the IMAP tests share: a throwaway CA trusted by this process, a
// private Dovecot (skipped when Debian's dovecot-imapd is not installed),
// an io_context to run coroutines to their end, and the probe message the
// prober would send.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "metrics/config.h"
#include "metrics/probe_message.h"
#include "support/dovecot.h"
#include "support/test_ca.h"

namespace imaptest {

// Runs `task` on `io` until it and everything it started have ended.
template <typename T>
T RunToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline std::string ProbeMessage(const std::string& token) {
  metrics::ServerConfig server;
  server.From = "probe@example.test";
  server.To = "rcpt@example.test";
  return metrics::BuildProbeMessage(token, server);
}

// The CA and, per test, a Dovecot started fresh.
class WithDovecot : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testsupport::TestCa();
    setenv("SSL_CERT_FILE", ca_->CaFile().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (!testsupport::Dovecot::Installed())
      GTEST_SKIP() << testsupport::Dovecot::Binary()
                   << " is missing: install Debian's dovecot-imapd (scripts/install-deps does)";
    dovecot_ = std::make_unique<testsupport::Dovecot>(*ca_);
  }

  static inline testsupport::TestCa* ca_ = nullptr;
  std::unique_ptr<testsupport::Dovecot> dovecot_;
};

}  // namespace imaptest
