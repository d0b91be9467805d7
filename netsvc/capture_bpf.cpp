#include <cstring>
#include <map>
#include <string>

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

class BpfCapture final : public Capture {
 public:
  explicit BpfCapture(netcount_bpf* skel) : skel_(skel) {}
  ~BpfCapture() override { netcount_bpf__destroy(skel_); }
  std::string_view kind() const override { return "bpf"; }

  void poll(CounterState& state, double now) override {
    const int fd = bpf_map__fd(skel_->maps.flows);
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> next;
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
      std::string id(reinterpret_cast<const char*>(&key), sizeof key);
      std::uint64_t rx = value.rx, tx = value.tx;
      if (auto it = seen_.find(id); it != seen_.end() && value.rx >= it->second.first &&
                                    value.tx >= it->second.second) {
        rx -= it->second.first;
        tx -= it->second.second;
      }
      next[std::move(id)] = {value.rx, value.tx};
      FlowKey k;
      k.pid = key.pid;
      k.udp = key.udp != 0;
      k.local_port = key.local_port;
      k.remote_port = key.remote_port;
      k.remote.v6 = key.family == 6;
      std::memcpy(k.remote.bytes.data(), key.remote, k.remote.v6 ? 16 : 4);
      state.add(k, rx, tx, now);
    }
    // Entries of ended processes go, so that the kernel's table holds live ones.
    for (const auto& g : gone) bpf_map_delete_elem(fd, &g);
    seen_ = std::move(next);
  }

 private:
  netcount_bpf* skel_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> seen_;
};

int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

}  // namespace

std::expected<std::unique_ptr<Capture>, std::string> start_bpf_capture() {
  libbpf_set_print(quiet);
  netcount_bpf* skel = netcount_bpf__open_and_load();
  if (!skel) return std::unexpected(fmt::format("bpf load: {}", std::strerror(errno)));
  if (const int rc = netcount_bpf__attach(skel); rc != 0) {
    netcount_bpf__destroy(skel);
    return std::unexpected(fmt::format("bpf attach: {}", std::strerror(-rc)));
  }
  return std::make_unique<BpfCapture>(skel);
}

#else

std::expected<std::unique_ptr<Capture>, std::string> start_bpf_capture() {
  return std::unexpected(std::string("bpf: not built into this helper"));
}

#endif

}  // namespace talvick::netsvc
