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
  std::map<std::string, std::uint64_t> ids_;
  std::uint64_t last_id_ = 0;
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
