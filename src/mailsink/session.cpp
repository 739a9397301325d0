/*
 * Runs the server side of an SMTP dialogue as a state machine fed one line at a time. OnLine
 * passes a line to command or, after DATA was accepted, to dataLine, until a lone dot makes
 * endOfData build the message, call the delivery function and reset the transaction. The order of
 * greeting, MAIL, RCPT and DATA is enforced through greeted_, haveSender_ and the recipient list.
 * Errors passed to refuse are counted, and reaching the limit asks the caller to close the
 * connection.
 */
#include "mailsink/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

namespace mailsink {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Only `text` is folded, so `prefix` must be given in upper case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && upper(text.substr(0, prefix.size())) == prefix;
}

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::string line(std::string_view text) { return std::string(text) + "\r\n"; }

// "FROM:<a@b> SIZE=12" after the verb: the address between the angle
// brackets and the parameters behind them; nullopt when malformed.
struct Path {
  std::string address;
  // A view into the parsed line, valid only as long as that line; the address is a copy.
  std::string_view parameters;
};

// Spaces between the keyword and '<' are tolerated. "<>" yields an empty address, which mail
// accepts as the null sender and rcpt refuses.
std::optional<Path> parsePath(std::string_view argument, std::string_view keyword) {
  if (!startsWithNoCase(argument, keyword)) return std::nullopt;
  std::string_view rest = trimLeft(argument.substr(keyword.size()));
  if (rest.empty() || rest.front() != '<') return std::nullopt;
  const std::size_t close = rest.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  Path path{std::string(rest.substr(1, close - 1)), trimLeft(rest.substr(close + 1))};
  // The cut was made at the first '>', so this catches a second '<' or a space inside the
  // brackets.
  if (path.address.find_first_of("<> ") != std::string::npos) return std::nullopt;
  return path;
}

// The value of SIZE=n among MAIL parameters, if given and a number.
std::optional<std::size_t> declaredSize(std::string_view parameters) {
  while (!parameters.empty()) {
    // Without a further space find gives npos, and min turns that into the end of the text.
    const std::size_t end = std::min(parameters.find(' '), parameters.size());
    const std::string_view param = parameters.substr(0, end);
    if (startsWithNoCase(param, "SIZE=")) {
      std::size_t size = 0;
      const std::string_view digits = param.substr(5);
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) return size;
      // A SIZE that is no number, or overflows, counts as not declared; dataLine still enforces
      // the limit on the data itself.
      return std::nullopt;
    }
    // Trimming here and in parsePath means each parameter starts with a non-space, so `end` is
    // above 0 and the loop advances.
    parameters = trimLeft(parameters.substr(end));
  }
  return std::nullopt;
}

}  // namespace

Session::Session(Limits limits, std::string hostname, DeliverFunction deliver, RecipientFilter filter)
    : limits_(limits), hostname_(std::move(hostname)), deliver_(std::move(deliver)), filter_(std::move(filter)) {}

std::string Session::Greeting() const { return line(fmt::format("220 {} ESMTP pellor-mailsink ready", hostname_)); }

std::string Session::IdleTimeoutReply() const { return line("421 4.4.2 idle for too long, closing"); }

std::string Session::MessageTimeoutReply() const { return line("421 4.4.2 message not received in time, closing"); }

Answer Session::OnLine(std::string_view text) { return inData_ ? dataLine(text) : command(text); }

Answer Session::OnOverlongLine() {
  if (inData_) {
    // Keep reading to the end of the data section so the dialogue stays in
    // step, then refuse the whole message there.
    dataLineTooLong_ = true;
    return {};
  }
  return refuse(line(fmt::format("500 5.5.2 line longer than {} bytes", limits_.maxLineBytes)));
}

// With the default limit of 10, the tenth refusal sends its own reply followed by the 421 and sets
// `close`. The count is not cleared by RSET or a delivered message.
Answer Session::refuse(std::string reply) {
  if (++errors_ >= limits_.maxErrors) return {reply + line("421 4.7.0 too many errors, closing"), true};
  return {std::move(reply), false};
}

// Leaves greeted_ and errors_ alone, since they belong to the connection and not to one message.
void Session::resetTransaction() {
  haveSender_ = false;
  envelope_ = {};
  inData_ = false;
  data_.clear();
  dataTooBig_ = false;
  dataLineTooLong_ = false;
}

Answer Session::command(std::string_view text) {
  // A verb without an argument takes the whole text, and `argument` is then empty.
  const std::size_t space = std::min(text.find(' '), text.size());
  const std::string verb = upper(text.substr(0, space));
  const std::string_view argument = trimLeft(text.substr(space));

  if (verb == "EHLO" || verb == "HELO") return hello(verb, argument);
  if (verb == "QUIT") return {line(fmt::format("221 2.0.0 {} closing", hostname_)), true};
  if (verb == "NOOP") return {line("250 2.0.0 ok")};
  if (verb == "RSET") {
    resetTransaction();
    return {line("250 2.0.0 reset")};
  }
  if (verb == "VRFY") return {line("252 2.1.5 cannot verify, send some mail")};
  if (verb == "STARTTLS") return refuse(line("502 5.5.1 STARTTLS not offered"));
  if (verb == "MAIL") return mail(argument);
  if (verb == "RCPT") return rcpt(argument);
  if (verb == "AUTH") return auth(argument);
  if (verb == "DATA") {
    if (!haveSender_) return refuse(line("503 5.5.1 MAIL first"));
    if (envelope_.recipients.empty()) return refuse(line("503 5.5.1 RCPT first"));
    if (!argument.empty()) return refuse(line("501 5.5.4 DATA takes no argument"));
    // From here OnLine treats lines as message text, so a line reading "QUIT" is stored and not
    // obeyed.
    inData_ = true;
    return {line("354 end data with <CR><LF>.<CR><LF>")};
  }
  return refuse(line("500 5.5.2 command not recognised"));
}

