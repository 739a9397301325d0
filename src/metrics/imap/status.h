#pragma once
// "* STATUS Junk (MESSAGES 3 UIDNEXT 9 UIDVALIDITY 1)": what a server
// tells of a folder that is not selected, in reply to STATUS or, under
// NOTIFY (RFC 5465), unasked when messages come to or leave that folder.
// Pure.

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/imap/response.h"
#include "utils/result.h"

namespace metrics::imap {

struct FolderStatus {
  std::string folder;  // as the server names it: an atom, a quoted string or a literal, decoded
  std::optional<uint32_t> messages;
  std::optional<uint32_t> uidNext;
};

// The folder and the counts of an untagged STATUS response, or an error
// naming what could not be read. Items other than MESSAGES and UIDNEXT are
// skipped.
utils::Result<FolderStatus> ParseStatus(const Response& response);

// Whether two folder names name the same folder: INBOX in any case (RFC
// 3501), any other name byte for byte.
bool SameFolder(const std::string& a, const std::string& b);

}  // namespace metrics::imap
