/*
 * Runs headless Chromium as one child process per call and hands back what it printed. The two
 * public calls differ just in the switches they pass to run(), which builds the command line,
 * waits for the exit and picks the stream to return. Nothing is kept between calls.
 */
#include "support/browser.h"

#include <filesystem>
#include <vector>

#include "support/process.h"

namespace testsupport {

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// A cold start of the browser on a loaded two-core machine takes seconds.
constexpr std::chrono::seconds kBrowserTimeout{90};

BrowserResult run(std::vector<std::string> extra, const std::string& url, const std::string& profileDir) {
  std::vector<std::string> argv = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-quic",
                                   "--user-data-dir=" + profileDir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  Process browser(argv);
  // Exit status 0 within the time limit is the one success. For a screenshot, output then holds
  // what the browser printed, not the image, which goes to the png path.
  const bool ok = browser.Wait(kBrowserTimeout) == 0;
  return {ok, ok ? browser.Stdout() : browser.Stderr()};
}

}  // namespace

std::string BrowserPath() { return std::filesystem::exists(kChromium) ? kChromium : ""; }

BrowserResult DumpDom(const std::string& url, const std::string& profileDir) {
  return run({"--dump-dom"}, url, profileDir);
}

BrowserResult Screenshot(const std::string& url, const std::string& png, const std::string& profileDir) {
  return run({"--screenshot=" + png, "--window-size=1024,768"}, url, profileDir);
}

}  // namespace testsupport
