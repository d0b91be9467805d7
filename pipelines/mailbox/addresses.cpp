/*
 * Reads email addresses and display names out of free text, column files and files on disk,
 * gathering rejected entries and repeats beside them. A file's extension picks the column reader
 * or the line reader, and the column reader hands its rows to the line reader when it finds no
 * usable header. Both judge an entry with parse_one_address and then pass it to add_list_address
 * or add_bad. The ParsedAddresses they fill is the only state carried between entries, and its set
 * of folded addresses must stay in step with its address list.
 */
#include "pipelines/mailbox/addresses.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/text.h"
#include "pipelines/mailbox/ascii.h"
#include "core/unicode.h"
#include "pipelines/engine/host_services.h"

namespace talvick::pipelines::mailbox {

namespace {

constexpr std::size_t kBadListed = 20;
constexpr std::size_t kBadChars = 120;
constexpr std::size_t kNameChars = 100;

std::string_view trim(std::string_view s) { return engine::trim_unicode_space(s); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A dot passes here wherever it stands; valid_address checks its position. Bytes of non-ASCII
// characters match nothing and are refused.
bool local_char(char c) {
  static constexpr std::string_view kPunct = "!#$%&'*+/=?^_{|}~-`";
  return is_alpha(c) || is_digit(c) || c == '.' || kPunct.find(c) != std::string_view::npos;
}

// The count goes on after the list is full, so 25 bad entries give a count of 25 and 20 listed
// texts.
void add_bad(ParsedAddresses& p, std::string_view entry) {
  ++p.bad_count;
  if (p.bad.size() < kBadListed) p.bad.push_back(core::truncate_chars(entry, kBadChars));
}

// Splits one line into entries at tab, comma and semicolon outside quotes and angle brackets.
std::vector<std::string> split_entries(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false, bracket = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '<') {
      bracket = true;
    } else if (!quoted && c == '>') {
      bracket = false;
    } else if (!quoted && !bracket && (c == '\t' || c == ',' || c == ';')) {
      out.push_back(std::move(current));
      current.clear();
      quoted = bracket = false;
      continue;
    }
    current.push_back(c);
  }
  // The last entry is added even when empty, so an empty line yields one blank entry; the caller
  // drops blanks.
  out.push_back(std::move(current));
  return out;
}

// The lines are views into the text, which must outlive them. A carriage return is removed only
// before a line feed, and a final line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace

bool valid_address(std::string_view a) {
  if (a.size() > 254) return false;
  // Splitting at the last at sign leaves an earlier one in the local part, where local_char
  // refuses it.
  auto at = a.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos)
    return false;
  for (char c : local) {
    if (!local_char(c)) return false;
  }
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  // The piece after the last dot is added before the loop ends, so "example.com." gives a third,
  // empty label, and the label check refuses it.
  for (;;) {
    auto dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return false;
  for (auto l : labels) {
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (char c : l) {
      if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    }
  }
  auto last = labels.back();
  if (last.size() < 2) return false;
  for (char c : last) {
    if (!is_alpha(c)) return false;
  }
  return true;
}

// Outer spaces go first so that the quotes around the name are at the ends and can be stripped.
// Control characters, quotes and angle brackets inside are dropped without counting towards the
// 100 characters kept.
std::string clean_display_name(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size() && chars < kNameChars;) {
    auto [cp, len] = core::decode_utf8(t, i);
    bool drop = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '<' || cp == '>';
    if (!drop) {
      kept.append(t.substr(i, len));
      ++chars;
    }
    i += len;
  }
  // Trimmed again because removing the quotes, or stopping at the limit, can leave a space at
  // either end.
  return std::string(trim(kept));
}

std::optional<ListAddress> parse_one_address(std::string_view entry) {
  std::string_view e = trim(entry);
  // The last pair of brackets counts, so a quoted name may hold brackets of its own. With text
  // after the closing bracket the entry is judged as a bare address instead, and its brackets make
  // it fail.
  auto lt = e.rfind('<');
  auto gt = e.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt &&
      trim(e.substr(gt + 1)).empty()) {
    std::string_view addr = trim(e.substr(lt + 1, gt - lt - 1));
    if (!valid_address(addr)) return std::nullopt;
    return ListAddress{std::string(addr), clean_display_name(e.substr(0, lt))};
  }
  while (e.starts_with("mailto:")) e.remove_prefix(7);
  if (!valid_address(e)) return std::nullopt;
  return ListAddress{std::string(e), ""};
}

void add_list_address(ParsedAddresses& p, ListAddress address) {
  std::string folded = lower_ascii(address.email);
  if (p.seen.insert(folded).second) {
    p.addresses.push_back(std::move(address));
    return;
  }
  for (const auto& d : p.duplicates) {
    if (lower_ascii(d) == folded) return;
  }
  p.duplicates.push_back(address.email);
}

