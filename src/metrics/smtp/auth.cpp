#include "metrics/smtp/auth.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace metrics::smtp {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

utils::Result<std::string> Base64Decode(std::string_view text) {
  const auto fail = [](std::size_t at) {
    return utils::Error(fmt::format("smtp: invalid base64 data at input byte {}", at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    std::array<int, 4> v{};
    std::size_t padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (i + k >= text.size()) return fail(text.size());  // an incomplete last group
      const char c = text[i + k];
      if (c == '=' && lastGroup && k >= 2) {
        ++padding;
        continue;
      }
      if (padding > 0) return fail(i + k);  // data after "="
      v[k] = sextet(c);
      if (v[k] < 0) return fail(i + k);
    }
    const uint32_t group = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::string PlainAuthCommand(std::string_view username, std::string_view password) {
  std::string credentials;
  credentials.push_back('\0');
  credentials += username;
  credentials.push_back('\0');
  credentials += password;
  return "AUTH PLAIN " + Base64Encode(credentials);
}

utils::Error CheckPlainAllowed(bool encrypted, std::string_view dialledHost, std::string_view configuredHost) {
  const bool local = dialledHost == "localhost" || dialledHost == "127.0.0.1" || dialledHost == "::1";
  if (!encrypted && !local) return utils::Error("unencrypted connection");
  if (dialledHost != configuredHost) return utils::Error("wrong host name");
  return {};
}

utils::Error ChallengeError(std::string_view challenge) {
  if (utils::Result<std::string> decoded = Base64Decode(challenge); !decoded) return decoded.error();
  return utils::Error("unexpected server challenge");
}

}  // namespace metrics::smtp
