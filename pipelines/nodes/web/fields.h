// The fields of an HTTP answer's body that later steps can use as {{body.path}} placeholders, and
// "Find fields": one GET of the step's address, as the step would send it, and its fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::web {

using core::Json;

struct FoundField {
  std::string path;     // "body.orders.0.id", at most 120 bytes
  std::string example;  // a short sample of the value
  registry::FieldKind kind = registry::FieldKind::Text;
  friend bool operator==(const FoundField&, const FoundField&) = default;
};

inline constexpr std::size_t kMostFoundFields = 100;

// At most 100 fields of the body, in walking order; the lowest levels kept when there are more.
[[nodiscard]] std::vector<FoundField> answer_field_paths(const Json& body);
[[nodiscard]] std::string_view http_not_json_note();

// "Find fields" of an HTTP request step's settings: {"status", "fields", "note"?}, or the sentence
// that says why not. Blocks the calling thread in the host's web fetch.
[[nodiscard]] core::Result<core::OrderedJson> find_http_fields(engine::PipelineHost& host,
                                                               const Json& config);

}  // namespace talvick::pipelines::nodes::web
