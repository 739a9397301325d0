#pragma once
// The capabilities a server announces ("IMAP4rev1 IDLE UIDPLUS AUTH=PLAIN"),
// from a CAPABILITY response or a [CAPABILITY ...] response code. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/imap/response.h"

namespace metrics::imap {

class Capabilities {
 public:
  Capabilities() = default;
  // A blank-separated list, as in "* CAPABILITY IMAP4rev1 IDLE".
  static Capabilities FromList(std::string_view list);

  // The capabilities a response announces, or nullopt when it announces none:
  // "* CAPABILITY ..." or a status response with a CAPABILITY code.
  static std::optional<Capabilities> FromResponse(const Response& response);

  // Case-insensitive, as RFC 3501 compares capability names.
  bool Has(std::string_view name) const;
  bool Empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;  // upper-cased
};

}  // namespace metrics::imap
