#pragma once
// Headless Chromium for process tests that look at a page as a browser
// renders it: the DOM after parsing, or a screenshot. Each call is one
// browser process with its own profile under the given directory, no
// network beyond the page asked for, bounded in time.

#include <string>

namespace testsupport {

// The browser's path; empty when it is not installed (scripts/install-deps
// installs it), so a test can skip with BrowserMissing().
std::string BrowserPath();
inline constexpr const char* kBrowserMissing = "chromium is not installed (scripts/install-deps installs it)";

struct BrowserResult {
  bool ok = false;
  std::string output;  // the DOM for DumpDom; the browser's standard error when not ok
};

// The page at `url` as the browser's DOM serialises it, once loaded.
BrowserResult DumpDom(const std::string& url, const std::string& profileDir);

// A screenshot of the page at `url`, 1024 x 768, written to `png`.
BrowserResult Screenshot(const std::string& url, const std::string& png, const std::string& profileDir);

}  // namespace testsupport
