#pragma once
// Choosing the exposition format and the compression from request headers.
// Pure functions of the header values.

#include <string>
#include <string_view>

namespace prom {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

struct NegotiatedFormat {
  Format format = Format::Text;
  std::string contentType;  // always ends with "; escaping=<scheme>"
};

// From an Accept header value (empty when absent). Entries are examined in
// order of preference: quality, then specificity, then position.
NegotiatedFormat NegotiateFormat(std::string_view accept);

enum class Encoding { Identity, Gzip, Zstd };

// From an Accept-Encoding header value (empty when absent): the offer
// (identity, gzip, zstd, in that order) named, or matched by "*", with the
// highest quality; ties go to the earlier offer. A best quality of 0 means
// identity.
Encoding NegotiateEncoding(std::string_view acceptEncoding);

const char* EncodingName(Encoding encoding);  // "identity", "gzip", "zstd"

}  // namespace prom
