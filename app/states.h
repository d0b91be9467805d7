// The application's shared states, registered once by type during start-up and looked up by type
// by the commands and tasks that need them.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "core/result.h"

namespace talvick::app {

class States {
 public:
  // Registers the state of type T. A second registration of the same type is refused (false):
  // each state exists once for the life of the process.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The state of type T, or null when it was never registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // The state for a command's parameter: the state, or the missing-state failure that names the
  // parameter and the command.
  template <class T>
  [[nodiscard]] core::Result<std::shared_ptr<T>> require(std::string_view param,
                                                         std::string_view command) const {
    if (auto s = get<T>()) return s;
    return core::fail(core::ErrorKind::Unavailable, missing_state_text(param, command));
  }

  [[nodiscard]] static std::string missing_state_text(std::string_view param,
                                                      std::string_view command);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace talvick::app
