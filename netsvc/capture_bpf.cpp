#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "netsvc/capture.h"

#if TALVICK_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>

#include "netcount.skel.h"
#include "netsvc/bpf/netcount.h"
#endif

namespace talvick::netsvc {

#if TALVICK_HAVE_BPF

namespace {

// The records a call takes: the ring's callback stops the read when `max` are in.
struct Take {
  std::vector<TraceEvent>* out;
  std::size_t max;
};

// libbpf counts a record as read before it hands it here, a refused one too, so the read stops
// only after a record is kept: the answer that ends it comes with the `max`th.
int take_one(void* ctx, void* data, std::size_t size) {
  auto* take = static_cast<Take*>(ctx);
  if (size >= sizeof(netcount_event)) {
    netcount_event e;
    std::memcpy(&e, data, sizeof e);
    Address local, remote;
    local.v6 = remote.v6 = e.family == 6;
    std::memcpy(local.bytes.data(), e.local, local.v6 ? 16 : 4);
    std::memcpy(remote.bytes.data(), e.remote, remote.v6 ? 16 : 4);
    take->out->push_back(trace_event(e.pid, e.size, e.udp != 0, e.sent != 0, local, e.local_port,
                                     remote, e.remote_port));
  }
  return take->out->size() >= take->max ? -E2BIG : 0;
}

class BpfCapture final : public Capture {
 public:
  BpfCapture(netcount_bpf* skel, std::string_view hooks, ring_buffer* ring)
      : skel_(skel), hooks_(hooks), ring_(ring) {}
  ~BpfCapture() override {
    if (ring_) ring_buffer__free(ring_);
    netcount_bpf__destroy(skel_);
  }
  std::string_view kind() const override { return "bpf"; }
  std::string_view hooks() const { return hooks_; }

  int events_fd() const override { return ring_ ? ring_buffer__epoll_fd(ring_) : -1; }

  std::vector<TraceEvent> take_events(std::size_t max) override {
    std::vector<TraceEvent> out;
    if (!ring_ || max == 0) return out;
    take_.out = &out;
    take_.max = max;
    (void)ring_buffer__consume(ring_);
    return out;
  }

  std::uint64_t events_dropped() const override {
    return __atomic_load_n(&skel_->bss->events_dropped, __ATOMIC_RELAXED);
  }
  // Each record sits behind the ring's 8-byte header, rounded to 8 bytes.
  std::size_t events_held_at_most() const override {
    return ring_ ? NETCOUNT_RING_BYTES / ((sizeof(netcount_event) + BPF_RINGBUF_HDR_SZ + 7) / 8 * 8) : 0;
  }

  Take* take() { return &take_; }
  void set_ring(ring_buffer* ring) { ring_ = ring; }

  std::vector<Reading> read() override {
    const int fd = bpf_map__fd(skel_->maps.flows);
    std::vector<Reading> pass;
    std::map<std::string, std::uint64_t> ids;
    std::vector<netcount_key> gone;
    netcount_key key{}, next_key{};
    const void* at = nullptr;
    while (bpf_map_get_next_key(fd, at, &next_key) == 0) {
      key = next_key;
      at = &key;
      netcount_value value{};
      if (bpf_map_lookup_elem(fd, &key, &value) != 0) continue;
      if (!process_alive(key.pid)) {
        gone.push_back(key);
        continue;
      }
      // An entry keeps its id while it stays in the kernel's table; one evicted and added again
      // is a new source that counts from zero.
      std::string id(reinterpret_cast<const char*>(&key), sizeof key);
      auto known = ids_.find(id);
      const std::uint64_t source = known != ids_.end() ? known->second : ++last_id_;
      ids.emplace(std::move(id), source);
      Reading r;
      r.source = source;
      r.rx = value.rx;
      r.tx = value.tx;
      r.key.pid = key.pid;
      r.key.udp = key.udp != 0;
      r.key.local_port = key.local_port;
      r.key.remote_port = key.remote_port;
      r.key.remote.v6 = key.family == 6;
      std::memcpy(r.key.remote.bytes.data(), key.remote, r.key.remote.v6 ? 16 : 4);
      r.local.v6 = r.key.remote.v6;
      std::memcpy(r.local.bytes.data(), key.local, r.local.v6 ? 16 : 4);
      pass.push_back(r);
    }
    // Entries of ended processes go, so that the kernel's table holds live ones.
    for (const auto& g : gone) bpf_map_delete_elem(fd, &g);
    ids_ = std::move(ids);
    return pass;
  }

