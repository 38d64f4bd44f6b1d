// The automatic road, timed: the real application (automation build, under the e2e session of
// tests/e2e/run.sh) signed in to the stand-in service with one watched folder; the photos are
// copied into the folder one after another and the stand-in is polled until it holds them all.
//   node road.mjs <photos-dir> <result.json>
// Writes per photo when its copy was complete and when the service held it.
import fs from "node:fs";
import path from "node:path";
import * as app from "../../tests/e2e/lib/app.js";
import { waitUntil } from "../../tests/e2e/lib/page.js";
import { tempDir } from "../../tests/e2e/lib/photos.js";
import { PHONE, startService } from "../../tests/e2e/lib/service.js";

const [photosDir, resultFile] = process.argv.slice(2);
const photos = fs
  .readdirSync(photosDir)
  .filter((n) => /\.jpg$/i.test(n))
  .sort()
  .map((n) => path.join(photosDir, n));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function ok(session, cmd, args) {
  const answer = await app.call(session, cmd, args);
  if ("err" in answer) throw new Error(`${cmd}: ${answer.err}`);
  return answer.ok;
}

const service = await startService();
const driver = await app.startDriver();
let session;
try {
  const home = app.makeHome("road");
  session = await app.openApp(driver, home);
  const base = service.url;

  // Signed in and linked through the commands the page itself uses; the page then starts again
  // with the token and the link, as after a restart, and its engine runs the road.
  await ok(session, "otp_request", { base, identifier: PHONE });
  const code = (await service.codes())[PHONE];
  const { token } = await ok(session, "otp_verify", { base, identifier: PHONE, code });
  await ok(session, "shell:token_set", { token });
  await session.executeScript(
    "localStorage.setItem('snapvale.settings', JSON.stringify({userName: 'Road Benchmark'}))",
  );
  const event = await ok(session, "create_event", {
    base, token, title: "Road", date: null, venue: null, eventType: null, customType: null, accessMode: null,
  });
  const folder = tempDir("road-shoot");
  const link = await ok(session, "add_link", { path: folder, eventId: event.id, eventTitle: "Road", quality: "standard" });
  await session.navigate().refresh();
  await waitUntil(async () => (await ok(session, "active_watches", {})).includes(link.id), "the folder's watch", 60000);

  const arrived = new Map();
  const held = new Map();
  const start = Date.now();
  let failure = null;
  const poll = (async () => {
    while (held.size < photos.length) {
      const events = await service.events();
      const now = Date.now();
      for (const m of events.find((e) => e.id === event.id)?.media ?? []) {
        if (!held.has(m.client_file_id)) held.set(m.client_file_id, now);
      }
      if (now - start > 30 * 60000) throw new Error(`the service holds ${held.size} of ${photos.length} after 30 minutes`);
      await sleep(100);
    }
  })().catch((e) => (failure = e));
  for (const photo of photos) {
    const name = path.basename(photo);
    await fs.promises.copyFile(photo, path.join(folder, name));
    arrived.set(name, Date.now());
  }
  await poll;
  if (failure) throw failure;
  const end = Math.max(...held.values());
  const per = photos.map((p) => {
    const name = path.basename(p);
    return { name, bytes: fs.statSync(p).size, arrived_ms: arrived.get(name) - start, held_ms: held.get(name) - start };
  });
  fs.writeFileSync(resultFile, JSON.stringify({ total_ms: end - start, photos: per }, null, 1));
} finally {
  await app.quit(session);
  await driver.stop();
  await service.stop();
}
