// The WebSocket client's frame reader beside Beast's client, which it reads as: what each makes
// of the same server bytes, as lines. For the reader's differential test and its fuzz program.
#pragma once

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ws_client.h"

namespace talvick::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// What a client makes of a server's bytes: its messages and pings in order, then how it ended.
// "protocol" (1002), "utf8" (1007) and "too big" (1009) are the faults the client closes with;
// "end of stream" is the bytes running out.
inline std::vector<std::string> beast_reads(const std::string& bytes, std::size_t cap) {
  boost::asio::io_context io;
  beast::test::stream client_end(io), server_end(io);
  client_end.connect(server_end);
  websocket::stream<beast::test::stream> client(std::move(client_end));
  websocket::stream<beast::test::stream> server(std::move(server_end));
  websocket::permessage_deflate off;
  off.client_enable = false;
  client.set_option(off);
  client.read_message_max(cap);
  std::vector<std::string> out;
  client.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) out.push_back("ping " + std::string(payload));
  });
  server.async_accept([](beast::error_code) {});
  client.async_handshake("peer.example", "/", [](beast::error_code) {});
  io.run();
  boost::asio::write(server.next_layer(), boost::asio::buffer(bytes));
  server.next_layer().close();
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    client.read(buffer, ec);
    if (ec == websocket::error::closed) {
      const auto& why = client.reason();
      out.push_back(fmt::format("closed {} {}", why.code == websocket::close_code::none ? 1005 : why.code,
                                std::string(why.reason.data(), why.reason.size())));
      break;
    }
    if (ec == websocket::error::message_too_big) {
      out.emplace_back("too big");
      break;
    }
    if (ec == websocket::error::bad_frame_payload) {
      out.emplace_back("utf8");
      break;
    }
    if (ec == beast::test::error::test_failure || ec == boost::asio::error::eof) {
      out.emplace_back("end of stream");
      break;
    }
    if (ec) {
      out.emplace_back("protocol");
      break;
    }
    out.push_back((client.got_text() ? "text " : "binary ") + beast::buffers_to_string(buffer.data()));
  }
  return out;
}

// `shared_blocks` as the reader's: the messages are then views of the reads while the limit
// allows, which must read the same.
inline std::vector<std::string> our_reads(const std::string& bytes, std::size_t piece, std::size_t cap,
                                          std::size_t shared_blocks = 0) {
  core::WsFrameReader reader(cap, shared_blocks);
  std::vector<std::string> out;
  auto take = [&] {
    while (auto e = reader.next()) {
      switch (e->kind) {
        case core::WsFrameEvent::Kind::Text: out.push_back("text " + std::string(e->bytes())); break;
        case core::WsFrameEvent::Kind::Binary: out.push_back("binary " + std::string(e->bytes())); break;
        case core::WsFrameEvent::Kind::Ping: out.push_back("ping " + e->data); break;
        case core::WsFrameEvent::Kind::Pong: break;
        case core::WsFrameEvent::Kind::Close: out.push_back(fmt::format("closed {} {}", e->code, e->data)); break;
        case core::WsFrameEvent::Kind::Failed:
          out.emplace_back(e->code == 1009 ? "too big" : e->code == 1007 ? "utf8" : "protocol");
          break;
      }
    }
  };
  for (std::size_t at = 0; at < bytes.size() && !reader.ended(); at += piece) {
    reader.feed(std::string_view(bytes).substr(at, piece));
    take();
  }
  take();
  if (!reader.ended()) out.emplace_back("end of stream");
  return out;
}

// The closing codes the reader takes where Beast's client judges otherwise: 1014 (registered
// since Beast's list was made) is taken, codes from 5000 on (which no one may send) are not.
inline bool close_codes_part(const std::string& ours, const std::string& beast) {
  auto code_of = [](const std::string& line) -> int {
    if (!line.starts_with("closed ")) return -1;
    return std::atoi(line.c_str() + 7);
  };
  if (code_of(ours) == 1014 && beast == "protocol") return true;
  return ours == "protocol" && code_of(beast) >= 5000;
}

// Where the two readings may part and still be the same for the client:
// - A closing code the two judge otherwise (close_codes_part): both end the connection there.
// - A text spoiled in a frame the stream then cuts short: Beast checks the bytes it has, the
//   reader waits for the whole frame; both end the connection.
// - A text whose last character is cut off, passed after an empty final frame: Beast's check
//   keeps the cut character and holds it against the next text's first bytes, the reader checks
//   each message afresh. From that text on, Beast's reading stands for both.
inline std::vector<std::string> as_the_client_ends(std::vector<std::string> ours, const std::vector<std::string>& beast) {
  if (!ours.empty() && ours.size() == beast.size() &&
      std::equal(ours.begin(), ours.end() - 1, beast.begin()) && close_codes_part(ours.back(), beast.back()))
    return beast;
  for (std::size_t i = 0; i < ours.size() && i < beast.size() && ours[i] == beast[i]; ++i) {
    const std::string_view text = ours[i];
    if (text.starts_with("text ") && !core::utf8_checked_prefix(text.substr(5), true)) {
      ours.resize(i + 1);
      ours.insert(ours.end(), beast.begin() + static_cast<std::ptrdiff_t>(i) + 1, beast.end());
      return ours;
    }
  }
  if (!beast.empty() && !ours.empty() && beast.back() == "utf8" && ours.back() == "end of stream") ours.back() = "utf8";
  return ours;
}

}  // namespace talvick::test
