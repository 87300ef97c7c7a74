// A loopback TCP port that refuses every connection while it is held: a
// socket bound on every address that never listens, so the kernel answers
// a connect with a reset and no other process can be given the port
// meanwhile (a port listened on once for its number and closed could be,
// by any test's server asking for a free one, which would then answer in
// the refusing provider's place). Node cannot bind a TCP socket without
// listening, so a small Python process holds it; it lets go when its
// standard input closes, which also happens when this process ends. The
// socket may share its port with connections closing on it (a given port
// is then not held back by an earlier test's), never with a listener.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";

const kHolder = `
import errno, socket, sys
port = int(sys.argv[1])
def hold(family, host):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind((host, port))
    return s
try:
    try:
        s = hold(socket.AF_INET6, "::")
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            raise
        s = hold(socket.AF_INET, "0.0.0.0")
except OSError as e:
    if e.errno != errno.EADDRINUSE:
        raise
    print("taken", flush=True)
    sys.exit(0)
print(s.getsockname()[1], flush=True)
sys.stdin.read()
`;

async function holdOnce(port) {
  const child = spawn("python3", ["-c", kHolder, String(port)], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = once(child, "exit");
  const [line] = await Promise.race([
    once(createInterface({ input: child.stdout }), "line"),
    exited.then(([code]) => Promise.reject(new Error(`the port holder ended with ${code}`))),
  ]);
  if (line === "taken") {
    await exited;
    return null;
  }
  // A test that fails before it lets go still ends: the holder goes with
  // this process's end of the pipe.
  child.unref();
  child.stdin.unref();
  child.stdout.unref();
  let released = null;
  return {
    port: Number(line),
    // Once; later calls wait for the same end.
    release: () => {
      if (!released) {
        // Held again, so that this process waits for the holder's end.
        child.ref();
        child.stdin.end();
        released = exited.then(() => {});
      }
      return released;
    },
  };
}

// Holds `port` (0: one the kernel picks) refusing, waiting while another
// process has it. Resolves with { port, release }.
export async function refusedPort(port = 0) {
  const deadline = Date.now() + 120_000;
  for (;;) {
    const held = await holdOnce(port);
    if (held) return held;
    if (Date.now() > deadline) throw new Error(`port ${port} stayed taken by another process on this machine`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
