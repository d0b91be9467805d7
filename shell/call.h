// A command call from a page, as the window shell hands it to the application's command handler.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "core/json.h"

namespace talvick::shell {

class App;

// The one-shot path back to the calling page. Exactly one of resolve or reject takes effect;
// later answers are ignored. Implementations are safe to call from any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(core::Json value) = 0;
  virtual void reject(std::string message) = 0;
};

// A raw byte body, which a page can send in place of an arguments object.
struct RawBody {
  std::string bytes;
};

struct Call {
  std::string name;
  std::variant<core::Json, RawBody> args = core::Json::object();
  // The calling window's label ("main", "pipeline-<id>", …), as the native webview reports it.
  std::string window;
  std::shared_ptr<Reply> reply;
  // The application the call arrived in (windows, events, states); never null for real calls.
  App* app = nullptr;
};

}  // namespace talvick::shell
