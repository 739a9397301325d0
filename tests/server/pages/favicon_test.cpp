/*
 * Checks the served icon at three levels: the fixed header fields, each pixel against its mask
 * bit, and the HTTP answer. The two byte-level tests read the body through one little-endian
 * reader. Both assert the size of 4286 first, so the offsets after it stay inside the string.
 */
#include "server/pages/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Builds the value from the last byte down, as the lowest byte comes first: bytes 00 01 give 256.
// Without the cast a negative char would set the upper bits.
uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

TEST(Favicon, IsA32By32IconWithOneImage) {
  const std::string ico = server::pages::NewFavicon().Body();
  // 22 bytes before the bitmap, 40 of bitmap header, 32 * 32 * 4 = 4096 of pixels and 32 * 4 = 128
  // of mask.
  ASSERT_EQ(ico.size(), 4286u);
  struct Field {
    const char* name;
    size_t at;
    int bytes;
    uint32_t want;
  } fields[] = {
      // file header
      {"reserved", 0, 2, 0},
      {"type icon", 2, 2, 1},
      {"images", 4, 2, 1},
      // directory entry
      {"width", 6, 1, 32},
      {"height", 7, 1, 32},
      {"palette", 8, 1, 0},
      {"entry reserved", 9, 1, 0},
      {"planes", 10, 2, 1},
      {"bits per pixel", 12, 2, 32},
      {"image bytes", 14, 4, 4264},
      {"image offset", 18, 4, 22},
      // bitmap header
      {"header size", 22, 4, 40},
      {"bitmap width", 26, 4, 32},
      {"bitmap height (image + mask)", 30, 4, 64},
      {"bitmap planes", 34, 2, 1},
      {"bitmap bits", 36, 2, 32},
      {"compression", 38, 4, 0},
      {"pixel bytes", 42, 4, 4096},
  };
  for (const Field& f : fields) EXPECT_EQ(Le(ico, f.at, f.bytes), f.want) << f.name;
}

TEST(Favicon, BlueWithTransparentCutOutsThatTheMaskAgreesWith) {
  const std::string ico = server::pages::NewFavicon().Body();
  ASSERT_EQ(ico.size(), 4286u);
  constexpr size_t kPixels = 22 + 40, kMask = kPixels + 4096;
  int blue = 0, clear = 0;
  for (int row = 0; row < 32; ++row) {
    for (int x = 0; x < 32; ++x) {
      SCOPED_TRACE(testing::Message() << "row " << row << " x " << x);
      size_t p = kPixels + static_cast<size_t>(row * 32 + x) * 4;
      uint32_t bgra = Le(ico, p, 4);
      // One bit a pixel, highest bit first, four bytes a row: x = 10 is bit 5 of the row's second
      // byte.
      bool masked = (static_cast<uint8_t>(ico[kMask + static_cast<size_t>(row * 4 + x / 8)]) >> (7 - x % 8)) & 1;
      if (bgra == 0xFF0044D9u) {  // alpha 255, red 0, green 68, blue 217
        ++blue;
        EXPECT_FALSE(masked);
      } else {
        ASSERT_EQ(bgra, 0u);
        ++clear;
        EXPECT_TRUE(masked);
      }
    }
  }
  // More than half of the 1024 pixels.
  EXPECT_GT(blue, 512);
  EXPECT_GT(clear, 0);
  EXPECT_EQ(Le(ico, kPixels, 4), 0u) << "corners are cut out";
}

TEST(Favicon, AnswersEveryMethodWithTheIcon) {
  server::pages::favicon icon = server::pages::NewFavicon();
  for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) {
    server::http::HttpRequest req;
    req.method = method;
    req.path = req.target = "/favicon.ico";
    server::http::HttpResponse r = icon.ServeHTTP(req);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.Header("Content-Type"), "image/x-icon");
    EXPECT_EQ(r.body, icon.Body());
  }
}

}  // namespace
