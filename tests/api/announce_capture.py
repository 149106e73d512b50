"""Writes a capture file of made-up clocks: one Announce from each of COUNT clock
identities, a millisecond apart, as a live link would carry them. The service imports it
(its "capture" "file"), so that a model of thousands of clocks is loaded without a link.

    python3 tests/api/announce_capture.py OUT.pcap COUNT
"""
import struct
import sys


def announce(clock, sequence):
    header = struct.pack('>BBHBBH8sI8sHHBb', 0x0b, 0x02, 64, 0, 0, 0, b'\0' * 8, 0, clock, 1, sequence, 5, 1)
    body = b'\0' * 10 + struct.pack('>hBBBBHB8sHB', 37, 0, 128, 248, 0xfe, 0xffff, 128, clock, 0, 0xa0)
    return bytes.fromhex('011b19000000') + bytes.fromhex('025100000002') + b'\x88\xf7' + header + body


def main(path, count):
    with open(path, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            frame = announce(bytes.fromhex('0a0b0c') + struct.pack('>I', i)[1:] + b'\xfe\xfe', 0)
            at = 1700000000 * 1000 + i
            out.write(struct.pack('<IIII', at // 1000, (at % 1000) * 1000, len(frame), len(frame)))
            out.write(frame)


if __name__ == '__main__':
    main(sys.argv[1], int(sys.argv[2]))
