// A service that refuses uploads with a hold code: the link's queue is held, nothing is lost, and
// "Sync now" sends everything once the service takes uploads again.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";
import * as page from "../lib/page.js";
import { missing } from "../lib/pieces.js";
import { copyInto, filesBelow, makePhotos, tempDir } from "../lib/photos.js";
import { mediaOf, requestsOf, startService } from "../lib/service.js";

const EVENT = "Full Storage";
const STORAGE_FULL = {
  step: "sign",
  status: 402,
  code: "storage_full",
  message: "Storage is full. Upgrade to upload more.",
};

describe("a held queue", () => {
  let gap, service, driver, session, home, shoot, names, link;
  before(async () => {
    service = await startService();
    driver = await app.startDriver();
    home = app.makeHome("hold");
    session = await page.openSignedOut(driver, home);
    gap = await missing(session, ["settings", "folders", "links", "scan", "watch", "compress"]);
    if (gap) return;
    await page.signInByPhone(session, service);
    shoot = tempDir("hold-shoot");
    names = copyInto(shoot, makePhotos(tempDir("hold-sources"), 5)).map((f) => path.basename(f));
  }, { timeout: page.SETUP_MS });
  after(async () => {
    await app.quit(session);
    await driver?.stop();
    await service?.stop();
  });

  it("holds the link's queue when the service answers storage_full, and loses nothing", async (t) => {
    if (gap) return t.skip(gap);
    await service.fault(STORAGE_FULL);
    // Linking scans the folder and queues its five photos together.
    await page.linkFolder(session, shoot, EVENT, { create: true });
    await page.setTick(session, "file originals into Snapvale-success", true);
    link = page.storedLink(home, shoot);
    const held = await page.waitForLogRow(session, (r) => / file\(s\) held — /.test(r.status), "the held queue", 120000);
    assert.equal(held.name, path.basename(shoot));
    assert.equal(held.status, "4 file(s) held — storage_full: Storage is full. Upgrade to upload more.");
    const failed = (await page.logRows(session)).filter((r) => r.status.startsWith("error · "));
    assert.equal(failed.length, 1, JSON.stringify(failed));
    assert.match(failed[0].status, /^error · storage_full: /);
    await page.waitUntil(async () => /\b1 failed\b/.test(await page.cardText(session, shoot)), "1 failed on the card");
    assert.doesNotMatch(await page.cardText(session, shoot), /\bqueued\b/);

    // Nothing reached the service and nothing left the folder; only the tried photo is in the ledger.
    assert.deepEqual(await mediaOf(service, EVENT), []);
    assert.equal((await requestsOf(service, "put")).length, 0);
    assert.deepEqual(filesBelow(shoot).filter((f) => !f.startsWith("Snapvale-compressed/")), [...names].sort());
    const ledger = await page.waitUntil(() => {
      const l = page.storedLedger(home, link.id);
      return Object.keys(l).length > 0 && l;
    }, "the held photo in the ledger");
    assert.deepEqual(Object.values(ledger).map((e) => e.status), ["error"]);
    assert.ok(names.includes(Object.keys(ledger)[0]));
    await page.screenshot(session, "held-queue");
  });

  it("sends the rest with Sync now once the fault is cleared", async (t) => {
    if (gap) return t.skip(gap);
    await service.clearFaults();
    await page.click(session, "Sync now", { card: shoot });
    await page.waitForLogRow(session, (r) => r.status === "5 file(s) to send", "the scan of Sync now");
    await page.waitUntil(async () => (await mediaOf(service, EVENT)).length === 5, "5 photos on the service", 120000);
    assert.deepEqual((await mediaOf(service, EVENT)).map((m) => m.client_file_id).sort(), [...names].sort());
    await page.waitUntil(
      () => filesBelow(shoot).filter((f) => f.startsWith("Snapvale-success/")).length === 5,
      "the originals filed",
    );
    await page.waitUntil(() => {
      const l = page.storedLedger(home, link.id);
      return names.every((n) => l[n]?.status === "uploaded");
    }, "5 uploaded in the ledger");
  });
});
