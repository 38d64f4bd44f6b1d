// The local stand-in for the web service, one per suite file, on the port that the page of the
// demo and test builds has built in (127.0.0.1:47801; tests/e2e/run.sh keeps two runs from
// sharing it). Its control API sets up faults and favourites and shows what it received.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { buildDir } from "./app.js";

export const SERVICE_PORT = Number(process.env.SNAPVALE_E2E_SERVICE_PORT ?? 47801);
export const SERVICE_URL = `http://127.0.0.1:${SERVICE_PORT}`;
export const standInPath = path.join(buildDir, "bin/snapvale-stand-in");

// The built-in accounts of the stand-in.
export const PHONE_DIGITS = "9876543210";
export const PHONE = `+91${PHONE_DIGITS}`;
export const PHONE_NAME = "Demo Photographer";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One connection per request: a kept-alive connection that the stand-in closes as it idles out
// would fail the next request at random.
function send(method, route, body, { raw = false } = {}) {
  const payload = body === undefined ? "" : typeof body === "string" ? body : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(
      `${SERVICE_URL}${route}`,
      { method, agent: false, headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload) } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const data = Buffer.concat(chunks);
          if (res.statusCode < 200 || res.statusCode > 299) {
            reject(new Error(`${method} ${route}: ${res.statusCode} ${data.toString()}`));
          } else if (raw) {
            resolve(data);
          } else {
            resolve(data.length === 0 ? null : JSON.parse(data.toString()));
          }
        });
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    req.end(payload);
  });
}

export async function startService(args = []) {
  if (!fs.existsSync(standInPath)) throw new Error(`${standInPath} is missing`);
  const proc = spawn(standInPath, ["--port", String(SERVICE_PORT), ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const deadline = Date.now() + 30000;
  while (!output.includes("listening on")) {
    if (proc.exitCode !== null) {
      throw new Error(`the stand-in service did not start (is port ${SERVICE_PORT} taken?): ${output}`);
    }
    if (Date.now() > deadline) throw new Error(`the stand-in service did not listen: ${output}`);
    await sleep(50);
  }
  // A request that cannot reach the service says how the stand-in ended, if it did.
  const request = (method, route, body, options) =>
    send(method, route, body, options).catch((e) => {
      const state = proc.exitCode !== null || proc.signalCode ? `it ended (${proc.exitCode ?? proc.signalCode})` : "it runs";
      throw new Error(`${e.message}; the stand-in: ${state}; its output:\n${output.slice(-4000)}`);
    });
  return {
    url: SERVICE_URL,
    output: () => output,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill("SIGTERM");
        await new Promise((r) => proc.once("exit", r));
      }
    },
    reset: () => request("POST", "/_control/reset"),
    codes: () => request("GET", "/_control/codes"),
    state: () => request("GET", "/_control/state"),
    events: () => request("GET", "/_control/events"),
    requests: () => request("GET", "/_control/requests"),
    fault: (fault) => request("POST", "/_control/faults", fault),
    clearFaults: () => request("DELETE", "/_control/faults"),
    setFavorites: (eventId, items) => request("PUT", "/_control/favorites", { event_id: eventId, items }),
    addAccount: (account) => request("POST", "/_control/accounts", account),
    setMe: (gates) => request("PUT", "/_control/me", gates),
    media: (mediaId) => request("GET", `/_control/media/${mediaId}`, undefined, { raw: true }),
  };
}

/** The photos the service holds for the event with that title (none when there is no such event). */
export async function mediaOf(service, title) {
  const event = (await service.events()).find((e) => e.title === title);
  return event ? event.media : [];
}

/** The requests of one step (sign, put, complete ...) received so far. */
export async function requestsOf(service, step) {
  return (await service.requests()).filter((r) => r.step === step);
}
