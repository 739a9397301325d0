#include "metrics/history/text_pool.h"

#include <algorithm>
#include <cstring>

namespace metrics::history {

std::optional<uint32_t> TextPool::Find(std::string_view text) const {
  for (uint32_t i = 0; i < slotCount_; ++i)
    if (slots_[i].count > 0 && Text(i) == text) return i;
  return std::nullopt;
}

uint32_t TextPool::Take(std::string_view text) {
  if (std::optional<uint32_t> held = Find(text)) {
    ++slots_[*held].count;
    return *held;
  }
  // Blocks are grown to exactly what they hold: a new text is rare once a
  // server's replies have been seen, and spare room would stay for good.
  auto arena = std::make_unique_for_overwrite<char[]>(arenaSize_ + text.size());
  if (arenaSize_ > 0) std::memcpy(arena.get(), arena_.get(), arenaSize_);
  std::memcpy(arena.get() + arenaSize_, text.data(), text.size());
  arena_ = std::move(arena);
  const Slot slot{arenaSize_, static_cast<uint32_t>(text.size()), 1};
  arenaSize_ += static_cast<uint32_t>(text.size());
  for (uint32_t i = 0; i < slotCount_; ++i)
    if (slots_[i].count == 0) {
      slots_[i] = slot;
      return i;
    }
  auto slots = std::make_unique<Slot[]>(slotCount_ + 1);
  std::copy_n(slots_.get(), slotCount_, slots.get());
  slots[slotCount_] = slot;
  slots_ = std::move(slots);
  return slotCount_++;
}

void TextPool::Retake(uint32_t number) { ++slots_[number].count; }

void TextPool::Release(uint32_t number) {
  Slot& slot = slots_[number];
  if (--slot.count > 0) return;
  deadBytes_ += slot.size;
  slot.size = 0;
  // Some slack is left so that a ring turning over does not copy the block
  // at every probe; never more than what is still used.
  if (deadBytes_ * 2 >= arenaSize_) compact();
}

std::string_view TextPool::Text(uint32_t number) const {
  const Slot& slot = slots_[number];
  return {arena_.get() + slot.offset, slot.size};
}

size_t TextPool::size() const {
  return static_cast<size_t>(
      std::count_if(slots_.get(), slots_.get() + slotCount_, [](const Slot& s) { return s.count > 0; }));
}

void TextPool::compact() {
  const uint32_t live = arenaSize_ - deadBytes_;
  std::unique_ptr<char[]> arena = live > 0 ? std::make_unique_for_overwrite<char[]>(live) : nullptr;
  uint32_t at = 0;
  for (uint32_t i = 0; i < slotCount_; ++i) {
    Slot& slot = slots_[i];
    if (slot.count == 0) continue;
    std::memcpy(arena.get() + at, arena_.get() + slot.offset, slot.size);
    slot.offset = at;
    at += slot.size;
  }
  arena_ = std::move(arena);
  arenaSize_ = live;
  deadBytes_ = 0;
  // Free slots at the end go too; those between keep the numbers after them.
  uint32_t used = slotCount_;
  while (used > 0 && slots_[used - 1].count == 0) --used;
  if (used == slotCount_) return;
  std::unique_ptr<Slot[]> slots = used > 0 ? std::make_unique<Slot[]>(used) : nullptr;
  std::copy_n(slots_.get(), used, slots.get());
  slots_ = std::move(slots);
  slotCount_ = used;
}

}  // namespace metrics::history
