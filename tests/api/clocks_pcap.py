#!/usr/bin/env python3
"""A recording of COUNT grandmasters, each announcing, syncing and following up once a
second for three seconds, for a model whose /api/current runs to megabytes (about 2.7 KB
a clock). Standard library only.

    clocks_pcap.py OUT.pcap COUNT
"""
import struct
import sys


def frame(mac, message_type, sequence, body, flags):
    identity = mac[:3] + b"\xff\xfe" + mac[3:]
    control = 5 if message_type == 11 else 0 if message_type == 0 else 2
    header = struct.pack(">BBHBBH8sI10sHBb", message_type, 2, 34 + len(body), 0, 0, flags, b"\0" * 8, 0,
                         identity + b"\x00\x01", sequence, control, 0)
    return bytes.fromhex("011b19000000") + mac + b"\x88\xf7" + header + body


def recording(count):
    out = [bytes.fromhex("d4c3b2a1020004000000000000000000ffff000001000000")]
    for second in range(3):
        for n in range(count):
            mac = bytes([0x02, 0x71 if n < count // 2 else 0x72, 0x00, 0, n >> 8, n & 0xFF])
            identity = mac[:3] + b"\xff\xfe" + mac[3:]
            quality = struct.pack(">hBBBBHB8sHB", 37, 0, 128, 248, 0xFE, 0xFFFF, 128, identity, 0, 0xA0)
            t = 1800000000 + second
            stamp = struct.pack(">HI4x", 0, t)
            for f in (frame(mac, 11, second, stamp + quality, 0x0008), frame(mac, 0, second, b"\0" * 10, 0x0200),
                      frame(mac, 8, second, stamp, 0)):
                out.append(struct.pack("<IIII", t, n * 1000000 // count, len(f), len(f)) + f)
    return b"".join(out)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(recording(int(sys.argv[2])))
