/*
 * Plays one mail submission against a scripted server and gathers what both sides saw. converse()
 * starts the server, puts its port into the settings, has submit() drive the SendMail coroutine on
 * a private io_context, then collects the transcript and TLS facts into an Outcome. For a TLS
 * dialogue to verify, the fixture must have set the trusted root beforehand.
 */
#include "dialogue.h"

#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>

namespace smtptest {

metrics::smtp::Settings config(const std::string& host, std::string user) {
  metrics::smtp::Settings cfg;
  cfg.host = host;
  cfg.from = "probe@example.test";
  cfg.to = "rcpt@example.test";
  cfg.username = std::move(user);
  cfg.password = cfg.username.empty() ? "" : "pass";
  return cfg;
}

utils::Error submit(const std::string& message, const metrics::smtp::Settings& cfg, std::chrono::milliseconds budget,
                    metrics::smtp::SendReport* report, std::chrono::milliseconds step) {
  boost::asio::io_context io;
  // Stays the result if io.run() returns without the completion handler having run, so an
  // unfinished coroutine cannot pass for a success.
  utils::Error result("SendMail did not finish");
  const metrics::smtp::Bounds bounds{.deadline = std::chrono::steady_clock::now() + budget, .step = step};
  boost::asio::co_spawn(io, metrics::smtp::SendMail(message, cfg, bounds, report),
                        [&](std::exception_ptr e, utils::Error err) {
                          // An exception from the coroutine leaves through io.run() and reaches
                          // the calling test.
                          if (e) std::rethrow_exception(e);
                          result = std::move(err);
                        });
  io.run();
  return result;
}

Outcome converse(testsupport::SmtpServerOptions options, metrics::smtp::Settings cfg, std::chrono::milliseconds budget,
                 const std::string& message, std::chrono::milliseconds step) {
  testsupport::ScriptedSmtpServer server(std::move(options));
  cfg.port = server.port();
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  out.error = submit(message, cfg, budget, &out.report, step).Text();
  out.elapsed = std::chrono::steady_clock::now() - start;
  // The transcript is read after this wait, when the client has nothing more to send.
  EXPECT_TRUE(server.WaitForClosedConnections(1)) << "the client left the connection open";
  out.transcript = server.Transcript();
  out.closeNotifies = server.TlsCloseNotifies();
  out.tlsSessions = server.TlsSessions();
  EXPECT_THAT(server.Mismatches(), testing::IsEmpty());
  return out;
}

testsupport::SmtpServerOptions script(std::vector<testsupport::SmtpStep> steps, std::string address) {
  testsupport::SmtpServerOptions o;
  o.address = std::move(address);
  o.script = std::move(steps);
  return o;
}

void SmtpClient::SetUpTestSuite() {
  ca_ = new testsupport::TestCa();
  // Set before the suite's tests run, since OpenSSL looks the variable up when default roots are
  // loaded.
  setenv("SSL_CERT_FILE", ca_->CaFile().c_str(), 1);
  unsetenv("SSL_CERT_DIR");
}

void SmtpClient::TearDownTestSuite() {
  delete ca_;
  ca_ = nullptr;
}

testsupport::TestCa* SmtpClient::ca_ = nullptr;

}  // namespace smtptest
