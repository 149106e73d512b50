// What the browser tests share about the services they start.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Asks a child to stop, and kills it when it has not within 10 s.
export async function stopChild(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await Promise.race([new Promise((r) => child.once('exit', r)), sleep(10000)]);
  if (child.exitCode === null) child.kill('SIGKILL');
}
