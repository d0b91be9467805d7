#!/usr/bin/env python3
"""Writes a small MaxMind DB file for tests: python3 mmdb_writer.py CONTENTS.json OUT.mmdb

CONTENTS: {"database_type": "DBIP-Country-Lite", "ip_version": 6,
       "networks": [["203.0.113.0/24", {"country": {"iso_code": "DE"}}], ...]}
("networks" may also be an object from network to record.)
Record values: text, integers (unsigned 32-bit unless written {"$uint16": n} or
{"$uint64": n}), booleans, floats (doubles), maps and arrays. 24-bit records; IPv4 networks of
an IPv6 database go under ::/96, where readers look for IPv4 addresses. Networks must not
overlap.
"""
import ipaddress
import json
import struct
import sys
import time


class Typed:
    def __init__(self, kind, value):
        self.kind, self.value = kind, value


def typed(value):
    if isinstance(value, dict) and len(value) == 1:
        (key, inner), = value.items()
        if key in ("$uint16", "$uint64"):
            return Typed(key[1:], inner)
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [typed(v) for v in value]
    return value


def control(type_number, size):
    if size < 29:
        bits, extra = size, b""
    elif size < 29 + 256:
        bits, extra = 29, bytes([size - 29])
    elif size < 285 + 65536:
        bits, extra = 30, (size - 285).to_bytes(2, "big")
    else:
        bits, extra = 31, (size - 65821).to_bytes(3, "big")
    if type_number <= 7:
        return bytes([(type_number << 5) | bits]) + extra
    return bytes([bits, type_number - 7]) + extra


def unsigned(type_number, n):
    payload = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return control(type_number, len(payload)) + payload


def encode(value):
    if isinstance(value, Typed):
        return unsigned({"uint16": 5, "uint64": 9}[value.kind], value.value)
    if isinstance(value, bool):
        return control(14, 1 if value else 0)
    if isinstance(value, int):
        return unsigned(6, value)
    if isinstance(value, float):
        return control(3, 8) + struct.pack(">d", value)
    if isinstance(value, str):
        data = value.encode("utf-8")
        return control(2, len(data)) + data
    if isinstance(value, dict):
        out = control(7, len(value))
        for k, v in value.items():
            out += encode(k) + encode(v)
        return out
    if isinstance(value, list):
        return control(11, len(value)) + b"".join(encode(v) for v in value)
    raise TypeError(f"can't encode {value!r}")


def network_bits(text, ip_version):
    net = ipaddress.ip_network(text, strict=True)
    bits = format(int(net.network_address), f"0{net.max_prefixlen}b")[: net.prefixlen]
    if net.version == 4 and ip_version == 6:
        bits = "0" * 96 + bits
    elif net.version == 6 and ip_version == 4:
        raise ValueError(f"{text} in an IPv4 database")
    return bits


def write(contents, out_path):
    ip_version = contents.get("ip_version", 6)
    nodes = [[None, None]]  # each side: None, ("node", index) or ("data", offset)
    data = b""
    networks = contents["networks"]
    for text, record in networks.items() if isinstance(networks, dict) else networks:
        offset = len(data)
        data += encode(typed(record))
        bits = network_bits(text, ip_version)
        node = 0
        for i, bit in enumerate(bits):
            side = int(bit)
            if i == len(bits) - 1:
                nodes[node][side] = ("data", offset)
                break
            if nodes[node][side] is None:
                nodes.append([None, None])
                nodes[node][side] = ("node", len(nodes) - 1)
            kind, node = nodes[node][side]
            if kind != "node":
                raise ValueError(f"{text} overlaps another network")
    count = len(nodes)

    def record(side):
        if side is None:
            return count
        kind, n = side
        return n if kind == "node" else count + 16 + n

    tree = b"".join(record(l).to_bytes(3, "big") + record(r).to_bytes(3, "big") for l, r in nodes)
    metadata = {
        "node_count": count,
        "record_size": Typed("uint16", 24),
        "ip_version": Typed("uint16", ip_version),
        "database_type": contents["database_type"],
        "languages": ["en"],
        "binary_format_major_version": Typed("uint16", 2),
        "binary_format_minor_version": Typed("uint16", 0),
        "build_epoch": Typed("uint64", int(time.time())),
        "description": {"en": "test database"},
    }
    with open(out_path, "wb") as f:
        f.write(tree + b"\0" * 16 + data + b"\xab\xcd\xefMaxMind.com" + encode(metadata))


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        write(json.load(f), sys.argv[2])
