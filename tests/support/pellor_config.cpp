/*
 * Renders a PellorConfig as YAML by filling its fields into fixed text, one list entry per server.
 */
#include "support/pellor_config.h"

#include <fmt/format.h>

namespace testsupport {

std::string PellorConfig::Yaml() const {
  std::string y = fmt::format(
      "address: 127.0.0.1\nport: {}\nmetricsPath: \"{}\"\nlog:\n  level: {}\n  log_path: {}\n"
      "interval: {}\ntimeout: {}\n",
      port, metricsPath, level, logPath, interval, timeout);
  // A bare "servers:" key would read as null, so an empty list is spelled out.
  if (servers.empty()) {
    y += "servers: []\n";
  } else {
    y += "servers:\n";
    for (const ProbeServer& s : servers) {
      y += fmt::format(
          "  - name: \"{}\"\n    smtp_host: \"{}\"\n    smtp_port: {}\n    from: \"{}\"\n    to: \"{}\"\n"
          "    maildir_path: \"{}\"\n",
          s.name, s.smtpHost, s.smtpPort, s.from, s.to, s.maildir);
      // Appended verbatim, so it must bring its own indentation and line ends.
      y += s.extra;
    }
  }
  y += extra;
  return y;
}

}  // namespace testsupport
