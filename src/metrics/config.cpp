/*
 * Decodes YAML into a Config through tables that tie each key to the address of the field it
 * fills, and turns TLS words into enum values. loadConfig gives the top table to the decoder, and
 * the tables for servers and their imap blocks hang from it. The tls values stay plain text while
 * decoding, so a misspelt one still loads and is only caught when ValidateConfig examines it.
 */
#include "metrics/config_loader.h"
#include "metrics/imap/client.h"
#include "metrics/smtp/client.h"
#include "utils/yaml/decode.h"
#include "utils/yaml/file.h"

namespace metrics {
namespace {

namespace yaml = utils::yaml;

yaml::Bindings ImapFields(ImapConfig& i) {
  return {{"host", &i.Host},         {"port", &i.Port},         {"tls", &i.Tls},
          {"username", &i.Username}, {"password", &i.Password}, {"folder", &i.Folder}};
}

// The table holds pointers into `s`, so the record must stay where it is while the table is in
// use.
yaml::Bindings ServerFields(ServerConfig& s) {
  return {{"name", &s.Name},
          {"smtp_host", &s.SMTPHost},
          {"smtp_port", &s.SMTPPort},
          {"username", &s.Username},
          {"password", &s.Password},
          {"from", &s.From},
          {"to", &s.To},
          {"maildir_path", &s.MaildirPath},
          {"max_retries", &s.MaxRetries},
          {"retry_delay", &s.Retrydelay},
          {"tls", &s.Tls},
          {"authserv_id", &s.AuthservId},
          // Its presence is what selects IMAP for the server.
          yaml::Optional("imap", "metrics.ImapConfig", s.Imap, ImapFields),
          {"junk_folders", &s.JunkFolders}};
}

yaml::Bindings ProbeFields(Config& c) {
  return {{"interval", &c.Interval},
          {"timeout", &c.Timeout},
          {"disable_deletion", &c.DisableDeletion},
          {"extended_metrics", &c.ExtendedMetrics},
          {"spread_probes", &c.SpreadProbes},
          {"probe_history", &c.ProbeHistory},
          yaml::List("servers", "metrics.ServerConfig", c.Servers, ServerFields)};
}

}  // namespace

// The match is exact and case-sensitive: "STARTTLS" gives nullopt.
std::optional<smtp::TlsPolicy> ParseTlsPolicy(std::string_view text) {
  // Empty is what `tls:` without a value, or no key, leaves: the default.
  if (text.empty() || text == "starttls") return smtp::TlsPolicy::StartTls;
  if (text == "require") return smtp::TlsPolicy::Require;
  if (text == "implicit") return smtp::TlsPolicy::Implicit;
  return std::nullopt;
}

// An empty value means implicit here but starttls in ParseTlsPolicy, and "require" is no IMAP
// mode, so the two parsers can't stand in for each other.
std::optional<imap::TlsMode> ParseImapTls(std::string_view text) {
  // IMAP's usual port 993 speaks TLS from the first byte: the default.
  if (text.empty() || text == "implicit") return imap::TlsMode::Implicit;
  if (text == "starttls") return imap::TlsMode::StartTls;
  return std::nullopt;
}

utils::Result<Config> loadConfig(const std::string& path) {
  yaml::FileText file = yaml::ReadFile(path);
  if (file.error) return utils::Error::Wrap("error reading config: ", file.error);
  Config decoded;
  // The lambda refers to the local `decoded`, so `root` must not outlive this call. On an error
  // the half-filled record is dropped with it.
  yaml::RecordTarget root{"metrics.Config", [&decoded] { return ProbeFields(decoded); }};
  if (utils::Error err = yaml::Decode(file.text, root, yaml::WhenEmpty::NothingSet))
    return utils::Error::Wrap("error parsing config: ", err);
  return decoded;
}

}  // namespace metrics
