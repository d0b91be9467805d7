/*
 * Turns the JSON returned by an MCP tool call into one pipeline item. The content array is walked
 * separately for text, for links and for image and audio counts, and these are laid over the
 * fields of structuredContent. The text walk also gives the tool step its error message.
 */
#include "core/text.h"
#include "pipelines/nodes/mcp/mcp.h"

namespace talvick::pipelines::nodes::mcp {

namespace {

constexpr std::size_t kTextChars = 50'000;

bool type_is(const Json& block, const char* type) {
  if (!block.is_object()) return false;
  auto t = block.find("type");
  return t != block.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

// The pointer leads into result, so it is valid only while that JSON lives. Null covers a result
// without a content array.
const Json* blocks(const Json& result) {
  if (!result.is_object()) return nullptr;
  auto c = result.find("content");
  return c != result.end() && c->is_array() ? &*c : nullptr;
}

}  // namespace

std::string tool_result_text(const Json& result) {
  std::string text;
  const Json* list = blocks(result);
  if (!list) return text;
  for (const auto& b : *list) {
    if (type_is(b, "text")) {
      if (!text.empty()) text += '\n';
      if (auto t = b.find("text"); t != b.end() && t->is_string()) text += t->get_ref<const std::string&>();
    } else if (type_is(b, "resource")) {
      auto r = b.find("resource");
      if (r == b.end() || !r->is_object()) continue;
      auto t = r->find("text");
      if (t == r->end() || !t->is_string()) continue;
      if (!text.empty()) text += '\n';
      text += t->get_ref<const std::string&>();
    }
  }
  std::string cut = core::truncate_chars(text, kTextChars);
  // A smaller byte size shows that something was dropped. The mark is added after the cut, so it
  // comes on top of the kTextChars limit.
  if (cut.size() < text.size()) cut += "\n[… cut]";
  return cut;
}

Json tool_result_links(const Json& result) {
  Json links = Json::array();
  if (const Json* list = blocks(result))
    for (const auto& b : *list)
      if (type_is(b, "resource_link"))
        links.push_back(Json{{"uri", b.value("uri", Json())}, {"name", b.value("name", Json())}});
  return links;
}

Json tool_result_to_item(const std::string& server_name, const std::string& tool, const Json& result) {
  Json item = Json::object();
  if (result.is_object()) {
    if (auto s = result.find("structuredContent"); s != result.end()) {
      if (s->is_object())
        for (auto it = s->begin(); it != s->end(); ++it) item[it.key()] = *it;
      else if (!s->is_null())
        item["result"] = *s;
    }
  }
  // Written after the structured fields, so a structured key named text is replaced. A structured
  // links key survives when no resource links were found.
  item["text"] = tool_result_text(result);
  if (auto links = tool_result_links(result); !links.empty()) item["links"] = std::move(links);
  std::size_t images = 0, audio = 0;
  if (const Json* list = blocks(result))
    for (const auto& b : *list) {
      images += type_is(b, "image");
      audio += type_is(b, "audio");
    }
  if (images + audio > 0) {
    item["images"] = images;
    item["audio"] = audio;
  }
  item["server"] = server_name;
  item["tool"] = tool;
  return item;
}

}  // namespace talvick::pipelines::nodes::mcp
