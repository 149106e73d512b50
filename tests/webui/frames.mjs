// PTPv2 frames over Ethernet and pcap files of them, for the recordings the browser tests
// make: what no bundled recording holds (thousands of clocks, several links between two).

// The clock identity of a MAC address (EUI-48 with FF FE in its middle).
export const identityOf = (mac) => Buffer.concat([mac.subarray(0, 3), Buffer.from([0xff, 0xfe]), mac.subarray(3)]);

// A PTP timestamp of whole seconds.
export function stamp(seconds) {
  const b = Buffer.alloc(10);
  b.writeUInt32BE(seconds, 2);
  return b;
}

// controlField by messageType; Delay_Req and Delay_Resp state no interval (0x7F).
const controls = { 0: 0, 1: 1, 8: 2, 9: 3, 11: 5 };

// One frame from the clock of mac, to the PTP multicast address.
export function ptpFrame(mac, messageType, sequence, body, { port = 1, domain = 0, flags = 0 } = {}) {
  const header = Buffer.alloc(34);
  header.writeUInt8(messageType, 0);
  header.writeUInt8(2, 1);
  header.writeUInt16BE(34 + body.length, 2);
  header.writeUInt8(domain, 4);
  header.writeUInt16BE(flags, 6);
  identityOf(mac).copy(header, 20);
  header.writeUInt16BE(port, 28);
  header.writeUInt16BE(sequence, 30);
  header.writeUInt8(controls[messageType], 32);
  header.writeInt8(messageType === 1 || messageType === 9 ? 0x7f : 0, 33);
  return Buffer.concat([Buffer.from('011b19000000', 'hex'), mac, Buffer.from([0x88, 0xf7]), header, body]);
}

// An Announce at t of the clock of mac as its own grandmaster: class 248, accuracy unknown.
export function announce(mac, sequence, t, { priority1 = 128, domain = 0 } = {}) {
  const quality = Buffer.alloc(20);
  quality.writeInt16BE(37, 0);
  quality.writeUInt8(priority1, 3);
  quality.writeUInt8(248, 4);
  quality.writeUInt8(0xfe, 5);
  quality.writeUInt16BE(0xffff, 6);
  quality.writeUInt8(128, 8);
  identityOf(mac).copy(quality, 9);
  quality.writeUInt8(0xa0, 19);
  return ptpFrame(mac, 11, sequence, Buffer.concat([stamp(t), quality]), { domain, flags: 0x0008 });
}

// A microsecond pcap file of Ethernet frames: [seconds, microseconds, frame] each.
export function pcap(records) {
  const parts = [Buffer.from('d4c3b2a1020004000000000000000000ffff000001000000', 'hex')];
  for (const [seconds, usec, frame] of records) {
    const head = Buffer.alloc(16);
    head.writeUInt32LE(seconds, 0);
    head.writeUInt32LE(usec, 4);
    head.writeUInt32LE(frame.length, 8);
    head.writeUInt32LE(frame.length, 12);
    parts.push(head, frame);
  }
  return Buffer.concat(parts);
}
