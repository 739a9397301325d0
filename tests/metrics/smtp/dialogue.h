#pragma once
// Running SendMail against the scripted SMTP server, for the client's tests:
// the settings they share, one submission on an io_context of its own, and a
// fixture whose trusted roots are one throwaway CA.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "metrics/smtp/client.h"
#include "metrics/smtp/send_report.h"
#include "support/smtp_server.h"
#include "support/test_ca.h"
#include "utils/error.h"

namespace smtptest {

using namespace std::chrono_literals;

inline const std::string kMessage = "Subject: probe\r\n\r\nbody";
// What the client sends, line by line, with `config`'s settings.
inline const std::string kEhlo = "EHLO localhost\r\n";
inline const std::string kMail = "MAIL FROM:<probe@example.test>\r\n";
inline const std::string kRcpt = "RCPT TO:<rcpt@example.test>\r\n";
inline const std::string kAuth = "AUTH PLAIN AHVzZXIAcGFzcw==\r\n";  // user / pass
inline const std::string kData = "DATA\r\n" + kMessage + "\r\n.\r\n";

// Settings for `host` with the sender and recipient above; a user name
// brings the password "pass". The port is filled in by converse().
metrics::smtp::Settings config(const std::string& host, std::string user = "");

// Runs SendMail to completion on an io_context of its own, every single
// wait bounded by `step` (but the reply to the end of data).
utils::Error submit(const std::string& message, const metrics::smtp::Settings& cfg,
                    std::chrono::milliseconds budget = 20s, metrics::smtp::SendReport* report = nullptr,
                    std::chrono::milliseconds step = metrics::smtp::limits::kStep);

struct Outcome {
  std::string error;
  std::string transcript;  // every byte the client sent
  size_t closeNotifies = 0;
  std::vector<std::string> tlsSessions;  // as the server saw them
  metrics::smtp::SendReport report;
  std::chrono::nanoseconds elapsed{};  // the whole SendMail call
};

// One submission against a server with `options`, which must see the
// connection closed and no line it did not expect.
Outcome converse(testsupport::SmtpServerOptions options, metrics::smtp::Settings cfg,
                 std::chrono::milliseconds budget = 20s, const std::string& message = kMessage,
                 std::chrono::milliseconds step = metrics::smtp::limits::kStep);

testsupport::SmtpServerOptions script(std::vector<testsupport::SmtpStep> steps, std::string address = "127.0.0.1");

// The trusted roots of this process are one throwaway CA.
class SmtpClient : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static testsupport::TestCa* ca_;
};

}  // namespace smtptest
