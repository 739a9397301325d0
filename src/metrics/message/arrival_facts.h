#pragma once
// How a delivered probe arrived, read from its header block as a stream
// (header_fields.h): how many hops it took, and what the receiving host's
// SPF, DKIM and DMARC checks said of it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/message/authentication_results.h"
#include "metrics/message/header_fields.h"

namespace metrics::message {

struct ArrivalFacts {
  int hops = 0;                    // Received: fields
  std::vector<AuthResult> auth{};  // as ArrivalFactsReader says
  bool operator==(const ArrivalFacts&) const = default;
};

// Counts the Received: fields, and takes the results of the methods "spf",
// "dkim" and "dmarc" from the topmost Authentication-Results field whose
// authserv-id is the given one (without regard to case, as domain names
// are compared).
//
// That field decides alone. The receiving host puts its own field on top;
// fields further down, or with another id, may have been written by anyone
// on the way, so they are never read, not even when the topmost one is
// malformed (or cut at the bound) and gives no results. A field whose id
// can't be read is nobody's and is passed over.
//
// Each distinct (method, result) is kept once, in the order written: a
// message with two DKIM signatures, one good and one broken, shows both
// "dkim pass" and "dkim fail", while two good ones show "dkim pass" once --
// each pair is one series of its own downstream, and a series can't be
// there twice.
//
// Not thread-safe; one per message.
class ArrivalFactsReader {
 public:
  // `authservId` empty: no Authentication-Results are looked for.
  explicit ArrivalFactsReader(std::string authservId);
  // The field reader holds on to this object.
  ArrivalFactsReader(const ArrivalFactsReader&) = delete;
  ArrivalFactsReader& operator=(const ArrivalFactsReader&) = delete;

  // Takes the next bytes of the message. False once the header block is
  // over (or unreadable): nothing after it matters.
  bool Feed(std::string_view bytes);
  // The end of the message. nullopt when its header block is unreadable.
  std::optional<ArrivalFacts> Finish();

 private:
  void take(const HeaderField& field);

  const std::string authservId_;
  bool authFieldSeen_ = false;
  ArrivalFacts facts_;
  HeaderFieldReader fields_;
};

// The facts of a whole message held in memory.
std::optional<ArrivalFacts> parseArrivalFacts(std::string_view message, std::string_view authservId);

}  // namespace metrics::message
