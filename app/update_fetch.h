// The update flow's network access: the release manifest and the download of a release. Behind
// this small interface so that the flow does not depend on how HTTP is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvick::app {

struct UpdateFetchLimits {
  std::chrono::milliseconds manifest_time{30'000};
  std::size_t manifest_bytes = 1 << 20;
  int download_redirects = 5;
  // A download slower than this many bytes per second for `stall_time` fails.
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
  std::uint64_t download_bytes = 512ull << 20;
};

class UpdateFetcher {
 public:
  virtual ~UpdateFetcher() = default;

  // GET of the manifest over https: no redirects, the time and size limits above. Answers the
  // body of a 200 answer; any other status, a connection failure or a limit fails with a
  // sentence.
  [[nodiscard]] virtual core::Result<std::string> get_manifest(const std::string& url,
                                                               const std::string& user_agent) = 0;

  // One received piece of the download and the announced total length (none without one).
  // Answering false stops the download.
  using Sink = std::function<bool(std::string_view piece, std::optional<std::uint64_t> total)>;

  // GET of a release over https (https redirects only, at most the limit), each piece handed to
  // `sink` as it arrives.
  [[nodiscard]] virtual core::Status download(const std::string& url,
                                              const std::string& user_agent,
                                              const Sink& sink) = 0;
};

struct UpdateFetchOptions {
  UpdateFetchLimits limits;
  // A CA bundle trusted besides the system's (tests with a loopback server).
  std::optional<std::filesystem::path> extra_ca_file;
};

// The libcurl implementation.
[[nodiscard]] std::shared_ptr<UpdateFetcher> make_update_fetcher(UpdateFetchOptions options);

}  // namespace talvick::app
