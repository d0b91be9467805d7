// The planner's word tables that more than one of its steps reads.
#pragma once

#include <string_view>
#include <vector>

namespace talvick::pipelines::planner {

struct ServiceKeywords {
  std::string_view provider;
  std::vector<std::string_view> words;
};

// The 17 services and the words that name them, in order.
[[nodiscard]] const std::vector<ServiceKeywords>& service_keywords();

}  // namespace talvick::pipelines::planner
