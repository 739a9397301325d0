#pragma once
// The texts that the records of one ring share: each distinct text once,
// with a count of the references to it, gone with the last of them. Texts
// live in one block of exactly their size; a text keeps its number while it
// is referenced, whatever else comes and goes. Not thread-safe (the ring's
// owner guards it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace metrics::history {

class TextPool {
 public:
  // The number of `text` when held, without taking a reference.
  std::optional<uint32_t> Find(std::string_view text) const;
  // Takes a reference to `text`, adding it when new; its number.
  uint32_t Take(std::string_view text);
  // Takes one more reference to a held text.
  void Retake(uint32_t number);
  // Drops a reference; the text goes with its last one.
  void Release(uint32_t number);
  std::string_view Text(uint32_t number) const;

  // Texts held and the bytes of their block.
  size_t size() const;
  size_t bytes() const { return arenaSize_ - deadBytes_; }

 private:
  struct Slot {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t count = 0;  // 0: free for the next new text
  };
  // Rebuilds the block and the slots without what no record uses.
  void compact();

  std::unique_ptr<char[]> arena_;
  uint32_t arenaSize_ = 0;
  uint32_t deadBytes_ = 0;  // of released texts still in the block
  std::unique_ptr<Slot[]> slots_;
  uint32_t slotCount_ = 0;
};

}  // namespace metrics::history
