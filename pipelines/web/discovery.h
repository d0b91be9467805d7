// Site discovery: a short, fixed series of polite requests to one site (robots.txt first, then
// its pages, catalogues, llms.txt, API descriptions and feeds) and the record of what was found.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"
#include "core/url.h"
#include "pipelines/web/describe.h"
#include "pipelines/web/fetch.h"

namespace talvick::pipelines::web {

struct DiscoveryCheck {
  std::string url;
  std::string outcome;  // found, missing, robots, blocked, failed, notChecked
  std::string note;
};
struct FoundFeed {
  std::string url;
  std::string title;
  std::uint64_t items = 0;
  std::string latest;
};
struct FoundSpec {
  std::string url;
  core::OrderedJson spec;
  bool other_host = false;
};
struct FoundLink {
  std::string url;
  std::string title;
};

struct SiteDiscovery {
  std::string site;
  std::string title;
  std::string robots;
  std::vector<DiscoveryCheck> checks;
  std::vector<FoundFeed> feeds;
  std::vector<FoundSpec> specs;
  std::vector<FoundLink> docs;
  bool api_catalog = false;
  std::vector<FoundLink> mcp;
  std::optional<LlmsTxtOverview> llms_txt;
  core::OrderedJson proposals = core::OrderedJson::array();
  bool stopped_early = false;
  std::uint64_t requests = 0;
  std::optional<std::string> summary;
  std::vector<std::string> recommended;
};

[[nodiscard]] core::OrderedJson discovery_to_json(const SiteDiscovery& discovery);

// One page of the run as the fetch answered it.
struct DiscoveredPage {
  std::string url;  // the final address
  engine::Pairs headers;
  std::string body;
};

// The run's record with its working state.
struct DiscoveryRun {
  SiteDiscovery record;
  core::Url given;
  std::vector<FoundLink> feed_candidates;
  std::vector<std::string> description_candidates;
  std::set<std::string> requested;
};

void add_found_check(DiscoveryRun& run, std::string url, std::string note);
// Replaces the record's proposals: a trigger per feed, a request per API operation, else a watch of
// the page. Gives their number.
std::size_t discovery_proposals(DiscoveryRun& run);
void analyze_page(DiscoveryRun& run, const DiscoveredPage& page, bool site_page);

// Runs the discovery of the address the user typed; the address check's sentence on failure.
[[nodiscard]] core::asio::awaitable<core::Result<SiteDiscovery>> discover_site(std::string url,
                                                                              WebFetchState& state);

}  // namespace talvick::pipelines::web
