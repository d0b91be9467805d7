// One run: a fresh instance of the translated script engine with the run's time, instruction,
// memory and output limits, the user's module evaluated and its run(input) called, and every
// way that can end sorted into one RunResult.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "runner/protocol/frames.h"

namespace talvick::runner::sandbox {

using protocol::FailureKind;
using protocol::Limits;

inline constexpr std::size_t kAnswerLimit = 327'680;
inline constexpr std::size_t kOutputLimit = 262'144;
inline constexpr std::uint32_t kJsStackLimit = 262'144;
// Each call of the engine's interrupt callback stands for this many operations of the script.
inline constexpr std::uint64_t kFuelPerCallback = 10'000;
inline constexpr std::uint64_t kTickMs = 10;

// The file request of one run: the text, or the error text the script gets.
using FileRequest = std::function<std::expected<std::string, std::string>(std::string_view handle)>;

// Prepares the engine and starts its ticker thread; once per process, before the walls go up.
[[nodiscard]] core::Status prepare_engine();

// Runs one script; logs, elapsedMs and fuelUsed are filled in for every outcome.
[[nodiscard]] protocol::RunResult run_job(const protocol::Run& run, const FileRequest& request_file);

[[nodiscard]] std::string runner_failure_text(FailureKind kind, const Limits& limits, std::string_view text);
[[nodiscard]] std::string output_limit_text(std::size_t bytes);
// Ticks of 10 ms from the run's start to its time limit: ceil(ms / 10) + 1.
[[nodiscard]] std::uint64_t epoch_deadline_ticks(std::uint64_t ms);
// The script engine's own heap limit: the run's memory less 8 MiB, at least 2 MiB.
[[nodiscard]] std::uint64_t heap_limit_bytes(std::uint32_t memory_mb);
// "2", "1.5", "0.1": seconds in the shortest decimal that reads back exactly.
[[nodiscard]] std::string seconds_text(std::uint64_t ms);

}  // namespace talvick::runner::sandbox
