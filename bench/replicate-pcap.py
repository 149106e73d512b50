#!/usr/bin/env python3
"""Replicates a PTP recording to a large capture file, for import figures.

    bench/replicate-pcap.py IN.pcap OUT.pcap [--frames N]

Keeps the Ethernet PTP frames of IN (a classic pcap file, micro- or nanosecond time
stamps) and writes copies of them until OUT holds N frames (default 1,000,000), with
nanosecond time stamps. Each copy continues every sender's sequence ids and the time line
where the previous copy ended, so no frame is a duplicate of another and no sequence gap
appears: the file reads as one long recording of the same network. Standard library only.
"""

import argparse
import struct

PTP_START = 14  # Ethernet PTP only


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order, nano = {0xA1B2C3D4: ("<", False), 0xA1B23C4D: ("<", True),
                   0xD4C3B2A1: (">", False), 0x4D3CB2A1: (">", True)}[magic]
    frames = []
    pos = 24
    while pos + 16 <= len(data):
        sec, frac, caplen, length = struct.unpack(order + "IIII", data[pos:pos + 16])
        pos += 16
        frame = data[pos:pos + caplen]
        pos += caplen
        if len(frame) >= PTP_START + 34 and frame[12:14] == b"\x88\xf7":
            frames.append((sec * 1_000_000_000 + (frac if nano else frac * 1000), bytearray(frame), length))
    return frames


def stream_key(f):
    """The counter a frame's sequenceId comes from: the sender's own for what it originates,
    the requester's for what answers a request (Follow_Up shares its Sync's)."""
    ptp = f[PTP_START:]
    kind = ptp[0] & 0x0F
    if kind in (0x0, 0x8):
        return b"sync" + ptp[20:30]
    if kind == 0x9:
        return b"delay" + ptp[44:54] if len(ptp) >= 54 else None
    if kind == 0x1:
        return b"delay" + ptp[20:30]
    if kind == 0xD:
        if len(ptp) < 47:
            return None
        return b"management" + (ptp[34:44] if (ptp[46] & 0x0F) == 2 else ptp[20:30])
    return bytes([kind]) + ptp[20:30]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("target")
    parser.add_argument("--frames", type=int, default=1_000_000)
    args = parser.parse_args()

    trace = read_pcap(args.source)
    if not trace:
        raise SystemExit("no Ethernet PTP frames in " + args.source)
    streams = {}   # key -> [lowest, highest] sequence id
    keys = []
    for _, frame, _ in trace:
        key = stream_key(frame)
        keys.append(key)
        if key is None:
            continue
        sequence = struct.unpack(">H", frame[PTP_START + 30:PTP_START + 32])[0]
        low, high = streams.get(key, (sequence, sequence))
        streams[key] = (min(low, sequence), max(high, sequence))
    first, last = trace[0][0], trace[-1][0]
    period = (last - first) + (last - first) // len(trace)

    written = 0
    copy = 0
    with open(args.target, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))
        while written < args.frames:
            for (t, frame, length), key in zip(trace, keys):
                if written == args.frames:
                    break
                if key is not None:
                    low, high = streams[key]
                    at = PTP_START + 30
                    sequence = struct.unpack(">H", frame[at:at + 2])[0]
                    shifted = (sequence + copy * (high - low + 1)) & 0xFFFF
                    frame = frame[:at] + struct.pack(">H", shifted) + frame[at + 2:]
                stamp = t + copy * period
                out.write(struct.pack("<IIII", stamp // 1_000_000_000, stamp % 1_000_000_000, len(frame), length))
                out.write(frame)
                written += 1
            copy += 1


if __name__ == "__main__":
    main()
