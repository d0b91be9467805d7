// Where the helper's byte counts come from: the kernel's per-socket TCP counters over sock_diag
// (works on every kernel, TCP only), or the BPF program on the TCP and UDP send and receive
// calls (where the kernel lets it load and attach, with function-exit hooks or kernel probes).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>
#include <expected>

#include "netsvc/counters.h"
#include "netsvc/trace.h"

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

  // Per-event records, for a capture started with events (the BPF one): a descriptor that polls
  // readable while records wait (-1 without them), and at most `max` of the waiting records,
  // oldest first, so one call takes a bounded time however fast they come.
  [[nodiscard]] virtual int events_fd() const { return -1; }
  [[nodiscard]] virtual std::vector<TraceEvent> take_events(std::size_t /*max*/) { return {}; }
  // Records the kernel couldn't keep because the reader fell behind (their bytes still count).
  [[nodiscard]] virtual std::uint64_t events_dropped() const { return 0; }
  // The most records that can wait at once (what a full ring holds).
  [[nodiscard]] virtual std::size_t events_held_at_most() const { return 0; }
};

// Whether the capture keeps per-event records for `trace`.
enum class CaptureEvents { Off, On };

enum class CaptureChoice { Best, SockDiag, Bpf };

// The BPF capture when it loads and attaches (unless SockDiag is asked for), else sock_diag;
// an error text when neither can run.
[[nodiscard]] std::expected<std::unique_ptr<Capture>, std::string> start_capture(
    CaptureChoice choice, CaptureEvents events = CaptureEvents::Off);

// The sock_diag capture alone, and the BPF one alone (with the kernel's refusal as the error).
[[nodiscard]] std::expected<std::unique_ptr<Capture>, std::string> start_sock_diag_capture();
[[nodiscard]] std::expected<std::unique_ptr<Capture>, std::string> start_bpf_capture(
    CaptureEvents events = CaptureEvents::Off);

// How the BPF programs attach: function-exit hooks where the kernel has them, else kernel
// probes, else the socket layer's tracepoints ("fexit", "kprobe", "tracepoint"); empty for
// another capture.
[[nodiscard]] std::string_view bpf_hooks(const Capture& capture);

// The owner of each socket inode, from /proc/<pid>/fd (one pass over every process).
void scan_socket_owners(std::unordered_map<std::uint64_t, std::uint32_t>& owners);

}  // namespace talvick::netsvc
