// Points the endpoints table at test servers for one test, and puts the built-in table back
// afterwards.
#pragma once

#include <functional>

#include "core/endpoints.h"

namespace talvick::test {

class ScopedEndpoints {
 public:
  // Starts from the built-in table; `edit` changes what the test needs.
  explicit ScopedEndpoints(const std::function<void(core::Endpoints&)>& edit) {
    core::Endpoints table;
    edit(table);
    core::set_endpoints(std::move(table));
  }
  ~ScopedEndpoints() { core::reset_endpoints(); }
  ScopedEndpoints(const ScopedEndpoints&) = delete;
  ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;
};

}  // namespace talvick::test
