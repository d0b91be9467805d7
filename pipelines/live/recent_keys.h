// The keys of the events a connection delivered last, so that a service's repeat (a resumed
// session replaying a dispatch, an event sent again when its acknowledgement was late) is queued
// once. A fixed ring of texts, oldest overwritten first, with an open-addressed index over it:
// after the ring has filled once, remembering a key allocates nothing (each slot keeps its room).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::pipelines::live {

class RecentKeys {
 public:
  explicit RecentKeys(std::size_t capacity);

  // Remembers the key, forgetting the oldest one past the capacity; false (and nothing
  // changes) when the key is remembered already.
  bool insert(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const;
  [[nodiscard]] std::size_t size() const { return texts_.size(); }

 private:
  // The index position holding `key`'s slot, or the empty position where it would go.
  [[nodiscard]] std::size_t find(std::string_view key, std::uint64_t hash) const;
  void erase_at(std::size_t position);

  std::size_t capacity_;
  std::vector<std::string> texts_;   // the ring, grown to the capacity as keys come
  std::vector<std::uint64_t> hashes_;  // of texts_, slot by slot
  std::size_t oldest_ = 0;  // the slot overwritten next once the ring is full
  // Slot + 1 per position (0: empty), linear probing; at most half full.
  std::vector<std::uint32_t> index_;
  std::size_t mask_ = 0;
};

}  // namespace talvick::pipelines::live
