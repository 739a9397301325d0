/*
 * Shortens texts for display without splitting a UTF-8 character, and names outcomes.
 */
#include "metrics/history/probe_record.h"

namespace metrics::history {

std::string Shown(std::string text) {
  if (text.size() <= kMaxShownText) return text;
  size_t cut = kMaxShownText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Running: return "running";
    case Outcome::Delivered: return "delivered";
    case Outcome::Late: return "late";
    case Outcome::FailedSend: return "failed_send";
  }
  return "";
}

}  // namespace metrics::history
