// Where the helper's byte counts come from: the kernel's per-socket TCP counters over sock_diag
// (works on every kernel, TCP only), or the BPF program on the TCP and UDP send and receive
// calls (where the kernel lets it load and attach).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>
#include <expected>

#include "netsvc/counters.h"

namespace talvick::netsvc {

class Capture {
 public:
  virtual ~Capture() = default;
  // "bpf" or "sock_diag", as the status says.
  [[nodiscard]] virtual std::string_view kind() const = 0;
  // One pass over the kernel's counters: each socket's (or kernel flow entry's) cumulative bytes.
  [[nodiscard]] virtual std::vector<Reading> read() = 0;
  // One pass into `state`.
  void poll(CounterState& state, double now) { state.apply(read(), now); }
};

enum class CaptureChoice { Best, SockDiag, Bpf };

// The BPF capture when it loads and attaches (unless SockDiag is asked for), else sock_diag;
// an error text when neither can run.
[[nodiscard]] std::expected<std::unique_ptr<Capture>, std::string> start_capture(CaptureChoice choice);

// The sock_diag capture alone, and the BPF one alone (with the kernel's refusal as the error).
[[nodiscard]] std::expected<std::unique_ptr<Capture>, std::string> start_sock_diag_capture();
[[nodiscard]] std::expected<std::unique_ptr<Capture>, std::string> start_bpf_capture();

// The owner of each socket inode, from /proc/<pid>/fd (one pass over every process).
void scan_socket_owners(std::unordered_map<std::uint64_t, std::uint32_t>& owners);

}  // namespace talvick::netsvc
