// The `{{field}}` template renderer that every step uses to fill its text settings from the item
// it received, its companions (placeholder listing, one placeholder's value, dotted-path walks),
// the per-thread trigger output that "trigger." placeholders read, and the small pure helpers of a
// single step's call that need neither the engine nor the node catalog.
//
// Nothing here fails: what cannot be resolved renders as nothing, and text that is not a
// well-formed placeholder is copied unchanged.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/local_time.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::store {

// `text` with every placeholder replaced by the text of its value: nothing for a missing value or
// null, a text value as it is, any other value as compact JSON text.
[[nodiscard]] std::string render_template(std::string_view text, const core::Json& item);

// The trimmed names of the placeholders of `text`, in order of appearance, repeats and empty names
// kept; an unclosed "{{" ends the list.
[[nodiscard]] std::vector<std::string> find_placeholders(std::string_view text);

// A copy of the value one placeholder name stands for, read from the current thread's trigger
// output for "trigger." names when one is current, else from `item`; none when nothing is found.
[[nodiscard]] std::optional<core::Json> lookup_placeholder(const core::Json& item,
                                                           std::string_view name);

// The part of `value` that the dotted `path` leads to, or nullptr when the walk finds nothing. The
// path is trimmed first; an empty path leads to `value` itself. Object segments are member keys,
// list segments decimal indices (an optional "+", digits only).
[[nodiscard]] const core::Json* lookup_path(const core::Json& value, std::string_view path);

// Makes `trigger` the current thread's trigger output, or clears it when none is given; the value
// it replaces is discarded.
void set_trigger_context(std::optional<core::Json> trigger);

// Makes `trigger` the current thread's trigger output and hands back the one it replaces, so the
// caller can put it back.
[[nodiscard]] std::optional<core::Json> swap_trigger_context(std::optional<core::Json> trigger);

// Puts a trigger output in place for the length of one step and restores whatever was current
// before (also nothing) when it goes out of scope, whatever the step's outcome.
class ScopedTriggerContext {
 public:
  explicit ScopedTriggerContext(std::optional<core::Json> trigger)
      : previous_(swap_trigger_context(std::move(trigger))) {}
  ~ScopedTriggerContext() { set_trigger_context(std::move(previous_)); }
  ScopedTriggerContext(const ScopedTriggerContext&) = delete;
  ScopedTriggerContext& operator=(const ScopedTriggerContext&) = delete;

 private:
  std::optional<core::Json> previous_;
};

// The outcome text of a step: the text member `field` of `output`, unless `input` holds the same
// text under the same name (a step that passed its input's text on unchanged has no outcome).
// None without a field name, for a missing or non-text member, or an output that is no object.
[[nodiscard]] std::optional<std::string> changed_text_field(const core::Json& output,
                                                            const core::Json& input,
                                                            std::optional<std::string_view> field);

// The ids of every step from which a chain of links leads to `node_id`: a breadth-first walk
// backwards over `edges`. The step itself is in it only when a cycle leads back to it; a step
// with no incoming link, or an id that is in no link, gives the empty set.
[[nodiscard]] std::set<std::string> upstream_nodes(std::span<const Edge> edges,
                                                   std::string_view node_id);

// A JSON value read as a moment of local time. A number is a point in time: milliseconds since
// 1970 from a magnitude of 100,000,000,000 on, seconds below it. A text is a date ("2026-10-27",
// a calendar date), a date and time as written (local), one with a zone (converted to local
// time), or a decimal number read like a number. Anything else, and a blank text, is none.
[[nodiscard]] std::optional<core::Moment> parse_time_value(const core::Json& value);

// `text` without the white space at both ends, white space in the Unicode sense (tabs, line
// breaks, no-break spaces, ideographic space, …). Bytes that are not valid UTF-8 are kept.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace talvick::pipelines::store
