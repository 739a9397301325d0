#pragma once
// Numbers and strings as the exposition formats write them.

#include <cstdint>
#include <string>
#include <string_view>

namespace prom {

// Shortest text that reads back to the same double: 0, 0.1, 123456, 1e+06,
// 1e-05, 1.765987234e+09; exponent form below 1e-4 and from 1e6 on. NaN,
// +Inf and -Inf spelled so; negative zero is written 0.
void AppendFloat(std::string& out, double v);

// The same digits, with the protobuf text format's nan, inf, -inf and -0.
void AppendProtoTextFloat(std::string& out, double v);

void AppendUint(std::string& out, uint64_t v);

// HELP text: backslash and newline escaped.
void AppendEscapedHelp(std::string& out, std::string_view help);

// Label value: backslash, double quote and newline escaped.
void AppendEscapedLabelValue(std::string& out, std::string_view value);

}  // namespace prom
