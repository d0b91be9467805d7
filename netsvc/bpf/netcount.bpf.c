// Counts the bytes each process moves over TCP and UDP, per remote address and port, at the
// socket layer's send and receive calls (their return value is what was really moved). Built
// CO-RE against the kernel's BTF; the helper reads the map and keeps its own totals. Three sets
// of hooks do the same counting; the helper loads the first one the kernel accepts.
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

// The `trace` command's per-event records. Bounded: when the reader falls behind, records are
// dropped (and counted in `events_dropped`), never the counting above.
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, NETCOUNT_RING_BYTES);
} events SEC(".maps");

// Set by the helper that traces; a counting helper pays nothing for the ring.
volatile __u32 trace_on = 0;
volatile __u64 events_dropped = 0;

static __always_inline void emit(const struct netcount_key* k, long moved, int sent) {
  struct netcount_event* e = bpf_ringbuf_reserve(&events, sizeof *e, 0);
  if (!e) {
    __sync_fetch_and_add(&events_dropped, 1);
    return;
  }
  e->pid = k->pid;
  e->size = moved > 0xffffffffL ? 0xffffffffu : (__u32)moved;
  e->udp = k->udp;
  e->sent = sent;
  e->family = k->family;
  e->pad = 0;
  e->local_port = k->local_port;
  e->remote_port = k->remote_port;
  __builtin_memcpy(e->local, k->local, 16);
  __builtin_memcpy(e->remote, k->remote, 16);
  bpf_ringbuf_submit(e, 0);
}

static __always_inline int count_key(struct netcount_key* key, long moved, int sent) {
  struct netcount_key k = *key;
  struct netcount_value* v = bpf_map_lookup_elem(&flows, &k);
  if (!v) {
    struct netcount_value zero = {};
    bpf_map_update_elem(&flows, &k, &zero, BPF_NOEXIST);
    v = bpf_map_lookup_elem(&flows, &k);
  }
  if (v) {
    if (sent)
      __sync_fetch_and_add(&v->tx, moved);
    else
      __sync_fetch_and_add(&v->rx, moved);
    v->last_ns = bpf_ktime_get_ns();
  }
  if (trace_on) emit(&k, moved, sent);
  return 0;
}

static __always_inline int count(struct sock* sk, struct msghdr* msg, long moved, int udp, int sent) {
  if (moved <= 0) return 0;
  struct netcount_key k = {};
  k.pid = bpf_get_current_pid_tgid() >> 32;
  k.udp = udp;
  k.local_port = BPF_CORE_READ(sk, __sk_common.skc_num);
  remote_of(&k, sk, msg);
  local_of(&k, sk);
  return count_key(&k, moved, sent);
}

// An IPv6 socket sending to (or receiving from) a mapped IPv4 address goes through udpv6_* and,
// inside it, udp_*: only the outer call counts.
static __always_inline int inner_v4_call(struct sock* sk) {
  return BPF_CORE_READ(sk, __sk_common.skc_family) == AF_INET6;
}

// Function-exit hooks, where the kernel has them: one program per call sees its arguments and
// its return value, with no map of calls in flight. The return value is read through the helper
// so the hooks don't depend on how many arguments each kernel's version of the call takes.
static __always_inline long ret_of(void* ctx) {
  __u64 ret = 0;
  bpf_get_func_ret(ctx, &ret);
  return (long)(int)ret;
}

SEC("fexit/tcp_sendmsg")
int BPF_PROG(tcp_send_exit, struct sock* sk, struct msghdr* msg) {
  return count(sk, 0, ret_of(ctx), 0, 1);
}
SEC("fexit/tcp_recvmsg")
int BPF_PROG(tcp_recv_exit, struct sock* sk, struct msghdr* msg) {
  return count(sk, 0, ret_of(ctx), 0, 0);
}
SEC("fexit/udp_sendmsg")
int BPF_PROG(udp_send_exit, struct sock* sk, struct msghdr* msg) {
  if (inner_v4_call(sk)) return 0;
  return count(sk, msg, ret_of(ctx), 1, 1);
}
SEC("fexit/udpv6_sendmsg")
int BPF_PROG(udp6_send_exit, struct sock* sk, struct msghdr* msg) {
  return count(sk, msg, ret_of(ctx), 1, 1);
}
SEC("fexit/udp_recvmsg")
int BPF_PROG(udp_recv_exit, struct sock* sk, struct msghdr* msg) {
  if (inner_v4_call(sk)) return 0;
  return count(sk, msg, ret_of(ctx), 1, 0);
}
SEC("fexit/udpv6_recvmsg")
int BPF_PROG(udp6_recv_exit, struct sock* sk, struct msghdr* msg) {
  return count(sk, msg, ret_of(ctx), 1, 0);
}

// Kernel probes, for kernels without function-exit hooks: the entry keeps the call's socket and
// message by thread, the return counts.
static __always_inline int enter(struct sock* sk, struct msghdr* msg) {
  __u64 id = bpf_get_current_pid_tgid();
  struct call c = {sk, msg};
  bpf_map_update_elem(&calls, &id, &c, BPF_ANY);
  return 0;
}

// A nested udpv6_* → udp_* call finds the outer call's entry replaced by its own and deleted
// on its return, so it counts once, at the inner return.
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

