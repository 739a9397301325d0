#pragma once
// The text of the DATA section as it goes on the wire. Pure; one per message.
//
// A line that begins with "." gets one more "." in front, so the server never
// mistakes it for the end of data; a LF without CR before it becomes CR LF.
// Close() ends an unfinished last line with CR LF and adds the end-of-data
// line ".". Feeding the text in pieces gives the same bytes as in one go.

#include <string>
#include <string_view>

namespace metrics::smtp {

class DataWriter {
 public:
  // The wire bytes for the next piece of text.
  std::string Write(std::string_view text);
  // The bytes that finish the section, end-of-data line included.
  std::string Close();

 private:
  bool atLineStart_ = true;
  bool afterCr_ = false;
};

}  // namespace metrics::smtp
