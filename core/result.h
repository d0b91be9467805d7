// Failures as values: every operation that can fail returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace talvick::core {

enum class ErrorKind {
  Other,
  InvalidInput,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  Io,
  Network,
  Timeout,
  Cancelled,
  Busy,
  Unavailable,
  Poisoned,
  Unsupported,
};

// One plain sentence for the user, with what a caller needs to decide what to do next.
struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  bool retryable = false;
  int http_status = 0;  // 0 when no HTTP answer came

  Error() = default;
  Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  explicit Error(std::string m) : message(std::move(m)) {}

  Error&& with_retryable(bool r = true) && {
    retryable = r;
    return std::move(*this);
  }
  Error&& with_status(int s) && {
    http_status = s;
    return std::move(*this);
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace talvick::core

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value (or nothing, for Status). A GNU statement expression, which g++
// and clang both support.
#define TALVICK_TRY_CAT2(a, b) a##b
#define TALVICK_TRY_CAT(a, b) TALVICK_TRY_CAT2(a, b)
#define TRY(...)                                                              \
  ({                                                                          \
    auto&& TALVICK_TRY_CAT(try_r_, __LINE__) = (__VA_ARGS__);                 \
    if (!TALVICK_TRY_CAT(try_r_, __LINE__))                                   \
      return std::unexpected(std::move(TALVICK_TRY_CAT(try_r_, __LINE__)).error()); \
    std::move(TALVICK_TRY_CAT(try_r_, __LINE__)).value();                     \
  })
