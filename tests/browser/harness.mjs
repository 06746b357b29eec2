// What the browser tests and tools/screenshot-listing.mjs share: a temporary tree on disk, the
// real dorvale binary serving it on 127.0.0.1, and Debian's Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import {
  accessSync,
  constants as fsConstants,
  mkdirSync,
  mkdtempSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createConnection } from "node:net";
import { constants, tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));

// Flags beyond the ones playwright passes itself (--no-sandbox, --headless, ...): nothing may
// reach out of the machine or wait for a GPU.
const chromiumFlags = [
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

function isExecutable(path) {
  try {
    accessSync(path, fsConstants.X_OK);
    return true;
  } catch {
    return false;
  }
}

export function dorvaleBinary() {
  const path = process.env.DORVALE_BINARY || resolve(here, "../../build/dorvale");
  if (!isExecutable(path)) {
    throw new Error(`no dorvale binary at ${path}: build it first, or set DORVALE_BINARY`);
  }
  return path;
}

// The test helper that makes the server die with this process even when it is killed with
// SIGKILL, which runs no exit handler; without a build of the tests (the screenshot tool), the
// handlers alone stand guard.
function endWithParentBinary() {
  const path = process.env.DORVALE_END_WITH_PARENT || resolve(here, "../../build/end_with_parent");
  return isExecutable(path) ? path : null;
}

// Debian's package, never a browser that playwright downloads.
export function findChromium() {
  if (process.env.CHROMIUM) {
    if (!isExecutable(process.env.CHROMIUM)) {
      throw new Error(`CHROMIUM=${process.env.CHROMIUM} is not an executable`);
    }
    return process.env.CHROMIUM;
  }
  const folders = (process.env.PATH || "").split(delimiter).filter(Boolean);
  for (const name of ["chromium", "chromium-browser"]) {
    for (const folder of folders) {
      if (isExecutable(join(folder, name))) {
        return join(folder, name);
      }
    }
  }
  throw new Error("chromium is not on PATH: apt-get install chromium (or set CHROMIUM)");
}

// A bare import of playwright-core fails with a resolver error that does not say what to do.
export async function loadPlaywright() {
  try {
    return await import("playwright-core");
  } catch (error) {
    throw new Error(
      `playwright-core is not installed (${error.code}): run npm ci --prefix ${here}`,
    );
  }
}

export async function launchChromium() {
  const { chromium } = await loadPlaywright();
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: chromiumFlags,
    timeout: 30_000,
  });
}

// Trees not yet removed: a run that ends early (a failed assertion, Ctrl+C, a runner's
// time-out with SIGTERM) removes them on its way out. Signals end the process through
// process.exit, which runs the exit handlers; without a handler Node would die without them.
const liveTrees = new Set();
let treeCleanupInstalled = false;

function removeLiveTrees() {
  for (const root of liveTrees) {
    rmSync(root, { recursive: true, force: true });
  }
  liveTrees.clear();
}

function exitOnSignal(signal) {
  process.exit(128 + constants.signals[signal]);
}

// Entries are { path } for a folder (path ends with "/") or { path, content } for a file,
// created in order below a fresh temporary folder.
export function makeTree(entries) {
  if (!treeCleanupInstalled) {
    process.on("exit", removeLiveTrees);
    process.on("SIGINT", exitOnSignal);
    process.on("SIGTERM", exitOnSignal);
    treeCleanupInstalled = true;
  }
  const root = mkdtempSync(join(tmpdir(), "dorvale-browser-"));
  liveTrees.add(root);
  for (const entry of entries) {
    const target = join(root, entry.path);
    if (entry.path.endsWith("/")) {
      mkdirSync(target, { recursive: true });
    } else {
      mkdirSync(dirname(target), { recursive: true });
      writeFileSync(target, entry.content);
    }
  }
  return root;
}

