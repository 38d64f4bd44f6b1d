// The local stand-in for the web service, one per suite file, on the port that the page of the
// demo and test builds has built in (127.0.0.1:47801; tests/e2e/run.sh keeps two runs from
// sharing it). Its control API sets up faults and favourites and shows what it received.
import { spawn } from "node:child_process";
import fs from "node:fs";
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

async function request(method, route, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.body = typeof body === "string" ? body : JSON.stringify(body);
    init.headers["Content-Type"] = "application/json";
  } else if (method === "POST" || method === "PUT") {
    init.body = "";
  }
  const res = await fetch(`${SERVICE_URL}${route}`, init);
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
  return text === "" ? null : JSON.parse(text);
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
    media: (mediaId) => fetch(`${SERVICE_URL}/_control/media/${mediaId}`).then((r) => r.arrayBuffer()),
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
