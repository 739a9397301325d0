#pragma once
// The web configuration file as the HTTP endpoint lives with it: loaded at
// start, where any fault refuses the start, then looked at again for each new
// connection, so a renewed certificate or a changed user list needs no
// restart. Looking costs a stat of each file involved (the configuration, the
// certificate, the key, the client CA); only a change of one of them (time,
// size or inode) makes the file be read again and the TLS context be rebuilt.
// A file that no longer parses, a certificate that no longer loads, or a
// change that would switch TLS on or off (that takes a restart) keeps the
// last good settings and is logged once per change, not once per connection.
// Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/web/basic_auth.h"
#include "server/web/web_config.h"
#include "utils/result.h"

namespace boost::asio::ssl {
class context;
}

namespace server::web {

// One good set of settings, shared by the connections that use it.
struct WebSettings {
  WebConfig config;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::shared_ptr<const BasicAuth> auth;           // never null; without users it lets everything pass
};

// What stat says of one file; equal stamps are taken as the same content.
struct FileStamp {
  int error = 0;  // errno of a failed stat
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

class LiveWebConfig {
 public:
  // Reads the file and builds its TLS context; an error names the file and
  // the key ("web config file PATH: tls_server_config.cert_file ...").
  static utils::Result<std::unique_ptr<LiveWebConfig>> Load(const std::string& path);

  const std::string& Path() const { return path_; }

  // The settings in force, without looking at any file.
  std::shared_ptr<const WebSettings> Current() const;

  // Looks at the files, rebuilds the settings when one changed and the new
  // ones are good, and returns those in force.
  std::shared_ptr<const WebSettings> Refresh();

 private:
  LiveWebConfig(std::string path, std::shared_ptr<const WebSettings> settings);

  const std::string path_;
  std::mutex refreshMu_;              // one refresh at a time
  std::vector<std::string> watched_;  // the configuration and the files it names; under refreshMu_
  std::vector<FileStamp> seen_;       // their stamps when last looked at; under refreshMu_
  bool http2Told_ = false;            // under refreshMu_
  mutable std::mutex mu_;
  std::shared_ptr<const WebSettings> current_;  // under mu_
};

}  // namespace server::web
