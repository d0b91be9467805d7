// The quick reading of plain addresses checked against the standard's parser, for its test and
// its fuzz program: whatever the quick reading reads, the parser reads as the very same address
// (every component), and what the parser refuses the quick reading refuses. None when they
// agree, else what differs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/url_plain.h"

namespace talvick::test {

inline std::string url_components(const core::Url& url) {
  std::string out = "scheme=" + url.scheme + " user=" + url.username + " password=" + url.password;
  out += " host=" + (url.host ? "[" + *url.host + "]" : std::string("none"));
  out += " port=" + (url.port ? std::to_string(*url.port) : std::string("none"));
  out += " path=" + url.path;
  out += " query=" + (url.query ? "[" + *url.query + "]" : std::string("none"));
  out += " fragment=" + (url.fragment ? "[" + *url.fragment + "]" : std::string("none"));
  return out;
}

inline std::optional<std::string> plain_url_difference(std::string_view text) {
  const auto quick = core::plain_url(text);
  if (!quick) return std::nullopt;  // the parser reads it, as parse_url does then
  const auto general = core::parse_url_general(text);
  if (!general) return "the quick reading read an address the parser refuses: " + url_components(*quick);
  if (!(*quick == *general))
    return "the readings differ: quick " + url_components(*quick) + ", parser " + url_components(*general);
  if (!(*core::parse_url(text) == *general)) return std::string("parse_url gave another address");
  return std::nullopt;
}

}  // namespace talvick::test