// Tracepoints, for kernels that offer neither: the socket layer reports each send and receive
// call's result with its socket. An unconnected UDP socket has no peer of its own: a datagram it
// sends names its other end in the packet, kept by thread from the device queue's tracepoint to
// the call's report. One it receives has no such tracepoint (the kernel frees it elsewhere):
// its other end stays unknown (the unspecified address, port 0); its bytes still count.
#define IPPROTO_TCP_ 6
#define IPPROTO_UDP_ 17
#define MSG_PEEK_ 2
#define TCP_CLOSE_ 7

struct datagram {
  struct sock* sk;  // the sender
  __u8 family;
  __u8 remote[16];
  __u16 remote_port;
};
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, __u64);
  __type(value, struct datagram);
} datagrams SEC(".maps");

// The destination of an outgoing UDP packet.
static __always_inline int datagram_of(struct sk_buff* skb, struct datagram* d) {
  unsigned char* head = BPF_CORE_READ(skb, head);
  __u16 nh = BPF_CORE_READ(skb, network_header);
  __u16 th = BPF_CORE_READ(skb, transport_header);
  __u8 first = 0;
  if (bpf_probe_read_kernel(&first, 1, head + nh)) return 0;
  __u16 ports[2] = {};
  if ((first >> 4) == 4) {
    __u8 proto = 0;
    bpf_probe_read_kernel(&proto, 1, head + nh + 9);
    if (proto != IPPROTO_UDP_) return 0;
    d->family = 4;
    bpf_probe_read_kernel(d->remote, 4, head + nh + 16);
  } else if ((first >> 4) == 6) {
    __u8 next = 0;
    bpf_probe_read_kernel(&next, 1, head + nh + 6);
    if (next != IPPROTO_UDP_) return 0;
    d->family = 6;
    bpf_probe_read_kernel(d->remote, 16, head + nh + 24);
  } else {
    return 0;
  }
  if (bpf_probe_read_kernel(ports, sizeof ports, head + th)) return 0;
  d->remote_port = __builtin_bswap16(ports[1]);
  return 1;
}

SEC("tp_btf/net_dev_queue")
int BPF_PROG(udp_out_packet, struct sk_buff* skb) {
  struct sock* sk = skb->sk;
  // Only an unconnected UDP socket's packets are needed: a connected one knows its peer. Its
  // state is "closed", which also keeps out the partial sockets (time-wait, request) of TCP
  // before a field beyond their common part is read.
  if (!sk || sk->__sk_common.skc_state != TCP_CLOSE_ || sk->sk_protocol != IPPROTO_UDP_ ||
      sk->__sk_common.skc_dport)
    return 0;
  struct datagram d = {};
  if (!datagram_of(skb, &d)) return 0;
  d.sk = sk;
  __u64 id = bpf_get_current_pid_tgid();
  bpf_map_update_elem(&datagrams, &id, &d, BPF_ANY);
  return 0;
}

// The tracepoints' socket is a typed kernel pointer: its fields are read directly (plain loads,
// relocated as CO-RE reads are), which keeps the cost per call low.
static __always_inline int reported(struct sock* sk, int ret, int sent) {
  if (ret <= 0) return 0;
  const __u16 family = sk->__sk_common.skc_family;
  if (family != AF_INET && family != AF_INET6) return 0;
  const __u16 proto = sk->sk_protocol;
  if (proto != IPPROTO_TCP_ && proto != IPPROTO_UDP_) return 0;
  struct netcount_key k = {};
  k.pid = bpf_get_current_pid_tgid() >> 32;
  k.udp = proto == IPPROTO_UDP_;
  k.local_port = sk->__sk_common.skc_num;
  k.remote_port = __builtin_bswap16(sk->__sk_common.skc_dport);
  if (family == AF_INET) {
    k.family = 4;
    __u32 daddr = sk->__sk_common.skc_daddr, saddr = sk->__sk_common.skc_rcv_saddr;
    __builtin_memcpy(k.remote, &daddr, 4);
    __builtin_memcpy(k.local, &saddr, 4);
  } else {
    k.family = 6;
    __builtin_memcpy(k.remote, sk->__sk_common.skc_v6_daddr.in6_u.u6_addr8, 16);
    __builtin_memcpy(k.local, sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8, 16);
  }
  // An unconnected socket's datagram: its destination from the packet.
  if (k.udp && sent && !k.remote_port) {
    __u64 id = bpf_get_current_pid_tgid();
    struct datagram* kept = bpf_map_lookup_elem(&datagrams, &id);
    if (kept) {
      struct datagram d = *kept;
      bpf_map_delete_elem(&datagrams, &id);
      if (d.sk == sk) {
        // An IPv6 socket's IPv4 peer reads as a mapped address, as its own peer would.
        __builtin_memset(k.remote, 0, 16);
        if (family == AF_INET6 && d.family == 4) {
          k.remote[10] = 0xff;
          k.remote[11] = 0xff;
          __builtin_memcpy(k.remote + 12, d.remote, 4);
        } else {
          __builtin_memcpy(k.remote, d.remote, 16);
        }
        k.remote_port = d.remote_port;
      }
    }
  }
  return count_key(&k, ret, sent);
}

SEC("tp_btf/sock_send_length")
int BPF_PROG(sock_sent, struct sock* sk, int ret, int flags) {
  return reported(sk, ret, 1);
}
SEC("tp_btf/sock_recv_length")
int BPF_PROG(sock_received, struct sock* sk, int ret, int flags) {
  // A peek leaves the data for the read that takes it.
  if (flags & MSG_PEEK_) return 0;
  return reported(sk, ret, 0);
}