Answer Session::hello(std::string_view verb, std::string_view argument) {
  if (argument.empty()) return refuse(line(fmt::format("501 5.5.4 syntax: {} domain", verb)));
  // A repeated greeting drops a transaction in progress, as RSET does. A greeting without a domain
  // was refused above and changes nothing.
  resetTransaction();
  greeted_ = true;
  if (verb == "HELO") return {line(fmt::format("250 {}", hostname_))};
  return {
      fmt::format("250-{} greets {}\r\n250-PIPELINING\r\n250-SIZE {}\r\n250-8BITMIME\r\n"
                  "250-SMTPUTF8\r\n250-ENHANCEDSTATUSCODES\r\n250 AUTH PLAIN\r\n",
                  hostname_, argument, limits_.maxMessageBytes)};
}

Answer Session::mail(std::string_view argument) {
  if (!greeted_) return refuse(line("503 5.5.1 EHLO or HELO first"));
  if (haveSender_) return refuse(line("503 5.5.1 sender already given"));
  std::optional<Path> path = parsePath(argument, "FROM:");
  if (!path) return refuse(line("501 5.5.4 syntax: MAIL FROM:<address>"));
  // Turns an oversized message away before its data is sent. A declared size equal to the limit
  // passes.
  if (std::optional<std::size_t> size = declaredSize(path->parameters); size && *size > limits_.maxMessageBytes)
    return refuse(line(fmt::format("552 5.3.4 message larger than {} bytes", limits_.maxMessageBytes)));
  // A separate flag is needed because the null sender leaves envelope_.sender empty.
  haveSender_ = true;
  envelope_.sender = std::move(path->address);
  return {line("250 2.1.0 sender ok")};
}

Answer Session::rcpt(std::string_view argument) {
  if (!haveSender_) return refuse(line("503 5.5.1 MAIL first"));
  std::optional<Path> path = parsePath(argument, "TO:");
  if (!path || path->address.empty()) return refuse(line("501 5.5.4 syntax: RCPT TO:<address>"));
  // Answered without refuse, so a long recipient list does not use up the error allowance; the
  // client can still send DATA for the recipients already taken.
  if (envelope_.recipients.size() >= limits_.maxRecipients)
    return {line(fmt::format("452 4.5.3 more than {} recipients", limits_.maxRecipients))};
  // An empty filter takes every recipient. The check comes before the address is stored, so a
  // refused one never reaches delivery.
  if (filter_)
    if (std::optional<std::string> why = filter_(path->address)) return refuse(line("550 5.1.1 " + *why));
  envelope_.recipients.push_back(std::move(path->address));
  return {line("250 2.1.5 recipient ok")};
}

// The sink stands in for a real server in tests of a configuration; a
// configuration with credentials must get through, so any PLAIN login is
// taken. It listens on loopback only, where nothing is protected by it.
Answer Session::auth(std::string_view argument) {
  if (!greeted_) return refuse(line("503 5.5.1 EHLO first"));
  // The prefix test comes first because substr(6) would throw on an argument shorter than six
  // characters.
  if (!startsWithNoCase(argument, "PLAIN ") || trimLeft(argument.substr(6)).empty())
    return refuse(line("504 5.5.4 only AUTH PLAIN with the credentials on the command line"));
  return {line("235 2.7.0 accepted (credentials are not checked)")};
}

Answer Session::dataLine(std::string_view text) {
  // Tested before the leading dot is removed: a line ".." is message text and becomes ".", while a
  // single "." ends the data.
  if (text == ".") return endOfData();
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  // The 1 is the LF added below. With a limit of 10 and 6 bytes held, a line of 3 just fits
  // (6+3+1) and a line of 4 does not.
  if (data_.size() + text.size() + 1 > limits_.maxMessageBytes) {
    dataTooBig_ = true;
    data_.clear();
  }
  // The flag stays set after the buffer is emptied, so later short lines are not collected as if
  // they were the whole message.
  if (!dataTooBig_) {
    data_.append(text);
    data_.push_back('\n');
  }
  return {};
}

Answer Session::endOfData() {
  std::string reply;
  // Neither refusal here goes through refuse, so they do not count as errors. When both flags are
  // set, the size is reported.
  if (dataTooBig_) {
    reply = line(fmt::format("552 5.3.4 message larger than {} bytes", limits_.maxMessageBytes));
  } else if (dataLineTooLong_) {
    reply = line(fmt::format("500 5.5.2 message has a line longer than {} bytes", limits_.maxLineBytes));
  } else {
    // The Return-Path line is added after the size check and does not count toward
    // maxMessageBytes.
    const std::string content = "Return-Path: <" + envelope_.sender + ">\n" + data_;
    const utils::Result<std::string> where = deliver_(envelope_, content);
    reply = where ? line(fmt::format("250 2.0.0 delivered as {}", *where))
                  : line("451 4.3.0 delivery failed: " + where.error().Text());
  }
  // Runs after success and failure alike, and only once the reply is built, because delivery reads
  // envelope_ and data_. The next message starts at MAIL, with no new greeting.
  resetTransaction();
  return {std::move(reply)};
}

}  // namespace mailsink
