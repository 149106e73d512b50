#!/usr/bin/env python3
"""Plays many PTP clocks onto one interface, for load figures of a live capture.

    bench/ptp-clocks.py INTERFACE [--clocks N] [--seconds S] [--counter FILE]

Each clock (MAC 02:71:00:xx:xx:xx, EUI-64 clock identity from it, port 1, domain 0) sends
one Announce and one two-step Sync with its Follow_Up per second over Ethernet (ethertype
0x88F7 to 01-1B-19-00-00-00), spread evenly over the second. The sequence ids count up.
Every tenth of a second the number of frames sent so far is written to FILE. Needs root
(a packet socket); standard library only.
"""

import argparse
import os
import socket
import struct
import time

MAC_PTP = bytes.fromhex("011b19000000")
ETH_PTP = 0x88F7
CONTROL = {0: 0, 8: 2}  # controlField of Sync and Follow_Up; 5 for Announce


def clock_mac(n):
    return bytes([0x02, 0x71, 0x00]) + n.to_bytes(3, "big")


def ptp2(message_type, sequence, body, mac, flags=0, log_interval=0):
    identity = mac[:3] + b"\xff\xfe" + mac[3:]
    head = struct.pack(">BBHBBHqI8sHHBb", message_type, 0x02, 34 + len(body), 0, 0, flags, 0, 0, identity, 1,
                       sequence & 0xFFFF, CONTROL.get(message_type, 5), log_interval)
    return MAC_PTP + mac + struct.pack(">H", ETH_PTP) + head + body


def timestamp(ns):
    seconds = ns // 1_000_000_000
    return struct.pack(">HIi", seconds >> 32, seconds & 0xFFFFFFFF, ns % 1_000_000_000)


def announce(n, sequence, now):
    mac = clock_mac(n)
    identity = mac[:3] + b"\xff\xfe" + mac[3:]
    # utcOffset 37, priority1 128, class 248, accuracy 0xFE, variance 0xFFFF, priority2 128,
    # the clock as its own grandmaster, stepsRemoved 0, time source internal oscillator.
    body = timestamp(now) + struct.pack(">hBBBBHB8sHB", 37, 0, 128, 248, 0xFE, 0xFFFF, 128, identity, 0, 0xA0)
    return ptp2(11, sequence, body, mac, flags=0x0008, log_interval=0)


def sync_pair(n, sequence, now):
    mac = clock_mac(n)
    return (ptp2(0, sequence, bytes(10), mac, flags=0x0200, log_interval=0),
            ptp2(8, sequence, timestamp(now), mac, log_interval=0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("interface")
    parser.add_argument("--clocks", type=int, default=1200)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--counter")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((args.interface, 0))
    slots = 50  # sends per second
    start = time.monotonic()
    sent, sequence, slot, last_report = 0, 0, 0, 0.0
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= args.seconds:
            break
        now = time.time_ns()
        first = slot * args.clocks // slots
        last = (slot + 1) * args.clocks // slots
        for n in range(first, last):
            for frame in (announce(n, sequence, now),) + sync_pair(n, sequence, now):
                sock.send(frame)
                sent += 1
        slot += 1
        if slot == slots:
            slot, sequence = 0, sequence + 1
        if args.counter and elapsed - last_report >= 0.1:
            last_report = elapsed
            with open(args.counter + ".tmp", "w") as f:
                f.write(f"{sent}\n")
            os.replace(args.counter + ".tmp", args.counter)
        pause = start + (sequence * slots + slot) / slots - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    if args.counter:
        with open(args.counter, "w") as f:
            f.write(f"{sent}\n")


if __name__ == "__main__":
    main()
