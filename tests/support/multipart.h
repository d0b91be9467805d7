// The parts of a multipart/form-data body as a test server received it: name, file name,
// content type and bytes, in order. None for a body that doesn't follow its boundary.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvick::test {

// Cuts a body at its boundary lines and hands back the parts in order, reading each part's fields
// from its header block. The walk keeps one position that rests on a delimiter at the top of every
// round, and it succeeds only on reaching the closing delimiter.
struct MultipartPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string bytes;
};

namespace multipart_detail {
inline std::string quoted_after(const std::string& header, const std::string& key) {
  auto at = header.find(key + "=\"");
  if (at == std::string::npos) {
    // Unquoted, as a token (some clients write filename=a.txt): at a parameter's start only.
    for (at = header.find(key + "="); at != std::string::npos; at = header.find(key + "=", at + 1)) {
      // In `filename=a.txt` the match for `name=` follows an `e`, so it is passed over.
      if (at == 0 || header[at - 1] == ';' || header[at - 1] == ' ' || header[at - 1] == '\t') break;
    }
    if (at == std::string::npos) return {};
    at += key.size() + 1;
    return header.substr(at, header.find_first_of(";\r\n", at) - at);
  }
  at += key.size() + 2;
  return header.substr(at, header.find('"', at) - at);
}
}  // namespace multipart_detail

inline std::optional<std::vector<MultipartPart>> parse_multipart(const std::string& type,
                                                                 const std::string& body) {
  auto at = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || at == std::string::npos) return std::nullopt;
  // Everything after `boundary=` counts, so the boundary has to be unquoted and the header's last
  // parameter.
  const std::string delimiter = "--" + type.substr(at + 9);
  std::vector<MultipartPart> parts;
  std::size_t pos = body.find(delimiter);
  if (pos != 0) return std::nullopt;
  while (true) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    const std::string head = body.substr(pos, head_end - pos);
    // The line break before a delimiter belongs to the delimiter, so it stays out of the part's
    // bytes; an empty part gives zero bytes.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) return std::nullopt;
    MultipartPart p;
    p.name = multipart_detail::quoted_after(head, "name");
    p.file_name = multipart_detail::quoted_after(head, "filename");
    if (auto ct = head.find("Content-Type: "); ct != std::string::npos)
      p.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    else if (auto lower = head.find("content-type:"); lower != std::string::npos)
      p.content_type = head.substr(lower + 13, head.find("\r\n", lower) - lower - 13);
    p.bytes = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(p));
    // Steps over the line break only, leaving `pos` on the delimiter's dashes for the next round.
    pos = next + 2;
  }
}

}  // namespace talvick::test
