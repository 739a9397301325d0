#include "logger/setup.h"

#include <cstdint>
#include <limits>

#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "utils/byte_size.h"

namespace logger {

utils::Error SetupFromConfig(const Config& config) {
  utils::Result<uint64_t> size = utils::ParseByteSize(config.MaxSize);
  if (!size) {
    Errorf("Parsing log size failed: {}", size.error().Text());
    return size.error();
  }
  // Sizes of 8 EiB and more cannot be held as a signed count; they mean "no
  // size limit" in practice, so keep them at the largest one.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  int64_t maxSize = static_cast<int64_t>(*size > kMax ? kMax : *size);
  Init(NewFileRotator(config.LogPath, maxSize, config.MaxAge), config.Level);
  return {};
}

}  // namespace logger
