/*
 * Turns a pipeline into one byte string and hashes it. Nodes and edges are written as texts and
 * sorted, so their listing order does not matter while repeats still count; the name, both counts
 * and the end marks are then joined around them and given to siphash13. Any change to this layout
 * changes the fingerprints and breaks comparison with numbers computed before.
 */
#include "pipelines/proposal/fingerprint.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace talvick::pipelines::proposal {

using core::Json;

namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// `n` must be at most 8, as a larger one would shift past 64 bits. Building the word byte by byte
// gives the same number on any host byte order.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

void append_count(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// Null keeps a missing value apart from an empty text.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  // The key is zero, so k0 and k1 leave the initial constants as they are.
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8));
  // The last word holds the 0 to 7 remaining bytes and, in its top byte, the length modulo 256.
  // Nine bytes give one whole word, then one with the ninth byte lowest and 9 on top.
  std::uint64_t last = load_le(p + whole, n - whole) | (static_cast<std::uint64_t>(n & 0xFF) << 56);
  s.compress(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t pipeline_fingerprint(const store::Workflow& pipeline) {
  std::vector<std::string> nodes;
  nodes.reserve(pipeline.nodes.size());
  for (const auto& node : pipeline.nodes) {
    Json text = Json::array(
        {node.id, node.type_id, node.config, optional_text(node.account_ref), optional_text(node.parent)});
    // nlohmann's `json` keeps object members in key order, which is the byte order asked for.
    nodes.push_back(text.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  std::vector<std::string> edges;
  edges.reserve(pipeline.edges.size());
  for (const auto& e : pipeline.edges)
    edges.push_back(e.from_node + ":" + e.from_port + ">" + e.to_node + ":" + e.to_port);
  std::sort(nodes.begin(), nodes.end());
  std::sort(edges.begin(), edges.end());

  // 0xFF never occurs in valid UTF-8, so it marks where each text ends.
  constexpr char kEnd = static_cast<char>(0xFF);
  std::string bytes = pipeline.name;
  bytes.push_back(kEnd);
  append_count(bytes, nodes.size());
  for (const auto& t : nodes) {
    bytes += t;
    bytes.push_back(kEnd);
  }
  append_count(bytes, edges.size());
  for (const auto& t : edges) {
    bytes += t;
    bytes.push_back(kEnd);
  }
  return siphash13(bytes);
}

}  // namespace talvick::pipelines::proposal
