// A service that refuses uploads with a hold code: the link's queue is held, nothing is lost, and
// "Sync now" sends everything once the service takes uploads again. Signed out, the queue waits.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as page from "../lib/page.js";
import { copyInto, filesBelow, makePhotos, tempDir } from "../lib/photos.js";
import { PHONE_NAME, mediaOf, requestsOf } from "../lib/service.js";

// Each refusal of the sign step, with the note that the page holds the queue with.
const CASES = [
  {
    name: "storage_full",
    event: "Full Storage",
    fault: { step: "sign", status: 402, code: "storage_full", message: "Storage is full. Upgrade to upload more." },
    note: "storage_full: Storage is full. Upgrade to upload more.",
  },
  {
    name: "an expired sign-in",
    event: "Expired Session",
    fault: { step: "sign", status: 401, code: "unauthorized", message: "session expired" },
    note: "unauthorized: session expired — sign in again in Settings",
  },
];

describe("a held queue", () => {
  let service, driver, session, home;
  before(async () => {
    ({ service, driver, home, session } = await page.openSignedIn("hold"));
  }, { timeout: page.SETUP_MS });
  after(() => page.closeAll({ session, driver, service }));

  for (const [i, c] of CASES.entries()) {
    let shoot, names, link;

    it(`holds the link's queue on ${c.name} and loses nothing`, async () => {
      shoot = tempDir("hold-shoot");
      names = copyInto(shoot, makePhotos(tempDir("hold-sources"), 5, { first: 1 + 10 * i })).map((f) => path.basename(f));
      const puts = (await requestsOf(service, "put")).length;
      await service.fault(c.fault);
      // Linking scans the folder and queues its five photos together.
      await page.linkFolder(session, shoot, c.event, { create: true });
      await page.setTick(session, "file originals into Snapvale-success", true, shoot);
      await page.waitUntil(() => page.storedLink(home, shoot).file_originals === true, "file_originals saved");
      link = page.storedLink(home, shoot);
      const folderName = path.basename(shoot);
      const held = await page.waitForLogRow(
        session,
        (r) => r.name === folderName && / file\(s\) held — /.test(r.status),
        "the held queue",
        120000,
      );
      assert.equal(held.status, `4 file(s) held — ${c.note}`);
      const failed = (await page.logRows(session)).filter((r) => names.includes(r.name) && r.status.startsWith("error · "));
      assert.deepEqual(failed.map((r) => r.status), [`error · ${c.note}`]);
      await page.waitUntil(async () => /\b1 failed\b/.test(await page.cardText(session, shoot)), "1 failed on the card");
      assert.doesNotMatch(await page.cardText(session, shoot), /\bqueued\b/);

      // Nothing reached the service and nothing left the folder; only the tried photo is in the ledger.
      assert.deepEqual(await mediaOf(service, c.event), []);
      assert.equal((await requestsOf(service, "put")).length, puts);
      assert.deepEqual(filesBelow(shoot).filter((f) => !f.startsWith("Snapvale-compressed/")), [...names].sort());
      const ledger = await page.waitUntil(() => {
        const l = page.storedLedger(home, link.id);
        return Object.keys(l).length > 0 && l;
      }, "the held photo in the ledger");
      assert.deepEqual(Object.values(ledger).map((e) => e.status), ["error"]);
      assert.equal(Object.keys(ledger)[0], failed[0].name);
      await page.screenshot(session, `held-queue-${c.fault.code}`);
    });

    it(`sends the rest with Sync now once ${c.name} is over`, async () => {
      await service.clearFaults();
      await page.click(session, "Sync now", { card: shoot });
      await page.waitForLogRow(
        session,
        (r) => r.name === path.basename(shoot) && r.status === "5 file(s) to send",
        "the scan of Sync now",
      );
      await page.waitUntil(async () => (await mediaOf(service, c.event)).length === 5, "5 photos on the service", 120000);
      assert.deepEqual((await mediaOf(service, c.event)).map((m) => m.client_file_id).sort(), [...names].sort());
      await page.waitUntil(
        () => filesBelow(shoot).filter((f) => f.startsWith("Snapvale-success/")).length === 5,
        "the originals filed",
      );
      await page.waitUntil(() => {
        const l = page.storedLedger(home, link.id);
        return names.every((n) => l[n]?.status === "uploaded");
      }, "5 uploaded in the ledger");
    });
  }

  it("keeps a signed-out queue waiting and sends it after signing in again", async () => {
    const shoot = tempDir("hold-signed-out");
    await page.linkFolder(session, shoot, "Signed Out", { create: true });
    await page.click(session, `● ${PHONE_NAME} · Settings`);
    await page.click(session, "Sign out");
    await page.click(session, "✕");
    const names = makePhotos(shoot, 2, { first: 31 }).map((p) => path.basename(p));
    // Signed out, a sync still scans and queues; the runner waits at the first photo.
    await page.click(session, "Sync now", { card: shoot });
    await page.waitForLogRow(session, (r) => r.name === path.basename(shoot) && r.status === "2 file(s) to send", "the scan");
    await page.waitForLogRow(session, (r) => names.includes(r.name) && r.status === "waiting — sign in to upload", "the wait");
    await page.waitUntil(async () => /\b2 queued\b/.test(await page.cardText(session, shoot)), "2 queued on the card");
    assert.deepEqual(await mediaOf(service, "Signed Out"), []);

    await page.signInByPhone(session, service);
    await page.waitUntil(async () => (await mediaOf(service, "Signed Out")).length === 2, "the queue sent after signing in", 120000);
    await page.waitUntil(async () => /\b2 uploaded\b/.test(await page.cardText(session, shoot)), "2 uploaded on the card");
  });
});
