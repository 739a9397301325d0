#include "metrics/smtp/data_writer.h"

namespace metrics::smtp {

std::string DataWriter::Write(std::string_view text) {
  std::string wire;
  wire.reserve(text.size() + text.size() / 32 + 8);
  for (char c : text) {
    if (atLineStart_ && c == '.') wire.push_back('.');
    if (c == '\n' && !afterCr_) wire.push_back('\r');
    wire.push_back(c);
    atLineStart_ = c == '\n';
    afterCr_ = c == '\r';
  }
  return wire;
}

std::string DataWriter::Close() {
  std::string wire;
  // A trailing CR already starts the line break; only its LF is missing.
  if (afterCr_)
    wire = "\n";
  else if (!atLineStart_)
    wire = "\r\n";
  wire += ".\r\n";
  atLineStart_ = true;
  afterCr_ = false;
  return wire;
}

}  // namespace metrics::smtp
