// The map record shared by the BPF program and the helper that reads it.
#pragma once

#define NETCOUNT_MAX_ENTRIES 65536
// The trace's ring of per-event records: 4 MiB, 65,536 records (with their headers) between two reads.
#define NETCOUNT_RING_BYTES (4u << 20)

struct netcount_key {
  __u32 pid;  // the process (thread group) id
  __u8 udp;
  __u8 family;  // 4 or 6
  __u16 local_port;
  __u8 remote[16];  // wire order; IPv4 in the first four bytes
  __u16 remote_port;
  __u16 pad;
  __u8 local[16];  // this computer's end, same family as `remote`
};

struct netcount_value {
  __u64 rx;
  __u64 tx;
  __u64 last_ns;  // CLOCK_MONOTONIC of the latest traffic
};

// One send or receive call, for the `trace` command.
struct netcount_event {
  __u32 pid;
  __u32 size;
  __u8 udp;
  __u8 sent;
  __u8 family;  // 4 or 6
  __u8 pad;
  __u16 local_port;
  __u16 remote_port;
  __u8 local[16];  // wire order; IPv4 in the first four bytes
  __u8 remote[16];
};
