#pragma once
// Readable test failures for arrival facts: gtest prints them through these.

#include <gtest/gtest.h>

#include <ostream>

#include "metrics/message/arrival_facts.h"

namespace metrics::message {

inline void PrintTo(const AuthResult& r, std::ostream* os) { *os << r.method << "=" << r.result; }
inline void PrintTo(const ArrivalFacts& f, std::ostream* os) {
  *os << "{hops " << f.hops << ", auth " << testing::PrintToString(f.auth) << "}";
}

}  // namespace metrics::message
