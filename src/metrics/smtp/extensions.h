#pragma once
// The service extensions a server announces in its EHLO reply. Pure.

#include <map>
#include <string>
#include <string_view>

#include "metrics/smtp/reply.h"

namespace metrics::smtp {

class Extensions {
 public:
  Extensions() = default;  // none: before EHLO, or after HELO

  // Every line after the first names one extension: the keyword is the text
  // before the first blank, its parameters the rest. Keywords are kept and
  // compared exactly as the server sent them.
  static Extensions FromEhloReply(const Reply& reply);

  bool Has(std::string_view keyword) const { return byKeyword_.find(keyword) != byKeyword_.end(); }
  std::string_view Parameters(std::string_view keyword) const;

 private:
  std::map<std::string, std::string, std::less<>> byKeyword_;
};

}  // namespace metrics::smtp
