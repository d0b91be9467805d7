/*
 * Builds and checks Microsoft Graph addresses, reads delta queries page by page, and keeps the
 * memory of a watched item. graph_delta_pages is the centre: it sends a request only after
 * graph_link_allowed accepted the address, collects the items and returns the link to go on from.
 * The other functions quote OData text, recognise errors that call for a fresh sync, and read UTC
 * times. The watch memory is spread over two host cursors, which the last two functions read and
 * write as a pair.
 */
#include "pipelines/graph/graph.h"

#include <utility>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::graph {

using core::Json;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Whether one path part reads as "." or ".." once "%2e" is decoded.
bool dot_part(std::string_view part) {
  // Folding only "%2e" is enough to compare with the two dot names: "%2E." becomes "..", while
  // "a%2e" becomes "a." and passes.
  std::string folded;
  for (std::size_t i = 0; i < part.size();) {
    if (part.size() - i >= 3 && part[i] == '%' && part[i + 1] == '2' && lower(part[i + 2]) == 'e') {
      folded += '.';
      i += 3;
    } else {
      folded += part[i++];
    }
  }
  return folded == "." || folded == "..";
}

// The page travels as the error's body, so the caller can still see what the service answered.
ApiError link_error(std::string_view message, const Json& page) {
  ApiError e = ApiError::plain(std::string(message), 502);
  e.body = page;
  return e;
}

}  // namespace

std::string graph_base() { return core::endpoints()->microsoft_graph + "/v1.0"; }

std::string graph_address(std::string_view path) { return graph_base() + std::string(path); }

bool graph_link_allowed(std::string_view link) {
  // The closing slash makes the prefix end at a path boundary; without it a link going on as
  // "/v1.0x" would match too.
  const std::string base = graph_base() + "/";
  if (link.size() < base.size() || lower_ascii(link.substr(0, base.size())) != lower_ascii(base))
    return false;
  // Starts at the base's closing slash, so the path keeps its leading "/". The query and fragment
  // are cut off, as dots there do not change the path.
  std::string_view path = link.substr(base.size() - 1);
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos)
    path = path.substr(0, end);
  // A backslash reads as a separator to some URL parsers.
  if (path.find('\\') != std::string_view::npos) return false;
  // Running up to and including path.size() also covers an empty last part. "/a/.." is checked as
  // "", "a" and "..", and the last one refuses the link.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t next = std::min(path.find('/', at), path.size());
    if (dot_part(path.substr(at, next - at))) return false;
    at = next + 1;
  }
  return true;
}

std::string odata_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // OData writes a quote inside a literal as two: O'Brien becomes 'O''Brien'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::expected<DeltaPages, ApiError> graph_delta_pages(PipelineHost& host,
                                                      const std::string& account,
                                                      const std::string& start,
                                                      std::string_view prefer,
                                                      std::size_t page_limit) {
  // The count is compared after it is raised, so a limit of 0 would never be met.
  if (page_limit == 0) page_limit = 1;
  DeltaPages out;
  std::string address = start;
  for (std::size_t pages = 0;;) {
    if (!graph_link_allowed(address)) return std::unexpected(link_error(kLinkOutsideGraph, nullptr));
    ApiRequest request;
    request.path = address;
    if (!prefer.empty()) request.headers.emplace_back("Prefer", std::string(prefer));
    auto page = engine::call_service_json(host, account, std::move(request));
    if (!page) return std::unexpected(std::move(page.error()));
    // Items are taken before the links are looked at, so the last page's items count too. A page
    // without a "value" array adds none.
    if (page->is_object()) {
      if (auto value = page->find("value"); value != page->end() && value->is_array())
        for (const Json& item : *value) out.items.push_back(item);
    }
    auto text_member = [&](const char* name) -> const Json* {
      if (!page->is_object()) return nullptr;
      auto it = page->find(name);
      return it != page->end() && it->is_string() ? &*it : nullptr;
    };
    // A delta link ends the round and wins over a next link on the same page. It is checked here
    // because the caller will use it as a later start.
    if (const Json* delta = text_member("@odata.deltaLink")) {
      out.link = delta->get<std::string>();
      if (!graph_link_allowed(out.link)) return std::unexpected(link_error(kLinkOutsideGraph, *page));
      out.complete = true;
      return out;
    }
    const Json* next = text_member("@odata.nextLink");
    if (!next) return std::unexpected(link_error(kNoCarryOn, *page));
    address = next->get<std::string>();
    if (!graph_link_allowed(address)) return std::unexpected(link_error(kLinkOutsideGraph, *page));
    // At the limit the next link is returned with the items so far and complete false; passing it
    // as start carries on from there. A failure on a later page, by contrast, drops the items
    // already collected.
    if (++pages == page_limit) {
      out.link = std::move(address);
      out.complete = false;
      return out;
    }
  }
}

bool delta_needs_resync(const ApiError& error) {
  const Json* code = nullptr;
  if (error.body.is_object())
    if (auto e = error.body.find("error"); e != error.body.end() && e->is_object())
      if (auto c = e->find("code"); c != e->end() && c->is_string() && !c->get<std::string>().empty())
        code = &*c;
  // Status 410 is enough by itself; with another status the error code has to decide.
  if (error.status == 410) return true;
  if (!code) return false;
  const std::string lowered = lower_ascii(code->get<std::string>());
  // These must stay in lower case, since the code is lowered before the comparison.
  for (std::string_view known : {"resyncrequired", "syncstateinvalid", "syncstatenotfound",
                                 "resyncchangesapplydifferences", "resyncchangesuploaddifferences"})
    if (lowered == known) return true;
  return false;
}

std::optional<std::int64_t> graph_utc_time_ms(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto date_time = value.find("dateTime");
  if (date_time == value.end() || !date_time->is_string()) return std::nullopt;
  // A missing or non-text zone counts as UTC; a named zone other than UTC gives no time.
  if (auto zone = value.find("timeZone"); zone != value.end() && zone->is_string()) {
    const auto& z = zone->get_ref<const std::string&>();
    if (z.size() != 3 || lower_ascii(z) != "utc") return std::nullopt;
  }
  std::string text = date_time->get<std::string>();
  while (!text.empty() && text.back() == 'Z') text.pop_back();
  // Ends the text in exactly one "Z", whether it came with none or several.
  text += 'Z';
  return core::parse_timestamp_ms(text);
}

std::optional<registry::SeenMemory> read_watch_memory(PipelineHost& host, const std::string& key,
                                                      std::string_view watched) {
  auto memory = registry::seen_ids_from_memory(host.read_cursor(key));
  if (!memory) return memory;
  // A memory from before the watched name was kept beside it counts as this one's.
  const auto made_for = host.read_cursor(key + "/watch");
  // Another watched name makes the ids useless here, so the caller gets none, as if nothing had
  // been remembered.
  if (made_for && *made_for != watched) return std::nullopt;
  return memory;
}

void save_watch_memory(PipelineHost& host, const std::string& key, std::string_view watched,
                       const registry::SeenMemory& memory) {
  // The ids go first: if only this write lands after a change of name, the old name beside them
  // makes read_watch_memory reject them.
  host.save_trigger_position(key, registry::seen_ids_to_memory(memory));
  host.save_trigger_position(key + "/watch", std::string(watched));
}

}  // namespace talvick::pipelines::graph
