#include "pipelines/live/telegram_updates.h"

#include <string>

#include "core/json_scan.h"

namespace talvick::pipelines::live {

namespace {

// One answer's notes, taken by core's scanner on its one pass: core's reader's 128 levels, so
// 127 read and 128 do not.
class AnswerScan {
 public:
  explicit AnswerScan(std::string_view text) : scan_(text, 128) {}

  std::optional<UpdatesAnswer> run() {
    const bool read = scan_.document([this] { return scan_.peek() == '{' ? top() : scan_.skip(); });
    if (!read) return std::nullopt;
    return std::move(answer_);
  }

 private:
  // The later of two members with one name is the one read.
  bool top() {
    return scan_.object([this](std::string_view name) {
      if (name == "ok") {
        answer_.ok.reset();
        const char c = scan_.peek();
        if (c == 't' || c == 'f') answer_.ok = c == 't';
        return scan_.skip();
      }
      if (name == "result") {
        answer_.updates.clear();
        answer_.result_listed = scan_.peek() == '[';
        return answer_.result_listed ? scan_.array([this] { return update(); }) : scan_.skip();
      }
      return scan_.skip();
    });
  }

  // One element of "result".
  bool update() {
    UpdateSpan span;
    span.begin = scan_.pos();
    if (scan_.peek() == '{') {
      std::optional<std::int64_t> id;
      const bool read = scan_.object([&](std::string_view name) {
        if (name != "update_id") return scan_.skip();
        id.reset();
        const char c = scan_.peek();
        return c == '-' || (c >= '0' && c <= '9') ? scan_.number(&id) : scan_.skip();
      });
      if (!read) return false;
      span.id = id;
    } else if (!scan_.skip()) {
      return false;
    }
    span.end = scan_.pos();
    answer_.updates.push_back(span);
    return true;
  }

  core::JsonScanner scan_;
  UpdatesAnswer answer_;
};

}  // namespace

std::optional<UpdatesAnswer> scan_updates_answer(std::string_view text) { return AnswerScan(text).run(); }

}  // namespace talvick::pipelines::live
