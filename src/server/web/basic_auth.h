#pragma once
// HTTP basic auth against bcrypt hashes. A bcrypt check costs tens of
// milliseconds by design, and Prometheus scrapes every few seconds with the
// same credentials: a pair that passed is remembered, keyed by a SHA-256 of
// the user, the password and the hash it passed against, so a changed hash
// or password is checked afresh. A user name that does not exist costs a
// bcrypt check all the same, so timing does not tell which names exist.
// Only one slow check runs at a time: the checks run on the io threads that
// also carry the probes, and a client guessing passwords over many
// connections at once would otherwise hold all of them. A pair that finds a
// check under way is answered Busy at once rather than wait for it.
// Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace server::web {

// crypt(3) with the hash as its setting: whether `password` gives `hash`,
// compared in constant time.
bool BcryptMatches(std::string_view password, const std::string& hash);

class BasicAuth {
 public:
  using Matcher = bool (*)(std::string_view password, const std::string& hash);

  // User name -> bcrypt hash ("$2y$10$..."). No users: everything passes.
  // `matches` checks a password against a hash (tests count the calls).
  explicit BasicAuth(std::map<std::string, std::string> users, Matcher matches = BcryptMatches);

  bool Enabled() const { return !users_.empty(); }

  enum class Verdict {
    Allowed,
    Refused,
    Busy,  // not remembered, and another slow check is under way: ask again
  };

  // Whether the value of an Authorization header ("Basic dXNlcjpwYXNz")
  // names a user whose password matches its hash.
  Verdict Check(std::string_view authorization) const;
  bool Allows(std::string_view authorization) const { return Check(authorization) == Verdict::Allowed; }

 private:
  bool verified(const std::string& key) const;
  void remember(const std::string& key) const;

  std::map<std::string, std::string> users_;
  Matcher matches_;
  std::string dummyHash_;        // checked for names that do not exist
  mutable std::mutex checking_;  // held for a slow check; only ever tried
  mutable std::mutex mu_;
  mutable std::unordered_set<std::string> verified_;  // SHA-256 digests; bounded in remember()
};

// The Authorization header's user name and password, when it holds basic
// credentials; false otherwise.
bool ParseBasicCredentials(std::string_view authorization, std::string& user, std::string& password);

}  // namespace server::web
