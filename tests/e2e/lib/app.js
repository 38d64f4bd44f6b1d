// Drives the real application through WebKitWebDriver: one driver process per suite file, one
// application per session, each run with folders of its own.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Builder } from "selenium-webdriver";

const here = path.dirname(fileURLToPath(import.meta.url));
export const e2eDir = path.dirname(here);
export const buildDir = process.env.SNAPVALE_E2E_BUILD ?? path.join(e2eDir, "../../build");
export const artifactsDir = process.env.SNAPVALE_E2E_ARTIFACTS ?? path.join(buildDir, "e2e-artifacts");
export const PAGE_URL = "app://localhost/index.html";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, deadline) {
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => {
        socket.end();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
    if (open) return;
    await sleep(100);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

export async function startDriver() {
  const port = await freePort();
  const proc = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  await waitForPort(port, Date.now() + 30000);
  return {
    url: `http://127.0.0.1:${port}`,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill("SIGTERM");
        await new Promise((r) => proc.once("exit", r));
      }
    },
    stderr: () => stderr,
  };
}

// Fresh folders for one application: configuration, web data and cache, plus a stand-in system
// browser registered as the handler of web, mail and telephone addresses and of folders.
export function makeHome(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `snapvale-e2e-${name}-`));
  const home = {
    root,
    config: path.join(root, "config"),
    data: path.join(root, "data"),
    cache: path.join(root, "cache"),
  };
  for (const dir of [home.config, home.data, home.cache]) fs.mkdirSync(dir, { recursive: true });
  const apps = path.join(home.data, "applications");
  fs.mkdirSync(apps);
  const handled = [
    "x-scheme-handler/http",
    "x-scheme-handler/https",
    "x-scheme-handler/mailto",
    "x-scheme-handler/tel",
    "inode/directory",
  ];
  fs.writeFileSync(
    path.join(apps, "snapvale-e2e-browser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Stand-in browser",
      `Exec=${path.join(e2eDir, "fake-browser.sh")} %u`,
      `MimeType=${handled.join(";")};`,
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  fs.writeFileSync(
    path.join(home.config, "mimeapps.list"),
    ["[Default Applications]", ...handled.map((m) => `${m}=snapvale-e2e-browser.desktop`), ""].join("\n"),
  );
  return home;
}

// What the stand-in browser was asked to open, so far.
export function opened(home) {
  const file = path.join(home.data, "opened.txt");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

export async function waitForOpened(home, uri, ms = 15000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (opened(home).includes(uri)) return;
    await sleep(100);
  }
  throw new Error(`${uri} was not opened; opened: ${JSON.stringify(opened(home))}`);
}

// Starts the application in a new session and waits for its page. `bus` replaces the session
// bus address (an unreachable one leaves the application without a secret store).
export async function openApp(driver, home, { bus } = {}) {
  const args = [home.config, home.data, home.cache];
  if (bus) args.push(bus);
  const session = await new Builder()
    .usingServer(driver.url)
    .withCapabilities({
      browserName: "Snapvale",
      "webkitgtk:browserOptions": { binary: path.join(e2eDir, "launch.sh"), args },
    })
    .build();
  await session.manage().setTimeouts({ script: 60000 });
  await session.wait(
    async () =>
      (await session.executeScript("return location.href + ' ' + document.readyState")) ===
      `${PAGE_URL} complete`,
    30000,
    "the page did not load",
  );
  return session;
}

// One call over the bridge from inside the page: {ok: value} or {err: text}.
export function call(session, cmd, args = {}) {
  return session.executeAsyncScript(
    function (cmd, args, done) {
      window.webkit.messageHandlers.snapvale.postMessage({ cmd, args }).then(
        (value) => done({ ok: value === undefined ? null : value }),
        (e) => done({ err: e instanceof Error ? e.message : String(e) }),
      );
    },
    cmd,
    args,
  );
}

export function windowsOnDisplay() {
  return execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
}

// Every file below the folder whose bytes hold the text.
export function filesHolding(dir, text) {
  const needle = Buffer.from(text);
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    let bytes;
    try {
      bytes = fs.readFileSync(file);
    } catch (e) {
      // The web process may still remove its journal files while we read.
      if (e.code === "ENOENT") continue;
      throw e;
    }
    if (bytes.includes(needle)) found.push(file);
  }
  return found;
}

export async function quit(session) {
  if (session) await session.quit().catch(() => {});
}

export { sleep };
