// Bytes that live in a buffer someone else owns, viewed here, with a reference that keeps that
// buffer alive: a connection's block of read bytes that the several messages read from it share,
// say, instead of each holding a copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace talvick::core {

struct HeldText {
  std::shared_ptr<const void> keep;  // the owner of the bytes; none: nothing held
  std::string_view text;             // good while `keep` is

  // The held bytes, or `own` when none are held.
  [[nodiscard]] std::string_view or_own(const std::string& own) const {
    return keep ? text : std::string_view(own);
  }
};

}  // namespace talvick::core