ParsedAddresses parse_email_addresses(std::string_view text) {
  ParsedAddresses p;
  for (auto line : split_lines(text)) {
    std::vector<std::string> entries;
    for (auto& e : split_entries(line)) {
      auto t = trim(e);
      if (!t.empty()) entries.emplace_back(t);
    }
    std::vector<std::optional<ListAddress>> read;
    std::size_t found = 0;
    for (const auto& e : entries) {
      read.push_back(parse_one_address(e));
      if (read.back()) ++found;
    }
    if (entries.size() >= 2 && found == 1) {
      std::string others;
      ListAddress only;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (read[i]) {
          only = *read[i];
          continue;
        }
        if (!others.empty()) others += " ";
        others += entries[i];
      }
      if (only.name.empty()) only.name = clean_display_name(others);
      add_list_address(p, std::move(only));
      continue;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (read[i]) add_list_address(p, std::move(*read[i]));
      else add_bad(p, entries[i]);
    }
  }
  return p;
}

ParsedAddresses read_address_columns(std::string_view text) {
  // Rows of cells.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  bool cell_has_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Two quotes inside a quoted cell stand for one; a single quote ends the quoting. Until
        // then separators and line feeds are cell text.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      cell_has_text = true;
    } else if (c == ',' || c == ';' || c == '\t') {
      row.push_back(std::move(cell));
      cell.clear();
      cell_has_text = false;
    } else if (c == '\n') {
      row.push_back(std::move(cell));
      cell.clear();
      cell_has_text = false;
      rows.push_back(std::move(row));
      row.clear();
    } else if (c == '\r') {
      continue;
    } else {
      cell.push_back(c);
      cell_has_text = true;
    }
  }
  // Adds a last row that has no line feed after it. The flag also catches a final cell of just an
  // empty pair of quotes.
  if (cell_has_text || !cell.empty() || !row.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  for (auto& r : rows) {
    for (auto& c : r) c = std::string(trim(c));
  }
  std::erase_if(rows, [](const auto& r) {
    return std::all_of(r.begin(), r.end(), [](const auto& c) { return c.empty(); });
  });
  if (rows.empty()) return {};
  // Rebuilds rows as lines for parse_email_addresses. The cell quotes are gone by now, so a comma
  // within a cell splits it again there.
  auto joined = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < rows.size(); ++i) {
      if (i > from) out += "\n";
      for (std::size_t j = 0; j < rows[i].size(); ++j) {
        if (j) out += ", ";
        out += rows[i][j];
      }
    }
    return out;
  };
  // An address in the first row means there is no header, so that row is read as data too.
  for (const auto& c : rows[0]) {
    if (parse_one_address(c)) return parse_email_addresses(joined(0));
  }
  std::optional<std::size_t> email_col, name_col, first_col, last_col;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    std::string h = core::to_lower(rows[0][i]);
    // Any heading containing "mail" will do, such as "E-mail Address", while the name headings
    // must match whole. The leftmost match wins.
    if (!email_col && h.find("mail") != std::string::npos) email_col = i;
    if (!name_col && (h == "name" || h == "full name" || h == "display name")) name_col = i;
    if (!first_col && (h == "first name" || h == "given name")) first_col = i;
    if (!last_col && (h == "last name" || h == "family name" || h == "surname")) last_col = i;
  }
  // With no email column the first row is still taken for a heading and skipped.
  if (!email_col) return parse_email_addresses(joined(1));
  ParsedAddresses p;
  auto cell_at = [](const std::vector<std::string>& r, std::optional<std::size_t> col) -> std::string {
    return col && *col < r.size() ? r[*col] : std::string();
  };
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    std::string address = cell_at(r, email_col);
    // A row without an address is passed over, not counted as bad.
    if (address.empty()) continue;
    // If only one of the two names is present, the extra space is trimmed by clean_display_name.
    std::string name = name_col ? cell_at(r, name_col) : cell_at(r, first_col) + " " + cell_at(r, last_col);
    auto a = parse_one_address(address);
    if (!a) {
      add_bad(p, address);
      continue;
    }
    if (a->name.empty()) a->name = clean_display_name(name);
    add_list_address(p, std::move(*a));
  }
  return p;
}

core::Result<ParsedAddresses> read_address_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return core::fail("Can't read that file: " + ec.message());
  // Checked before the file is opened, so an oversized one is never loaded; exactly kListTextMax
  // bytes still passes.
  if (size > kListTextMax) return core::fail("That file is too big for a list (over 1 MB).");
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail("Can't read that file: " + std::error_code(errno, std::generic_category()).message());
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return core::fail("Can't read that file: input/output error");
  // Byte order marks come off right after this, ahead of both parsers.
  std::string text = core::valid_utf8(s.str());
  while (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".csv", has no extension and is read as text.
  std::string ext = dot == std::string::npos || dot == 0 ? "" : lower_ascii(name.substr(dot + 1));
  if (ext == "csv" || ext == "tsv") return read_address_columns(text);
  return parse_email_addresses(text);
}

core::OrderedJson address_json(const ListAddress& a) {
  core::OrderedJson j = core::OrderedJson::object();
  j["email"] = a.email;
  if (!a.name.empty()) j["name"] = a.name;
  return j;
}

core::OrderedJson parsed_json(const ParsedAddresses& p) {
  core::OrderedJson j = core::OrderedJson::object();
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& a : p.addresses) list.push_back(address_json(a));
  j["addresses"] = std::move(list);
  j["bad"] = p.bad;
  j["badCount"] = p.bad_count;
  j["duplicates"] = p.duplicates;
  return j;
}

}  // namespace talvick::pipelines::mailbox