 private:
  netcount_bpf* skel_;
  std::string_view hooks_;
  ring_buffer* ring_ = nullptr;
  Take take_{nullptr, 0};
  std::map<std::string, std::uint64_t> ids_;
  std::uint64_t last_id_ = 0;
};

int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

// The programs of each way of hooking the calls.
std::vector<bpf_program*> fexit_programs(netcount_bpf* s) {
  return {s->progs.tcp_send_exit, s->progs.tcp_recv_exit, s->progs.udp_send_exit,
          s->progs.udp6_send_exit, s->progs.udp_recv_exit, s->progs.udp6_recv_exit};
}
std::vector<bpf_program*> tracepoint_programs(netcount_bpf* s) {
  return {s->progs.sock_sent, s->progs.sock_received, s->progs.udp_out_packet};
}
std::vector<bpf_program*> kprobe_programs(netcount_bpf* s) {
  return {s->progs.tcp_send_in,  s->progs.tcp_send_out,  s->progs.tcp_recv_in,
          s->progs.tcp_recv_out, s->progs.udp_send_in,   s->progs.udp_send_out,
          s->progs.udp6_send_in, s->progs.udp6_send_out, s->progs.udp_recv_in,
          s->progs.udp_recv_out, s->progs.udp6_recv_in,  s->progs.udp6_recv_out};
}

// Opens, loads and attaches the object with one set of hooks, the other sets left out.
std::expected<netcount_bpf*, std::string> load_with(std::string_view hooks, CaptureEvents events) {
  netcount_bpf* skel = netcount_bpf__open();
  if (!skel) return std::unexpected(fmt::format("bpf open: {}", std::strerror(errno)));
  const bool fexit = hooks == "fexit", kprobe = hooks == "kprobe", tp = hooks == "tracepoint";
  for (auto* p : fexit_programs(skel)) bpf_program__set_autoload(p, fexit);
  for (auto* p : kprobe_programs(skel)) bpf_program__set_autoload(p, kprobe);
  for (auto* p : tracepoint_programs(skel)) bpf_program__set_autoload(p, tp);
  // The tables only the other hooks use, and the trace's ring in a counting helper, are kept
  // at their smallest (the kernel wants each map to exist).
  if (!kprobe) bpf_map__set_max_entries(skel->maps.calls, 1);
  if (!tp) bpf_map__set_max_entries(skel->maps.datagrams, 1);
  if (events == CaptureEvents::Off)
    bpf_map__set_max_entries(skel->maps.events, static_cast<__u32>(::sysconf(_SC_PAGESIZE)));
  if (const int rc = netcount_bpf__load(skel); rc != 0) {
    netcount_bpf__destroy(skel);
    return std::unexpected(fmt::format("bpf load ({}): {}", hooks, std::strerror(-rc)));
  }
  if (const int rc = netcount_bpf__attach(skel); rc != 0) {
    netcount_bpf__destroy(skel);
    return std::unexpected(fmt::format("bpf attach ({}): {}", hooks, std::strerror(-rc)));
  }
  return skel;
}

}  // namespace

std::expected<std::unique_ptr<Capture>, std::string> start_bpf_capture(CaptureEvents events) {
  libbpf_set_print(quiet);
  // Decided here, by trying, in the order of what sees most for least: function-exit hooks
  // (each call's arguments and result at once), kernel probes (the same in two halves), then
  // the socket layer's tracepoints (every kernel since 6.2 has them, even one built without
  // function tracing or probes).
  std::string_view hooks;
  std::expected<netcount_bpf*, std::string> skel = std::unexpected(std::string());
  std::string refusals;
  for (std::string_view h : {"fexit", "kprobe", "tracepoint"}) {
    hooks = h;
    skel = load_with(h, events);
    if (skel) break;
    refusals += (refusals.empty() ? "" : "; ") + skel.error();
  }
  if (!skel) return std::unexpected(refusals);
  auto capture = std::make_unique<BpfCapture>(*skel, hooks, nullptr);
  if (events == CaptureEvents::On) {
    ring_buffer* ring =
        ring_buffer__new(bpf_map__fd((*skel)->maps.events), take_one, capture->take(), nullptr);
    if (!ring) return std::unexpected(fmt::format("bpf events: {}", std::strerror(errno)));
    capture->set_ring(ring);
    (*skel)->bss->trace_on = 1;
  }
  return capture;
}

std::string_view bpf_hooks(const Capture& capture) {
  if (const auto* bpf = dynamic_cast<const BpfCapture*>(&capture)) return bpf->hooks();
  return {};
}

#else

std::expected<std::unique_ptr<Capture>, std::string> start_bpf_capture(CaptureEvents) {
  return std::unexpected(std::string("bpf: not built into this helper"));
}

std::string_view bpf_hooks(const Capture&) { return {}; }

#endif

}  // namespace talvick::netsvc
