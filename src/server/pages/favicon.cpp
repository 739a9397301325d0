#include "server/pages/favicon.h"

#include <algorithm>
#include <cstdint>

namespace server::pages {
namespace {

constexpr int kSide = 32;
constexpr uint32_t kPixelBytes = kSide * kSide * 4;   // 32-bit BGRA
constexpr uint32_t kMaskBytes = kSide * (kSide / 8);  // 1 bit per pixel, rows already 4-byte aligned
constexpr uint32_t kBitmapHeader = 40;
constexpr uint32_t kImageBytes = kBitmapHeader + kPixelBytes + kMaskBytes;  // 4264
constexpr uint32_t kImageOffset = 6 + 16;                                   // file header + one entry

// The icon's colour: red 0, green 68, blue 217.
constexpr uint8_t kRed = 0, kGreen = 68, kBlue = 217;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Squared distances throughout: a square root here would be the only
// reason for the process to load the maths library.
double SquaredLength(double x, double y) { return x * x + y * y; }

// Squared distance from point p to the segment a-b.
double SquaredSegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / SquaredLength(dx, dy), 0.0, 1.0);
  return SquaredLength(px - (ax + t * dx), py - (ay + t * dy));
}

// The picture, top row first: a blue tile with rounded corners and an
// envelope (outline and flap) cut out of it.
bool Transparent(int x, int y) {
  double cx = x + 0.5, cy = y + 0.5;
  constexpr double kRadius = 6;
  double nearX = std::clamp(cx, kRadius, kSide - kRadius), nearY = std::clamp(cy, kRadius, kSide - kRadius);
  if (SquaredLength(cx - nearX, cy - nearY) > kRadius * kRadius) return true;

  bool inOuter = x >= 6 && x < 26 && y >= 9 && y < 23;
  bool inInner = x >= 8 && x < 24 && y >= 11 && y < 21;
  if (inOuter && !inInner) return true;
  if (inInner && (SquaredSegmentDistance(cx, cy, 8, 11, 16, 17.5) <= 1.0 ||
                  SquaredSegmentDistance(cx, cy, 24, 11, 16, 17.5) <= 1.0))
    return true;
  return false;
}

std::string BuildIcon() {
  std::string out;
  out.reserve(kImageOffset + kImageBytes);
  // File header: reserved, type 1 (icon), one image.
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  // Directory entry: 32x32, no palette, reserved, 1 plane, 32 bpp, size, offset.
  out.push_back(static_cast<char>(kSide));
  out.push_back(static_cast<char>(kSide));
  out.push_back(0);
  out.push_back(0);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, kImageBytes);
  Put32(out, kImageOffset);
  // Bitmap header: the height counts the colour image and the mask together.
  Put32(out, kBitmapHeader);
  Put32(out, kSide);
  Put32(out, kSide * 2);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);  // no compression
  Put32(out, kPixelBytes);
  Put32(out, 0);  // horizontal resolution
  Put32(out, 0);  // vertical resolution
  Put32(out, 0);  // colours used
  Put32(out, 0);  // important colours
  // Rows are stored bottom row first.
  for (int y = kSide - 1; y >= 0; --y) {
    for (int x = 0; x < kSide; ++x) {
      bool clear = Transparent(x, y);
      out.push_back(static_cast<char>(clear ? 0 : kBlue));
      out.push_back(static_cast<char>(clear ? 0 : kGreen));
      out.push_back(static_cast<char>(clear ? 0 : kRed));
      out.push_back(static_cast<char>(clear ? 0 : 0xFF));
    }
  }
  // AND mask: a set bit marks a transparent pixel, leftmost pixel in the top bit.
  for (int y = kSide - 1; y >= 0; --y) {
    for (int byte = 0; byte < kSide / 8; ++byte) {
      uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (Transparent(byte * 8 + bit, y)) bits |= static_cast<uint8_t>(0x80 >> bit);
      out.push_back(static_cast<char>(bits));
    }
  }
  return out;
}

}  // namespace

http::HttpResponse favicon::ServeHTTP(const http::HttpRequest&) const {
  http::HttpResponse response;
  response.SetHeader("Content-Type", "image/x-icon");
  response.body = body;
  return response;
}

favicon NewFavicon() {
  static const std::string icon = BuildIcon();
  return favicon(icon);
}

}  // namespace server::pages
