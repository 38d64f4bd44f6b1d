// Pause, Resume and Remove on a link's card. A second link to the same event, left running, shows
// when a photo copied meanwhile would have been taken up: once its photo is on the service and the
// queue is empty, the paused or removed link has had every chance to send one.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";
import * as page from "../lib/page.js";
import { copyInto, makePhotos, tempDir } from "../lib/photos.js";
import { mediaOf } from "../lib/service.js";

const EVENT = "Pause Test";

describe("pausing and removing a link", () => {
  let service, driver, session, home, paused, marker, sources;
  let next = 0;
  const nextPhotos = (n) => sources.slice(next, (next += n));

  async function watching() {
    return (await app.call(session, "active_watches")).ok ?? [];
  }
  async function onService(names) {
    const held = (await mediaOf(service, EVENT)).map((m) => m.client_file_id);
    return names.filter((n) => held.includes(n));
  }
  // Copies photos into both folders and waits until the marker's photo is on the service and no
  // card counts queued photos.
  async function copyBesideMarker(photos) {
    const [markerPhoto] = nextPhotos(1);
    copyInto(paused, photos);
    copyInto(marker, [markerPhoto]);
    const name = path.basename(markerPhoto);
    await page.waitUntil(async () => (await onService([name])).length === 1, `the marker ${name} on the service`, 120000);
    await page.waitUntil(async () => !/\bqueued\b/.test(await page.pageText(session)), "an empty queue");
  }

  before(async () => {
    ({ service, driver, home, session } = await page.openSignedIn("pause"));
    paused = tempDir("pause-a");
    marker = tempDir("pause-b");
    sources = makePhotos(tempDir("pause-sources"), 10);
    await page.linkFolder(session, paused, EVENT, { create: true });
    await page.linkFolder(session, marker, EVENT);
    await page.waitForText(session, "● 2 watching");
  }, { timeout: page.SETUP_MS });
  after(() => page.closeAll({ session, driver, service }));

  it("shows both links to the event on their cards", async () => {
    for (const folder of [paused, marker]) {
      assert.match(await page.cardText(session, folder), /2 folders → this event/);
    }
  });

  it("stops uploads while paused and sends what arrived meanwhile on Resume", async () => {
    const link = page.storedLink(home, paused);
    await page.click(session, "Pause", { card: paused });
    await page.waitForLogRow(session, (r) => r.name === path.basename(paused) && r.status === "paused", "paused");
    await page.waitUntil(() => page.buttons(session, "Resume", paused).then((b) => b.length === 1), "Resume on the card");
    assert.equal(await page.buttonEnabled(session, "Sync now", paused), false);
    await page.waitUntil(async () => Math.abs((await page.cardOpacity(session, paused)) - 0.62) < 0.01, "the card dimmed");
    assert.equal(page.storedLink(home, paused).active, false);
    await page.waitUntil(async () => !(await watching()).includes(link.id), "the paused link's watch to stop");
    await page.waitForText(session, "● 1 watching");

    const photos = nextPhotos(3);
    await copyBesideMarker(photos);
    const names = photos.map((p) => path.basename(p));
    assert.deepEqual(await onService(names), []);
    assert.doesNotMatch(await page.cardText(session, paused), /[1-9]\d* uploaded/);

    await page.click(session, "Resume", { card: paused });
    await page.waitForLogRow(session, (r) => r.name === path.basename(paused) && r.status === "3 file(s) to send", "the scan on Resume");
    await page.waitUntil(async () => (await onService(names)).length === 3, "the paused photos on the service", 120000);
    assert.equal(page.storedLink(home, paused).active, true);
    await page.waitUntil(async () => (await watching()).includes(link.id), "the watch to run again");
  });

  it("Remove stops the watch and forgets the link and its ledger", async () => {
    const link = page.storedLink(home, paused);
    await page.waitUntil(() => fs.existsSync(page.ledgerFile(home, link.id)), "the link's ledger");
    await page.click(session, "Remove", { card: paused });
    await page.waitUntil(async () => (await page.cardText(session, paused)) === null, "the card to go");
    assert.equal(page.storedLink(home, paused), undefined);
    assert.ok(!fs.existsSync(page.ledgerFile(home, link.id)), "the ledger file is gone");
    await page.waitUntil(async () => !(await watching()).includes(link.id), "the watch to stop");
    await page.waitForText(session, "● 1 watching");

    const photos = nextPhotos(2);
    await copyBesideMarker(photos);
    assert.deepEqual(await onService(photos.map((p) => path.basename(p))), []);
    for (const p of photos) assert.ok(fs.existsSync(path.join(paused, path.basename(p))));
    assert.match(await page.cardText(session, marker), /→ Pause Test/);
    assert.doesNotMatch(await page.cardText(session, marker), /folders → this event/);
  });

  it("pausing with photos queued holds them, lets the one in work finish, and Resume sends the rest", async () => {
    // Photos large enough that the queue is still long when Pause is pressed.
    const busy = tempDir("pause-c");
    const names = makePhotos(busy, 8, { first: 50, size: "4000x2667" }).map((p) => path.basename(p));
    await page.linkFolder(session, busy, "Pause Queue", { create: true });
    await page.waitForLogRow(session, (r) => names.includes(r.name) && r.status === "compressing…", "the first photo in work");
    await page.click(session, "Pause", { card: busy });
    const row = await page.waitForLogRow(session, (r) => r.name === path.basename(busy) && r.status.startsWith("paused"), "paused");
    await page.waitUntil(async () => !/\bqueued\b/.test(await page.pageText(session)), "an empty queue");
    await page.waitUntil(async () => {
      const rows = await page.logRows(session);
      return !rows.some((r, i) => r.status === "compressing…" && !rows.slice(0, i).some((d) => d.name === r.name && d.status !== "compressing…"));
    }, "the photo in work to finish");
    const sent = (await mediaOf(service, "Pause Queue")).length;
    const held = names.length - sent;
    assert.equal(row.status, held > 0 ? `paused — ${held} file(s) held` : "paused");
    // The ledger knows only the photos that were sent.
    const link = page.storedLink(home, busy);
    await page.waitUntil(() => Object.keys(page.storedLedger(home, link.id)).length === sent, "the ledger of the sent photos");

    await page.click(session, "Resume", { card: busy });
    if (held > 0) await page.waitForLogRow(session, (r) => r.name === path.basename(busy) && r.status === `${held} file(s) to send`, "the scan on Resume");
    await page.waitUntil(async () => (await mediaOf(service, "Pause Queue")).length === names.length, "every photo on the service", 180000);
  });
});
