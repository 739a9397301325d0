// Byte sizes as written for the log file's limit: no input is too hostile to
// get a value or a message, and a unit reads the same in any letter case.

#include <string>

#include "fuzz_support.h"
#include "utils/byte_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const utils::Result<uint64_t> parsed = utils::ParseByteSize(text);
  if (!parsed) FUZZ_CHECK(!parsed.error().Text().empty());

  std::string upper = text, lower = text;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const std::string& other : {upper, lower}) {
    const utils::Result<uint64_t> again = utils::ParseByteSize(other);
    FUZZ_CHECK(static_cast<bool>(again) == static_cast<bool>(parsed));
    if (parsed) FUZZ_CHECK(*again == *parsed);
  }
  return 0;
}
