// The questions that wait for the user: pairing an AI app, or letting one call of it go on. Each
// question has an id and a deadline; the asker waits without holding a thread, and the AI-apps
// panel lists the waiting ones and answers them by id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/asio.h"
#include "core/guarded.h"
#include "core/result.h"
#include "core/time.h"

namespace talvick::mcp_server::gate {

namespace asio = core::asio;

enum class AskAnswer { Allowed, Declined, Unanswered };

// May this AI app use Talvick at all.
struct PairQuestion {
  std::string client;
  std::string launcher;
  std::vector<std::string> covers;
  std::vector<std::string> excludes;
};

// May this one call go on.
struct CallQuestion {
  std::string client;
  std::string tool;
  std::string title;
  std::string preview;
};

using Question = std::variant<PairQuestion, CallQuestion>;

struct AnswerSlot;

struct PendingRequest {
  std::string id;  // "q{ms}-{n}"
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;
  Question kind;
  std::shared_ptr<AnswerSlot> answer;  // the sending end; the asker holds the same slot
};

inline constexpr std::string_view kNotWaiting = "This request isn't waiting any more.";

class PendingRequests {
 public:
  PendingRequests(std::function<void()> emit_changed, core::Clock& clock);

  // Registers the question, shows it (the change event), waits for the answer or the time
  // limit, and takes the question away again. When the asking task is dropped while it waits
  // (its AI app went away), the question is withdrawn as well.
  asio::awaitable<AskAnswer> ask(Question question, std::chrono::milliseconds limit);

  // Whether a call question of exactly this client waits.
  [[nodiscard]] bool has_waiting_call(std::string_view client);
  // The user's answer; fails with kNotWaiting when the id waits no more.
  [[nodiscard]] core::Status answer(std::string_view id, bool allow);
  // Every waiting question is answered no (the switch went off).
  void decline_all();
  // The waiting questions, oldest id first (ids order by their time, then number).
  [[nodiscard]] std::vector<PendingRequest> waiting();

 private:
  bool remove(const std::string& id);

  std::function<void()> emit_changed_;
  core::Clock& clock_;
  std::atomic<std::uint64_t> next_{1};
  core::Guarded<std::map<std::string, PendingRequest>> requests_{"pending requests"};
};

}  // namespace talvick::mcp_server::gate
