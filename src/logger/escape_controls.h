#pragma once
// A log message can carry text from outside: a server's reply, a file name,
// a header value. On its way into a line that text must neither start a line
// of its own (a forged entry with a timestamp of its choosing) nor drive the
// reader's terminal. Pure.

#include <string>
#include <string_view>

namespace logger {

// Appends `message` to `line` with every control character written as "\x1b",
// the C1 controls of UTF-8 (U+0080 to U+009F) included, and CR, DEL and tab.
// A line feed inside the message stays, as the lines of a multi-line server
// reply are joined with it, and is followed by a tab, so that every
// continuation reads as part of this entry; a final line feed stays as it is.
// Text without such characters is appended unchanged.
void AppendEscapingControls(std::string& line, std::string_view message);

std::string EscapeControls(std::string_view message);

}  // namespace logger
