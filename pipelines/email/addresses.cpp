#include "pipelines/email/addresses.h"

#include "core/text.h"
#include "pipelines/email/text_util.h"

namespace talvick::pipelines::email {

Mailbox parse_mailbox(std::string_view text) {
  text = trim_unicode(text);
  const auto lt = text.rfind('<');
  const auto gt = text.rfind('>');
  Mailbox m;
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) {
    auto name = trim_unicode(text.substr(0, lt));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    m.name = std::string(trim_unicode(name));
    m.address = std::string(trim_unicode(text.substr(lt + 1, gt - lt - 1)));
  } else {
    m.address = std::string(text);
  }
  return m;
}

std::vector<std::string> parse_address_list(std::string_view text) {
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    auto m = parse_mailbox(piece);
    if (!m.address.empty()) out.push_back(std::move(m.address));
  };
  bool in_quotes = false;
  bool in_angle = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes && c == '<') {
      in_angle = true;
    } else if (!in_quotes && c == '>') {
      in_angle = false;
    } else if ((c == ',' || c == ';') && !in_quotes && !in_angle) {
      take(text.substr(start, i - start));
      start = i + 1;
    }
  }
  take(text.substr(start));
  return out;
}

bool is_email_address(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  const auto local = address.substr(0, at);
  const auto domain = address.substr(at + 1);
  if (local.empty() || domain.empty() || domain.find('.') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < address.size();) {
    auto [c, n] = core::decode_utf8(address, i);
    if (is_unicode_space(c) || c == '<' || c == '>' || c == '"' || c == ',' || c == ';')
      return false;
    i += n;
  }
  return true;
}

}  // namespace talvick::pipelines::email
