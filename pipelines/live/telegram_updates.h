// A getUpdates answer read without building its tree first: one pass checks the whole text as
// core's reader takes it (syntax, UTF-8, escapes, numbers, 128 levels of nesting, the later of
// two members with one name) and notes the top level's "ok" and, for each element of "result",
// where its text lies and its update id. The hub knows the next offset from that alone and polls
// again at once; each update's tree is then read from its own text by core's reader (as a
// subscriber takes it), so the records are those a parse of the whole answer gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::live {

struct UpdateSpan {
  std::size_t begin = 0;  // the element's text: [begin, end) of the answer
  std::size_t end = 0;
  // The element's "update_id" when the element is an object and the id an integer that fits
  // 64 signed bits; elements without one are not updates.
  std::optional<std::int64_t> id;
};

struct UpdatesAnswer {
  std::optional<bool> ok;        // the top level's "ok" when it is a boolean
  bool result_listed = false;    // "result" is an array
  std::vector<UpdateSpan> updates;  // its elements in order
};

// None when core's reader would refuse the text.
[[nodiscard]] std::optional<UpdatesAnswer> scan_updates_answer(std::string_view text);

}  // namespace talvick::pipelines::live
