// The map record shared by the BPF program and the helper that reads it.
#pragma once

#define NETCOUNT_MAX_ENTRIES 65536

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
