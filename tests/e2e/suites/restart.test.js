// Quitting and starting again: the links and ledgers on disk carry the work over, so the scan at
// start sends only what changed or failed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";
import * as page from "../lib/page.js";
import { copyInto, makePhotos, sha256, tempDir } from "../lib/photos.js";
import { PHONE_NAME, mediaOf, requestsOf } from "../lib/service.js";

const EVENT = "Restart Test";

describe("starting again", () => {
  let service, driver, session, home, shoot, sources, link;
  const restart = async () => {
    await app.quit(session);
    session = await app.openApp(driver, home);
    await page.waitUntil(() => page.cardText(session, shoot), "the link's card after the start");
  };
  before(async () => {
    ({ service, driver, home, session } = await page.openSignedIn("restart"));
    shoot = tempDir("restart-shoot");
    sources = makePhotos(tempDir("restart-sources"), 7);
    // Five photos wait in the folder before it is linked; the scan after linking sends them.
    copyInto(shoot, sources.slice(0, 5));
    await page.linkFolder(session, shoot, EVENT, { create: true });
    await page.waitUntil(async () => (await mediaOf(service, EVENT)).length === 5, "5 photos on the service", 120000);
    link = page.storedLink(home, shoot);
    await page.waitUntil(() => Object.keys(page.storedLedger(home, link.id)).length === 5, "5 ledger entries");
  }, { timeout: page.SETUP_MS });
  after(() => page.closeAll({ session, driver, service }));

  it("keeps the link and the sign-in, and the scan at start queues nothing", async () => {
    const signed = (await requestsOf(service, "sign")).length;
    const storedBefore = page.storedLinks(home);
    await restart();
    await page.waitForLogRow(session, (r) => r.name === path.basename(shoot) && r.status === "up to date", "up to date");
    assert.equal(await page.accountButtonText(session), `● ${PHONE_NAME} · Settings`);
    assert.match(await page.cardText(session, shoot), new RegExp(`→ ${EVENT}.*Standard.*5 all-time`));
    await page.waitForText(session, "● 1 watching");
    assert.equal((await requestsOf(service, "sign")).length, signed, "nothing was sent again");
    const storedAfter = page.storedLinks(home);
    assert.deepEqual(
      storedAfter.map(({ last_sync_ms, ...rest }) => rest),
      storedBefore.map(({ last_sync_ms, ...rest }) => rest),
    );
    assert.ok(!(await page.logRows(session)).some((r) => r.status.includes("to send")));
  });

  it("uploads a photo again once it has changed", async () => {
    const target = path.join(shoot, "IMG_0002.JPG");
    fs.copyFileSync(sources[5], target);
    await page.waitUntil(async () => (await mediaOf(service, EVENT)).length === 6, "the changed photo on the service", 120000);
    const media = await mediaOf(service, EVENT);
    assert.equal(media.filter((m) => m.client_file_id === "IMG_0002.JPG").length, 2);
    assert.equal(new Set(media.map((m) => m.sha256)).size, 6);
    await page.waitUntil(() => {
      const entry = page.storedLedger(home, link.id)["IMG_0002.JPG"];
      return entry && entry.size === fs.statSync(target).size && entry.status === "uploaded";
    }, "the ledger to hold the new size");
  });

  it("retries at the next start a photo whose upload failed", async () => {
    await service.fault({ step: "put", status: 500, times: 1 });
    copyInto(shoot, [sources[6]]);
    const row = await page.waitForLogRow(
      session,
      (r) => r.name === "IMG_0007.JPG" && r.status.startsWith("error"),
      "the failed upload",
      120000,
    );
    assert.equal(row.status, "error · PUT failed (500 Internal Server Error)");
    await page.waitUntil(() => page.storedLedger(home, link.id)["IMG_0007.JPG"]?.status === "error", "error in the ledger");
    assert.equal((await mediaOf(service, EVENT)).length, 6);
    // Nothing is filed while file originals are off: the photo stays where it was.
    assert.ok(fs.existsSync(path.join(shoot, "IMG_0007.JPG")));

    await restart();
    await page.waitForLogRow(session, (r) => r.status === "1 file(s) to send", "the retry at start");
    await page.waitUntil(async () => (await mediaOf(service, EVENT)).length === 7, "the retried photo on the service", 120000);
    const retried = (await mediaOf(service, EVENT)).find((m) => m.client_file_id === "IMG_0007.JPG");
    assert.equal(retried.bytes_sha256, sha256(path.join(shoot, "Snapvale-compressed", "IMG_0007.jpg")));
    await page.waitUntil(() => page.storedLedger(home, link.id)["IMG_0007.JPG"]?.status === "uploaded", "uploaded in the ledger");
  });
});
