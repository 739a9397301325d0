/*
 * Runs one table of plain and encoded pairs through the base64 encoder and decoder, then pins the
 * decoder's error text for malformed input.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Base64, FollowsRfc4648BothWays) {
  // The last pair needs an explicit length because it starts with a NUL; its bytes 00 FF FE split
  // into the sextets 0, 15, 63, 62, which gives "AP/+".
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(utils::Base64Encode(plain), encoded);
    auto decoded = utils::Base64Decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, DecoderNamesTheBadByte) {
  // Offsets count from 0. Input that stops short is reported at its length: "Zm9" fails at 3.
  const std::pair<const char*, const char*> bad[] = {
      {"Zm9v!A==", "invalid base64 data at input byte 4"}, {"Zm9", "invalid base64 data at input byte 3"},
      {"Zm9vYg", "invalid base64 data at input byte 6"},   {"Zg=a", "invalid base64 data at input byte 3"},
      {"Z===", "invalid base64 data at input byte 1"},     {"Zg==Zg==", "invalid base64 data at input byte 2"},
      {"Zm 9v", "invalid base64 data at input byte 2"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto decoded = utils::Base64Decode(text);
    EXPECT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Text(), error);
  }
}

}  // namespace
