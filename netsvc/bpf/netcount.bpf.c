// Counts the bytes each process moves over TCP and UDP, per remote address and port, at the
// socket layer's send and receive calls (their return value is what was really moved). Built
// CO-RE against the kernel's BTF; the helper reads the map and keeps its own totals.
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "netcount.h"

char LICENSE[] SEC("license") = "GPL";

#define AF_INET 2
#define AF_INET6 10

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, NETCOUNT_MAX_ENTRIES);
  __type(key, struct netcount_key);
  __type(value, struct netcount_value);
} flows SEC(".maps");

// The socket and message of each call in flight, from its entry to its return, by thread.
struct call {
  struct sock* sk;
  struct msghdr* msg;
};
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16384);
  __type(key, __u64);
  __type(value, struct call);
} calls SEC(".maps");

// The other end: the address in the message when the caller named one (an unconnected UDP
// socket), else the socket's own peer.
static __always_inline void remote_of(struct netcount_key* k, struct sock* sk, struct msghdr* msg) {
  void* name = msg ? BPF_CORE_READ(msg, msg_name) : 0;
  if (name) {
    __u16 family = 0;
    bpf_probe_read_kernel(&family, sizeof family, name);
    if (family == AF_INET) {
      struct sockaddr_in sin = {};
      bpf_probe_read_kernel(&sin, sizeof sin, name);
      k->family = 4;
      __builtin_memcpy(k->remote, &sin.sin_addr.s_addr, 4);
      k->remote_port = __builtin_bswap16(sin.sin_port);
      return;
    }
    if (family == AF_INET6) {
      struct sockaddr_in6 sin6 = {};
      bpf_probe_read_kernel(&sin6, sizeof sin6, name);
      k->family = 6;
      __builtin_memcpy(k->remote, &sin6.sin6_addr, 16);
      k->remote_port = __builtin_bswap16(sin6.sin6_port);
      return;
    }
  }
  __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  k->remote_port = __builtin_bswap16(BPF_CORE_READ(sk, __sk_common.skc_dport));
  if (family == AF_INET) {
    __u32 daddr = BPF_CORE_READ(sk, __sk_common.skc_daddr);
    k->family = 4;
    __builtin_memcpy(k->remote, &daddr, 4);
  } else {
    k->family = 6;
    BPF_CORE_READ_INTO(&k->remote, sk, __sk_common.skc_v6_daddr.in6_u.u6_addr8);
  }
}

// This computer's end: the address the socket is bound to (unspecified for one bound to any).
static __always_inline void local_of(struct netcount_key* k, struct sock* sk) {
  if (k->family == 4) {
    __u32 saddr = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    __builtin_memcpy(k->local, &saddr, 4);
  } else {
    BPF_CORE_READ_INTO(&k->local, sk, __sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8);
  }
}

static __always_inline int count(struct sock* sk, struct msghdr* msg, long moved, int udp, int sent) {
  if (moved <= 0) return 0;
  struct netcount_key k = {};
  k.pid = bpf_get_current_pid_tgid() >> 32;
  k.udp = udp;
  k.local_port = BPF_CORE_READ(sk, __sk_common.skc_num);
  remote_of(&k, sk, msg);
  local_of(&k, sk);
  struct netcount_value* v = bpf_map_lookup_elem(&flows, &k);
  if (!v) {
    struct netcount_value zero = {};
    bpf_map_update_elem(&flows, &k, &zero, BPF_NOEXIST);
    v = bpf_map_lookup_elem(&flows, &k);
    if (!v) return 0;
  }
  if (sent)
    __sync_fetch_and_add(&v->tx, moved);
  else
    __sync_fetch_and_add(&v->rx, moved);
  v->last_ns = bpf_ktime_get_ns();
  return 0;
}

static __always_inline int enter(struct sock* sk, struct msghdr* msg) {
  __u64 id = bpf_get_current_pid_tgid();
  struct call c = {sk, msg};
  bpf_map_update_elem(&calls, &id, &c, BPF_ANY);
  return 0;
}

static __always_inline int leave(long ret, int udp, int sent) {
  __u64 id = bpf_get_current_pid_tgid();
  struct call* c = bpf_map_lookup_elem(&calls, &id);
  if (!c) return 0;
  struct call copy = *c;
  bpf_map_delete_elem(&calls, &id);
  // A TCP socket's peer is fixed; only UDP names its other end in the message.
  return count(copy.sk, udp ? copy.msg : 0, ret, udp, sent);
}

SEC("kprobe/tcp_sendmsg")
int BPF_KPROBE(tcp_send_in, struct sock* sk, struct msghdr* msg) {
  return enter(sk, msg);
}
SEC("kretprobe/tcp_sendmsg")
int BPF_KRETPROBE(tcp_send_out, long ret) {
  return leave(ret, 0, 1);
}

SEC("kprobe/tcp_recvmsg")
int BPF_KPROBE(tcp_recv_in, struct sock* sk, struct msghdr* msg) {
  return enter(sk, msg);
}
SEC("kretprobe/tcp_recvmsg")
int BPF_KRETPROBE(tcp_recv_out, long ret) {
  return leave(ret, 0, 0);
}

SEC("kprobe/udp_sendmsg")
int BPF_KPROBE(udp_send_in, struct sock* sk, struct msghdr* msg) {
  return enter(sk, msg);
}
SEC("kretprobe/udp_sendmsg")
int BPF_KRETPROBE(udp_send_out, long ret) {
  return leave(ret, 1, 1);
}

SEC("kprobe/udpv6_sendmsg")
int BPF_KPROBE(udp6_send_in, struct sock* sk, struct msghdr* msg) {
  return enter(sk, msg);
}
SEC("kretprobe/udpv6_sendmsg")
int BPF_KRETPROBE(udp6_send_out, long ret) {
  return leave(ret, 1, 1);
}

SEC("kprobe/udp_recvmsg")
int BPF_KPROBE(udp_recv_in, struct sock* sk, struct msghdr* msg) {
  return enter(sk, msg);
}
SEC("kretprobe/udp_recvmsg")
int BPF_KRETPROBE(udp_recv_out, long ret) {
  return leave(ret, 1, 0);
}

SEC("kprobe/udpv6_recvmsg")
int BPF_KPROBE(udp6_recv_in, struct sock* sk, struct msghdr* msg) {
  return enter(sk, msg);
}
SEC("kretprobe/udpv6_recvmsg")
int BPF_KRETPROBE(udp6_recv_out, long ret) {
  return leave(ret, 1, 0);
}
