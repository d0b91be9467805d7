#include "core/endpoints.h"

#include <atomic>
#include <mutex>

namespace talvick::core {
namespace {

std::mutex& table_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Endpoints>& table() {
  static std::shared_ptr<const Endpoints> current = std::make_shared<const Endpoints>();
  return current;
}

}  // namespace

std::shared_ptr<const Endpoints> endpoints() {
  std::lock_guard lock(table_mutex());
  return table();
}

void set_endpoints(Endpoints replacement) {
  auto made = std::make_shared<const Endpoints>(std::move(replacement));
  std::lock_guard lock(table_mutex());
  table() = std::move(made);
}

void reset_endpoints() { set_endpoints(Endpoints{}); }

}  // namespace talvick::core