export function removeTree(root) {
  rmSync(root, { recursive: true, force: true });
  liveTrees.delete(root);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) {
    c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) {
    c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  }
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A width x height PNG of one opaque colour (8-bit RGB, no interlace).
export function solidPng(width, height, [red, green, blue]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const pixelsOfRow = Array(width).fill([red, green, blue]).flat();
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(pixelsOfRow)]);
  const pixels = Buffer.concat(Array(height).fill(row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", header),
    pngChunk("IDAT", deflateSync(pixels)),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

// How a listing writes a name into a link: every byte but A-Z a-z 0-9 - . _ ~ / as %XX.
export function percentEncodePath(text) {
  let encoded = "";
  for (const byte of Buffer.from(text, "utf8")) {
    const char = String.fromCharCode(byte);
    encoded += /[A-Za-z0-9\-._~/]/.test(char)
      ? char
      : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return encoded;
}

function waitForPort(port, deadline) {
  return new Promise((resolvePromise, reject) => {
    const attempt = () => {
      const socket = createConnection({ host: "127.0.0.1", port });
      socket.once("connect", () => {
        socket.destroy();
        resolvePromise();
      });
      socket.once("error", (error) => {
        socket.destroy();
        if (Date.now() > deadline) {
          reject(new Error(`nothing accepts on 127.0.0.1:${port}: ${error.message}`));
        } else {
          setTimeout(attempt, 50);
        }
      });
    };
    attempt();
  });
}

const banner = /^Address: {7}http:\/\/127\.0\.0\.1:(\d+)\/ $/m;

// Starts dorvale on 127.0.0.1 and resolves once the port that its banner names accepts
// connections (the banner is printed before the server binds). The caller must call stop(); a
// process exit kills the server too, and so does a SIGKILL of this process (through
// end_with_parent), so a failed or killed run leaves nothing behind.
export async function startServer(directory, { timeoutMs = 10_000 } = {}) {
  // A port below the ephemeral range: the one that -p:0 has the server's probe pick may be taken
  // by an outgoing connection of a test running beside this one before the server binds it.
  // Where the port chosen here is taken, the server moves on, and the banner says where to.
  const firstPort = 10000 + Math.floor(Math.random() * 22000);
  const server = [dorvaleBinary(), "-a:127.0.0.1", `-p:${firstPort}`, directory];
  const tie = endWithParentBinary();
  const command = tie ? [tie, String(process.pid), ...server] : server;
  const child = spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
  const killOnExit = () => {
    if (child.exitCode === null && child.signalCode === null) {
      process.kill(child.pid, "SIGKILL");
    }
  };
  // An interrupted run (Ctrl+C, a runner's time-out) does not run exit handlers by itself.
  const killOnSignal = (signal) => {
    killOnExit();
    process.exit(128 + constants.signals[signal]);
  };
  process.on("exit", killOnExit);
  process.on("SIGINT", killOnSignal);
  process.on("SIGTERM", killOnSignal);
  let stdout = "";
  let stderr = "";
  child.stdout.setEncoding("utf8").on("data", (text) => (stdout += text));
  child.stderr.setEncoding("utf8").on("data", (text) => (stderr += text));
  const exited = new Promise((resolvePromise) => child.once("exit", resolvePromise));

  const stop = async () => {
    process.off("exit", killOnExit);
    process.off("SIGINT", killOnSignal);
    process.off("SIGTERM", killOnSignal);
    if (child.exitCode !== null || child.signalCode !== null) {
      return;
    }
    // Ctrl+C is its orderly way out; a server that ignores it is killed.
    process.kill(child.pid, "SIGINT");
    const timer = setTimeout(() => killOnExit(), 3_000);
    await exited;
    clearTimeout(timer);
  };
  const output = () => `dorvale stdout:\n${stdout}\ndorvale stderr:\n${stderr}`;

  try {
    const deadline = Date.now() + timeoutMs;
    const port = await new Promise((resolvePromise, reject) => {
      const timer = setTimeout(() => reject(new Error("no banner in time")), timeoutMs);
      const look = () => {
        const match = banner.exec(stdout);
        if (match) {
          clearTimeout(timer);
          resolvePromise(Number(match[1]));
        }
      };
      child.stdout.on("data", look);
      child.once("exit", (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`dorvale ended before serving (status ${code}, signal ${signal})`));
      });
      child.once("error", reject);
    });
    await waitForPort(port, deadline);
    return { pid: child.pid, port, origin: `http://127.0.0.1:${port}`, stop, output };
  } catch (error) {
    await stop();
    throw new Error(`${error.message}\n${output()}`);
  }
}
