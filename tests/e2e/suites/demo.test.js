// The demo run (scripts/run-demo.sh with the release build and the stand-in): however it ends,
// nothing it started is left running and the stand-in's port is free again.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { describe, it } from "node:test";
import * as app from "../lib/app.js";
import { SERVICE_PORT } from "../lib/service.js";

const script = path.join(app.e2eDir, "../../scripts/run-demo.sh");

// The live processes of a process group, from /proc: [{pid, name}].
function group(pgid) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue; // ended meanwhile
    }
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(pgrp) === pgid && state !== "Z") found.push({ pid: Number(entry), name });
  }
  return found;
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1", () => {
      socket.end();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
}

// Starts the demo in a process group of its own, with folders of its own, and waits until the
// stand-in listens and the window is up.
async function startDemo() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "snapvale-e2e-demo-"));
  const tmp = path.join(root, "tmp");
  fs.mkdirSync(tmp);
  const env = {
    ...process.env,
    HOME: root,
    TMPDIR: tmp,
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_CACHE_HOME: path.join(root, "cache"),
  };
  const proc = spawn(script, [app.buildDir, String(SERVICE_PORT)], {
    detached: true,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const ended = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
  const demo = { proc, pgid: proc.pid, tmp, ended, output: () => output };
  const deadline = Date.now() + 60000;
  for (;;) {
    const running = group(demo.pgid);
    const appUp = running.some((p) => p.name === "snapvale") && /"Snapvale": \(/.test(app.windowsOnDisplay());
    if (appUp && output.includes("[stand-in] snapvale-stand-in listening on")) break;
    if (proc.exitCode !== null || Date.now() > deadline) {
      stop(demo);
      throw new Error(`the demo did not come up: ${JSON.stringify(running)}\n${output}`);
    }
    await app.sleep(200);
  }
  return demo;
}

// Whatever a failed case left behind.
function stop(demo) {
  for (const { pid } of group(demo.pgid)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
}

async function leftBehind(demo) {
  const deadline = Date.now() + 20000;
  let running = group(demo.pgid);
  while (running.length > 0 && Date.now() < deadline) {
    await app.sleep(200);
    running = group(demo.pgid);
  }
  return running;
}

describe("the demo run", () => {
  const cases = [
    { name: "SIGTERM to the demo", end: (d) => process.kill(d.pgid, "SIGTERM") },
    { name: "SIGINT to the demo", end: (d) => process.kill(d.pgid, "SIGINT") },
    // Ctrl-C in the terminal reaches every process of the foreground group at once.
    { name: "Ctrl-C in its terminal", end: (d) => process.kill(-d.pgid, "SIGINT") },
    // As when the window is closed: the application ends first.
    {
      name: "the application ending",
      end: (d) => process.kill(group(d.pgid).find((p) => p.name === "snapvale").pid, "SIGTERM"),
    },
  ];
  for (const c of cases) {
    it(`stops everything it started on ${c.name}`, async () => {
      const demo = await startDemo();
      try {
        c.end(demo);
        await demo.ended;
        assert.deepEqual(await leftBehind(demo), [], demo.output());
        assert.equal(await portOpen(SERVICE_PORT), false, "the stand-in's port is free");
        assert.deepEqual(fs.readdirSync(demo.tmp), [], "the stand-in's log is removed");
      } finally {
        stop(demo);
      }
    });
  }
});
