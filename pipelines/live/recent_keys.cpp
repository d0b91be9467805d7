#include "pipelines/live/recent_keys.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace talvick::pipelines::live {

RecentKeys::RecentKeys(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::size_t RecentKeys::find(std::string_view key, std::uint64_t hash) const {
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const std::uint32_t held = index_[at];
    if (held == 0) return at;
    const std::size_t slot = held - 1;
    if (hashes_[slot] == hash && texts_[slot] == key) return at;
  }
}

bool RecentKeys::contains(std::string_view key) const {
  if (index_.empty()) return false;
  return index_[find(key, std::hash<std::string_view>{}(key))] != 0;
}

void RecentKeys::erase_at(std::size_t position) {
  // Backward shift: each later key of the run moves into the hole unless that would put it
  // before its home position, so no key's probe meets an empty position early.
  std::size_t hole = position;
  index_[hole] = 0;
  for (std::size_t at = (hole + 1) & mask_;; at = (at + 1) & mask_) {
    const std::uint32_t held = index_[at];
    if (held == 0) return;
    const std::size_t home = hashes_[held - 1] & mask_;
    if (((at - home) & mask_) >= ((at - hole) & mask_)) {
      index_[hole] = held;
      index_[at] = 0;
      hole = at;
    }
  }
}

bool RecentKeys::insert(std::string_view key) {
  if (index_.empty()) {
    // The index is made with the first key: at least twice the capacity, a power of two.
    const std::size_t positions = std::bit_ceil(std::max<std::size_t>(capacity_ * 2, 8));
    index_.assign(positions, 0);
    mask_ = positions - 1;
  }
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  std::size_t at = find(key, hash);
  if (index_[at] != 0) return false;
  std::size_t slot;
  if (texts_.size() < capacity_) {
    slot = texts_.size();
    texts_.emplace_back(key);
    hashes_.push_back(hash);
  } else {
    slot = oldest_;
    oldest_ = (oldest_ + 1) % capacity_;
    erase_at(find(texts_[slot], hashes_[slot]));
    // The erase may have moved keys of this probe's run: the empty position is found again.
    at = find(key, hash);
    texts_[slot].assign(key);
    hashes_[slot] = hash;
  }
  index_[at] = static_cast<std::uint32_t>(slot + 1);
  return true;
}

}  // namespace talvick::pipelines::live
