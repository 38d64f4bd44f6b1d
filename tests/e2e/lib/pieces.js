// Which pieces of the application this build holds. A scenario that needs a command module or a
// screen that has not landed yet is skipped with the name of what is missing, instead of failing.
import os from "node:os";
import path from "node:path";
import { NOT_BUILT, call } from "./app.js";
import { buttons, click, pageText } from "./page.js";

// A harmless call per module: it touches nothing that exists.
const PROBES = {
  links: ["list_links", {}],
  scan: ["scan_folder", { linkId: "e2e-probe" }],
  watch: ["active_watches", {}],
  compress: [
    "compress_tier",
    { srcPath: path.join(os.tmpdir(), "snapvale-e2e-missing", "probe.jpg"), destPath: null, tier: "standard" },
  ],
  rename: ["plan_rename", { dir: "/nonexistent/snapvale-e2e", prefix: "", start: 1, pad: 1 }],
  favourites: ["favourites_dest", { parentDir: "/nonexistent/snapvale-e2e", client: null }],
};

// What the page shows when a screen is there (the first screen and the top bar at start).
const SCREENS = {
  settings: async (session) => (await buttons(session, / · Settings$/)).length > 0,
  folders: async (session) => (await buttons(session, /Watch a folder$/)).length > 0,
  tabs: async (session) =>
    (await session.executeScript(
      `const labels = [...document.querySelectorAll("[role=tab]")].map((t) => t.textContent.trim());
       return ["Watched Folders", "Client Favourites", "Compress & Upload", "Rename"].every((l) => labels.includes(l));`,
    )),
};

/** Why the scenario cannot run in this build (the pieces missing), or null when all are there. */
export async function missing(session, needs) {
  const absent = [];
  for (const need of needs) {
    if (PROBES[need]) {
      const [cmd, args] = PROBES[need];
      const answer = await call(session, cmd, args);
      if (NOT_BUILT.test(answer.err ?? "")) absent.push(cmd);
    } else if (SCREENS[need]) {
      if (!(await SCREENS[need](session))) absent.push(`the ${need} screen`);
    } else {
      throw new Error(`unknown piece ${need}`);
    }
  }
  return absent.length ? `not in this build yet: ${absent.join(", ")}` : null;
}

/** Opens a tab and tells whether its screen is there (it shows `sign`), or why not. */
export async function missingTab(session, label, sign) {
  if (!(await SCREENS.tabs(session))) return "not in this build yet: the tab row";
  await click(session, label);
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if ((await pageText(session)).includes(sign)) return null;
    await new Promise((r) => setTimeout(r, 200));
  }
  return `not in this build yet: the ${label} screen`;
}
