// What the browser tests share about the services they start.
import { readFileSync } from 'node:fs';
import net from 'node:net';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Asks a child to stop, and kills it when it has not within 10 s.
export async function stopChild(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await Promise.race([new Promise((r) => child.once('exit', r)), sleep(10000)]);
  if (child.exitCode === null) child.kill('SIGKILL');
}

// A port for a service to listen on, free on every address (the service listens on all).
// It lies below the kernel's range for outgoing connections: on a busy machine another
// test's client connections use up that range, and one may take a port from it between
// this look and the service's bind.
export async function freePort() {
  let below = 32768;
  try {
    below = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || below;
  } catch {
    // Not Linux: the usual range.
  }
  const low = Math.min(10000, below - 1000);
  for (;;) {
    const port = low + Math.floor(Math.random() * (below - low));
    const server = net.createServer();
    const free = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, () => resolve(true));
    });
    if (free) {
      await new Promise((resolve) => server.close(resolve));
      return port;
    }
  }
}
