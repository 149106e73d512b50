#!/usr/bin/env python3
"""Relays every frame between two interfaces (AF_PACKET), dropping or delaying chosen PTP
management messages: the tests' stand-in for a lossy or slow link, as this kernel has no
netem. Usage: frame-relay.py IF_A IF_B RULES. RULES is a file read again whenever it
changes; each line is one rule:
  drop                      drop every management message (requests and answers)
  loss FRACTION             drop each frame, of any kind, with this probability
  mloss FRACTION            drop each management message with this probability
  delay CLOCKID SECONDS     hold the management messages from CLOCKID (16 hex digits)
  dropid CLOCKID MGMTID     drop the management messages from CLOCKID whose first TLV
                            carries managementId MGMTID (4 hex digits, e.g. 2004)
Counts go to standard output as "dropped=N delayed=N" once a second when they change."""
import heapq
import os
import random
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def ptp_payload(frame):
    """The PTP message of an Ethernet frame (Layer 2 or UDP over IPv4/IPv6), or None."""
    ethertype = struct.unpack_from("!H", frame, 12)[0] if len(frame) >= 14 else 0
    offset = 14
    if ethertype == 0x8100 and len(frame) >= 18:
        ethertype = struct.unpack_from("!H", frame, 16)[0]
        offset = 18
    if ethertype == 0x88F7:
        return frame[offset:]
    if ethertype == 0x0800 and len(frame) >= offset + 28 and frame[offset + 9] == 17:
        udp = offset + (frame[offset] & 0x0F) * 4
    elif ethertype == 0x86DD and len(frame) >= offset + 48 and frame[offset + 6] == 17:
        udp = offset + 40
    else:
        return None
    if len(frame) < udp + 8 or struct.unpack_from("!H", frame, udp + 2)[0] not in (319, 320):
        return None
    return frame[udp + 8:]


def read_rules(path):
    drop, loss, mloss, delays, dropids = False, 0.0, 0.0, {}, set()
    try:
        with open(path) as f:
            for line in f:
                words = line.split()
                if words[:1] == ["drop"]:
                    drop = True
                elif len(words) == 2 and words[0] == "loss":
                    loss = float(words[1])
                elif len(words) == 2 and words[0] == "mloss":
                    mloss = float(words[1])
                elif len(words) == 3 and words[0] == "delay":
                    delays[bytes.fromhex(words[1])] = float(words[2])
                elif len(words) == 3 and words[0] == "dropid":
                    dropids.add((bytes.fromhex(words[1]), int(words[2], 16)))
    except OSError:
        pass
    return drop, loss, mloss, delays, dropids


def management_id(ptp):
    """managementId of a PTPv2 management message's first TLV (after the 48-byte header
    and target block, tlvType and lengthField), or None."""
    if len(ptp) < 54 or (ptp[1] & 0x0F) != 2:
        return None
    return struct.unpack_from("!H", ptp, 52)[0]


def main():
    a, b, rules = sys.argv[1], sys.argv[2], sys.argv[3]
    sockets = {}
    for name in (a, b):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.bind((name, 0))
        s.setblocking(False)
        sockets[name] = s
    other = {sockets[a]: sockets[b], sockets[b]: sockets[a]}
    held, order = [], 0
    drop, loss, mloss, delays, dropids, stamp = False, 0.0, 0.0, {}, set(), None
    dropped = delayed = 0
    reported, next_report = None, time.monotonic() + 1
    while True:
        try:
            mtime = os.stat(rules).st_mtime_ns
        except OSError:
            mtime = None
        if mtime != stamp:
            stamp = mtime
            drop, loss, mloss, delays, dropids = read_rules(rules)
        timeout = max(0.0, held[0][0] - time.monotonic()) if held else 0.1
        ready, _, _ = select.select(list(other), [], [], min(timeout, 0.1))
        for s in ready:
            while True:
                try:
                    frame, address = s.recvfrom(65535)
                except BlockingIOError:
                    break
                if address[2] == PACKET_OUTGOING:
                    continue
                if loss and random.random() < loss:
                    dropped += 1
                    continue
                ptp = ptp_payload(frame)
                if ptp is not None and len(ptp) >= 34 and (ptp[0] & 0x0F) == 0x0D:
                    if drop or (mloss and random.random() < mloss) or \
                            (dropids and (bytes(ptp[20:28]), management_id(ptp)) in dropids):
                        dropped += 1
                        continue
                    hold = delays.get(bytes(ptp[20:28]))
                    if hold:
                        delayed += 1
                        order += 1
                        heapq.heappush(held, (time.monotonic() + hold, order, other[s], frame))
                        continue
                other[s].send(frame)
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, _, out, frame = heapq.heappop(held)
            out.send(frame)
        if now >= next_report:
            next_report = now + 1
            if (dropped, delayed) != reported:
                reported = (dropped, delayed)
                print("dropped=%d delayed=%d" % reported, flush=True)


if __name__ == "__main__":
    main()
