#pragma once
// How a plain (unquoted, untagged) YAML 1.1 scalar reads: null, boolean,
// integer, float or text. Quoted scalars are always text and never come here.

#include <cstdint>
#include <optional>
#include <string_view>

namespace utils::yaml {

enum class ScalarKind { Null, Bool, Int, Float, Str };

// The exact YAML 1.1 words: true/True/TRUE/yes/Yes/YES/y/Y/on/On/ON and their
// false counterparts.
std::optional<bool> PlainBool(std::string_view text);

// Decimal, 0x hexadecimal, leading-0 octal, 0b binary; optional sign;
// underscores between digits. Nothing when the text isn't one or overflows.
// As YAML 1.1 reads them: "08" and "0o17" are text, not integers.
// (Sexagesimal integers such as 1:30 are not read as numbers: no setting
// is written that way, and such a value is refused rather than misread.)
std::optional<int64_t> PlainInt(std::string_view text);

// 1.5, .5, 1., -2.5E-3, 1.0e+3 (underscores allowed), .inf, -.Inf, .nan: a
// point is required and an exponent carries its sign, as in YAML 1.1.
std::optional<double> PlainFloat(std::string_view text);

// Null words, then booleans, integers, floats; everything else is text.
ScalarKind ResolvePlain(std::string_view text);

}  // namespace utils::yaml
