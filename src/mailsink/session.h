#pragma once
// The server side of one SMTP dialogue, without sockets: lines in, replies
// out. Speaks what a submission client needs (EHLO/HELO, MAIL, RCPT, DATA
// with dot-unstuffing, RSET, NOOP, QUIT, and AUTH PLAIN accepted without a
// check) and hands each complete message to a delivery function. Commands
// are answered in order, so pipelining clients work unchanged. One Session
// per connection; not thread-safe.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mailsink {

struct Limits {
  std::size_t maxLineBytes = 4096;            // without the line end
  std::size_t maxMessageBytes = 1024 * 1024;  // the data section, unstuffed
  std::size_t maxRecipients = 100;
  unsigned maxErrors = 10;  // refused commands before the connection is closed
};

struct Envelope {
  std::string sender;  // empty for the null sender <>
  std::vector<std::string> recipients;
};

// Stores one accepted message (LF line ends, dots unstuffed, a Return-Path
// line first) and names where it went, for the log and the reply.
using DeliverFunction = std::function<utils::Result<std::string>(const Envelope&, const std::string& content)>;
// Why a recipient can't be taken (refused with a 550), or nullopt to take it.
using RecipientFilter = std::function<std::optional<std::string>(std::string_view address)>;

struct Answer {
  std::string reply;   // complete reply lines with CR LF; empty: nothing to send
  bool close = false;  // close the connection once the reply is sent
};

class Session {
 public:
  Session(Limits limits, std::string hostname, DeliverFunction deliver, RecipientFilter filter = {});

  std::string Greeting() const;
  Answer OnLine(std::string_view line);
  Answer OnOverlongLine();
  // The client did not complete a command, or a message, in time.
  std::string IdleTimeoutReply() const;
  std::string MessageTimeoutReply() const;
  // Between DATA's 354 and the end of the data: lines are message text.
  bool InData() const { return inData_; }

 private:
  Answer command(std::string_view line);
  Answer dataLine(std::string_view line);
  Answer endOfData();
  Answer hello(std::string_view verb, std::string_view argument);
  Answer mail(std::string_view argument);
  Answer rcpt(std::string_view argument);
  Answer auth(std::string_view argument);
  Answer refuse(std::string reply);
  void resetTransaction();

  Limits limits_;
  std::string hostname_;
  DeliverFunction deliver_;
  RecipientFilter filter_;
  bool greeted_ = false;
  bool haveSender_ = false;
  Envelope envelope_;
  bool inData_ = false;
  std::string data_;
  bool dataTooBig_ = false;
  bool dataLineTooLong_ = false;
  unsigned errors_ = 0;
};

}  // namespace mailsink
