// The code-signature checker: the thread "signature-checker" verifies each program path once
// (package provenance, cached in the history file's table signatures by path, size and
// status-change time), and the sampler's merge step that puts the verdicts on the rows and
// folds them into each app's trust.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/guarded.h"
#include "monitor/channel.h"
#include "monitor/snapshot.h"
#include "platform/code_signature.h"

namespace talvick::monitor {

// The paths waiting for the checker.
using PathQueue = Channel<std::string>;

// How many verdicts are kept: beyond it, those of programs no row has shown for longest go (a
// machine that builds code runs thousands of short-lived programs, each from its own path).
inline constexpr std::size_t kSignaturesKept = 1024;

struct SignatureShared {
  struct Kept {
    Signature signature;
    std::uint64_t shown = 0;  // the merge that last put it on a row
  };
  core::Guarded<std::unordered_map<std::string, Kept>> results{"signature results"};
  std::size_t keep = kSignaturesKept;
  std::atomic<std::uint64_t> merges{0};  // the sampler's merges so far
  core::Guarded<std::unordered_set<std::string>> pending{"signature requests"};
  PathQueue queue;
};

// The sampler's merge step over one tick's apps.
void merge_signatures(std::vector<AppUsage>& apps, SignatureShared& shared);

[[nodiscard]] Signature signature_of(const platform::CodeVerdict& verdict);

// The checker's body: until the queue closes. `history_path` is the history file for its cache
// (none: no cache); `root` is where files and the package database are read.
void signature_checker(std::shared_ptr<SignatureShared> shared,
                       std::optional<std::filesystem::path> history_path,
                       std::filesystem::path root = "/", int pause_ms = 25);

[[nodiscard]] std::thread start_signature_checker(std::shared_ptr<SignatureShared> shared,
                                                  std::optional<std::filesystem::path> history_path);

}  // namespace talvick::monitor
