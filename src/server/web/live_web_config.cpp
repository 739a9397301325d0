/*
 * Turns the configuration into read-only settings and swaps them whole when a watched file's stamp
 * changes. Load and Refresh take the same path: stamp the configuration, parse it, list the files
 * it names, stamp those, then build the TLS context and the basic auth table. The order matters:
 * each file is stamped before it is read, so a change in between shows up at the next look.
 */
#include "server/web/live_web_config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>

#include "logger/logger.h"
#include "server/web/tls_context.h"

namespace server::web {
namespace {

using utils::Error;

// The files whose change can change the settings: the configuration first.
std::vector<std::string> filesOf(const std::string& path, const WebConfig& config) {
  // The configuration must stay at index 0: Load and Refresh overwrite the front stamp with the
  // one taken before the file was read.
  std::vector<std::string> files = {path};
  if (config.tls) {
    files.push_back(config.tls->certFile);
    files.push_back(config.tls->keyFile);
    if (!config.tls->clientCaFile.empty()) files.push_back(config.tls->clientCaFile);
  }
  return files;
}

// Stamps match the files by index. A file that cannot be looked at gets a stamp too, so its
// disappearance and its return both count as changes.
std::vector<FileStamp> stampsOf(const std::vector<std::string>& files) {
  std::vector<FileStamp> out;
  out.reserve(files.size());
  for (const std::string& file : files) out.push_back(StampOf(file));
  return out;
}

utils::Result<std::shared_ptr<const WebSettings>> build(const std::string& path, WebConfig config) {
  auto settings = std::make_shared<WebSettings>();
  if (config.tls) {
    auto context = MakeServerContext(*config.tls);
    if (!context) return Error(fmt::format("web config file {}: {}", path, context.error().Text()));
    settings->tls = *std::move(context);
  }
  // The users are copied before the next line moves `config` away. The other way round, BasicAuth
  // would get an emptied map, and without users it lets everything pass.
  settings->auth = std::make_shared<const BasicAuth>(config.basicAuthUsers);
  settings->config = std::move(config);
  return std::shared_ptr<const WebSettings>(std::move(settings));
}

// "TLS on (client certificates: required and verified), basic auth on (2 users)": no secret in it.
std::string describe(const WebSettings& settings) {
  std::string tls = "TLS off";
  if (settings.config.tls) {
    tls = "TLS on";
    switch (settings.config.tls->clientAuth) {
      case ClientAuth::NoClientCert: break;
      case ClientAuth::RequestClientCert: tls += " (client certificates: requested)"; break;
      case ClientAuth::RequireAnyClientCert: tls += " (client certificates: required, not verified)"; break;
      case ClientAuth::VerifyClientCertIfGiven: tls += " (client certificates: verified if given)"; break;
      case ClientAuth::RequireAndVerifyClientCert: tls += " (client certificates: required and verified)"; break;
    }
  }
  const size_t users = settings.config.basicAuthUsers.size();
  const std::string auth = users == 0 ? "basic auth off" : fmt::format("basic auth on ({} user(s))", users);
  return tls + ", " + auth;
}

// `told` is the caller's flag and is not cleared here, so later reloads of a file that still asks
// for HTTP/2 stay quiet.
void tellHttp2(const std::string& path, const WebSettings& settings, bool& told) {
  if (told || !settings.config.http2Asked) return;
  logger::Warnf("Web config file {}: http_server_config.http2 is true, but only HTTP/1.1 is served", path);
  told = true;
}

}  // namespace

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  // The other fields stay 0, so a file missing at two looks in a row gives equal stamps and no
  // reload.
  if (::stat(path.c_str(), &st) != 0) return FileStamp{errno};
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<uint64_t>(st.st_size);
  // Widened to 64 bits before multiplying: 5 s and 7 ns give 5000000007.
  stamp.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

LiveWebConfig::LiveWebConfig(std::string path, std::shared_ptr<const WebSettings> settings)
    : path_(std::move(path)), current_(std::move(settings)) {}

utils::Result<std::unique_ptr<LiveWebConfig>> LiveWebConfig::Load(const std::string& path) {
  // Stamped before reading: a change made while reading is seen next time.
  const FileStamp configStamp = StampOf(path);
  utils::Result<WebConfig> config = LoadWebConfig(path);
  if (!config) return config.error();
  std::vector<std::string> files = filesOf(path, *config);
  std::vector<FileStamp> stamps = stampsOf(files);
  stamps.front() = configStamp;
  utils::Result<std::shared_ptr<const WebSettings>> settings = build(path, *std::move(config));
  if (!settings) return settings.error();
  std::unique_ptr<LiveWebConfig> live(new LiveWebConfig(path, *settings));
  // No lock is needed: nobody else can hold `live` before it is returned.
  live->watched_ = std::move(files);
  live->seen_ = std::move(stamps);
  logger::Infof("Web config file {}: {}", path, describe(**settings));
  tellHttp2(path, **settings, live->http2Told_);
  return live;
}

// The caller gets its own reference, so settings replaced by a reload live on until the last
// connection using them lets go.
std::shared_ptr<const WebSettings> LiveWebConfig::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// refreshMu_ is held through parsing and building, so other refreshes wait for the result. mu_ is
// taken inside it, in that order and briefly, so Current never waits for file reads.
std::shared_ptr<const WebSettings> LiveWebConfig::Refresh() {
  std::lock_guard refreshing(refreshMu_);
  std::vector<FileStamp> now = stampsOf(watched_);
  if (now == seen_) return Current();
  // Whatever comes of it, this state of the files has been looked at: a
  // fault is logged once, and looked at again only when a file changes.
  seen_ = now;
  const std::shared_ptr<const WebSettings> last = Current();
  const auto keep = [&](const std::string& why) {
    logger::Errorf("Web config file {} changed; the last good settings stay in force: {}", path_, why);
    return last;
  };
  utils::Result<WebConfig> config = LoadWebConfig(path_);
  if (!config) return keep(config.error().Text());
  // Taken over before the new settings have proved good: if the configuration names a new
  // certificate that does not load, repairing that certificate alone must trigger the next try.
  watched_ = filesOf(path_, *config);
  seen_ = stampsOf(watched_);
  // The stamp just taken is later than the read and could hide a change made in between; the one
  // from `now` is older than the read.
  seen_.front() = now.front();
  if (config->tls.has_value() != (last->tls != nullptr))
    return keep(fmt::format("turning TLS {} takes a restart", config->tls ? "on" : "off"));
  utils::Result<std::shared_ptr<const WebSettings>> settings = build(path_, *std::move(config));
  if (!settings) return keep(settings.error().Text());
  {
    std::lock_guard lock(mu_);
    current_ = *settings;
  }
  logger::Infof("Web config file {} reloaded: {}", path_, describe(**settings));
  tellHttp2(path_, **settings, http2Told_);
  return *settings;
}

}  // namespace server::web
