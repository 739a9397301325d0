/*
 * Checks HTTP Basic credentials against bcrypt hashes and remembers successes, so that repeated
 * requests skip the slow hash. Check parses the header, looks for a digest of the credentials in
 * verified_, and otherwise runs the matcher under checking_, one check at a time. mu_ guards only
 * the remembered set.
 */
#include "server/web/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <strings.h>

#include <memory>

#include "utils/base64.h"

namespace server::web {
namespace {

// Enough distinct scrapers (Prometheus pairs, curl users) for any real
// deployment; beyond it the set starts again rather than grow.
constexpr std::size_t kMaxRemembered = 1024;

// A valid bcrypt hash of a password nobody sends, at the cost the users'
// hashes have, so a missing name takes as long as a wrong password.
std::string dummyHashLike(const std::map<std::string, std::string>& users) {
  // In "$2y$10$..." the two characters from index 4 are the cost, "10". The first user's cost
  // stands for all.
  std::string cost = users.empty() ? "10" : users.begin()->second.substr(4, 2);
  return "$2y$" + cost + "$" + "pMjEZDk6Xycxe8P4svdGmeonbN6CvJ6ABFIStgPr4dMc72LITd5P6";
}

// Each part carries its length, so user "ab" with password "c" ("2:ab1:c") differs from "a" with
// "bc" ("1:a2:bc"). Including the hash means a changed password hash no longer matches an old
// entry.
std::string digest(std::string_view user, std::string_view password, std::string_view hash) {
  std::string input;
  for (std::string_view part : {user, password, hash}) {
    input += std::to_string(part.size());
    input += ':';
    input += part;
  }
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out);
  OPENSSL_cleanse(input.data(), input.size());
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

bool BcryptMatches(std::string_view password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), hash.c_str(), data.get());
  // crypt_r reports failure as null or a string starting with '*'. The sizes are compared first so
  // that CRYPTO_memcmp stays within both strings.
  const bool ok = out != nullptr && out[0] != '*' && std::string_view(out).size() == hash.size() &&
                  CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

bool ParseBasicCredentials(std::string_view authorization, std::string& user, std::string& password) {
  constexpr std::string_view kScheme = "basic ";
  if (authorization.size() < kScheme.size() || strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0)
    return false;
  authorization.remove_prefix(kScheme.size());
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  utils::Result<std::string> decoded = utils::Base64Decode(authorization);
  if (!decoded) return false;
  // Splits at the first colon: "a:b:c" gives user "a" and password "b:c".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  password = decoded->substr(colon + 1);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return true;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, Matcher matches)
    : users_(std::move(users)), matches_(matches), dummyHash_(dummyHashLike(users_)) {}

BasicAuth::Verdict BasicAuth::Check(std::string_view authorization) const {
  if (!Enabled()) return Verdict::Allowed;
  std::string user, password;
  if (!ParseBasicCredentials(authorization, user, password)) return Verdict::Refused;
  const auto found = users_.find(user);
  const std::string& hash = found == users_.end() ? dummyHash_ : found->second;
  const std::string key = digest(user, password, hash);
  if (found != users_.end() && verified(key)) {
    OPENSSL_cleanse(password.data(), password.size());
    return Verdict::Allowed;
  }
  // Does not wait: while another check is running, the caller gets Busy.
  std::unique_lock slow(checking_, std::try_to_lock);
  if (!slow.owns_lock()) {
    OPENSSL_cleanse(password.data(), password.size());
    return Verdict::Busy;
  }
  // The matcher stands first because && would otherwise skip it for an unknown name, and the quick
  // answer would reveal which names exist.
  const bool ok = matches_(password, hash) && found != users_.end();
  slow.unlock();
  OPENSSL_cleanse(password.data(), password.size());
  if (ok) remember(key);
  return ok ? Verdict::Allowed : Verdict::Refused;
}

bool BasicAuth::verified(const std::string& key) const {
  std::lock_guard lock(mu_);
  return verified_.count(key) > 0;
}

void BasicAuth::remember(const std::string& key) const {
  std::lock_guard lock(mu_);
  // At 1024 entries the set is emptied, then holds just the new key; the other users go through
  // one slow check again.
  if (verified_.size() >= kMaxRemembered) verified_.clear();
  verified_.insert(key);
}

}  // namespace server::web
