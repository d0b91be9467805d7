// A badge for tests: records every count it is set to, and can refuse.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/badge.h"

namespace talvick::platform::fake {

class RecordingBadge final : public Badge {
 public:
  core::Status set_count(std::uint32_t count) override;
  void set_failure(std::optional<std::string> text);
  [[nodiscard]] std::vector<std::uint32_t> counts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> counts_;
  std::optional<std::string> failure_;
};

}  // namespace talvick::platform::fake
