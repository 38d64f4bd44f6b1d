// The tabs that work on chosen photos: Compress & Upload, Client Favourites and Rename.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";
import * as page from "../lib/page.js";
import { filesBelow, makePhotos, sha256, tempDir } from "../lib/photos.js";
import { PHONE, PHONE_NAME, mediaOf, requestsOf } from "../lib/service.js";

const EVENT = "Compress Test";

describe("the photo tabs", () => {
  let service, driver, session, home, picks;
  before(async () => {
    ({ service, driver, home, session } = await page.openSignedIn("tabs"));
    picks = tempDir("picks");
    makePhotos(picks, 2);
    makePhotos(picks, 1, { first: 3, format: "png" });
  }, { timeout: page.SETUP_MS });
  after(() => page.closeAll({ session, driver, service }));

  const chosen = () => ["IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.png"].map((n) => path.join(picks, n));
  // Runs the tab's button on the three chosen photos until every row passes `done`.
  async function runBatch(button, done) {
    await app.call(session, "shell:test_pick", { paths: chosen() });
    await page.click(session, button);
    return page.waitUntil(async () => {
      const rows = await page.fileRows(session);
      return rows.length === 3 && rows.every(done) && rows;
    }, "the batch to end", 120000);
  }

  it("compresses chosen photos into Snapvale-compressed without an event", async () => {
    await page.openTab(session, "Compress & Upload");
    await page.waitForText(session, "No event chosen — files will be compressed locally only.");
    await page.waitForText(session, "Choose photos to compress into Snapvale-compressed/.");
    const rows = await runBatch("Choose photos → compress", (r) => /^\[ok\] → \d+ KB$/.test(r.status));
    assert.deepEqual(rows.map((r) => r.name), ["IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.png"]);
    const compressed = ["IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"].map((n) => path.join(picks, "Snapvale-compressed", n));
    rows.forEach((r, i) => {
      const kb = Math.round(fs.statSync(compressed[i]).size / 1024);
      assert.equal(r.status, `[ok] → ${kb} KB`);
    });
    assert.deepEqual((await requestsOf(service, "session")).length, 0, "no upload session without an event");
    assert.deepEqual(filesBelow(picks).filter((f) => !f.startsWith("Snapvale-compressed/")), [
      "IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.png",
    ]);
  });

  it("uploads the compressed copies into an event made from the tab, then finds them already there", async () => {
    await page.click(session, "Uploads to");
    await page.click(session, /Create a new event$/);
    await page.typeInto(session, "Event name", EVENT);
    await page.click(session, "Create event");
    await page.waitUntil(async () => (await page.pickerText(session, "Uploads to"))?.startsWith(EVENT), "the new event chosen");
    assert.ok(!(await page.pageText(session)).includes("No event chosen"));

    await runBatch("Choose photos → compress & upload", (r) => r.status === "[ok] uploaded");
    const media = await mediaOf(service, EVENT);
    assert.deepEqual(media.map((m) => [m.client_file_id, m.filename, m.folder_path]).sort(), [
      ["IMG_0001.JPG", "IMG_0001.jpg", null],
      ["IMG_0002.JPG", "IMG_0002.jpg", null],
      ["IMG_0003.png", "IMG_0003.jpg", null],
    ]);
    for (const m of media) {
      assert.equal(m.bytes_sha256, sha256(path.join(picks, "Snapvale-compressed", m.filename)));
    }
    const { sessions } = await service.state();
    const bytes = media.reduce((sum, m) => sum + m.bytes, 0);
    assert.deepEqual(sessions.map((s) => [s.total_files, s.total_bytes]), [[3, bytes]]);
    await page.screenshot(session, "tab-compress");

    await runBatch("Choose photos → compress & upload", (r) => r.status === "[dup] already uploaded");
    assert.equal((await mediaOf(service, EVENT)).length, 3);
    assert.equal((await service.state()).sessions.length, 2, "each run opens its own session");
  });

  it("asks before uploading into a free-plan event and opens the plans page of the dashboard", async () => {
    const [event] = (await service.events()).filter((e) => e.title === EVENT);
    assert.ok(event, "the event made by the Compress & Upload test");
    const plans = `${service.url}/plans?event=${encodeURIComponent(event.id)}&from=upload`;
    await service.addAccount({ identifier: PHONE, name: PHONE_NAME, free_plan: true });
    try {
      await page.click(session, `● ${PHONE_NAME} · Settings`);
      await page.click(session, "Refresh");
      await page.waitForText(session, "1 event(s) available");
      await page.click(session, "✕");
      await page.openTab(session, "Compress & Upload");
      await page.choose(session, "Uploads to", EVENT);
      await page.waitForText(session, "Free plan — these photos will carry a Snapvale watermark.");
      await page.click(session, "Remove it with a plan");
      await app.waitForOpened(home, plans);

      const sessions = (await service.state()).sessions.length;
      await app.call(session, "shell:test_pick", { paths: chosen() });
      await page.click(session, "Choose photos → compress & upload");
      await page.waitForText(session, "This gallery is on the free plan");
      await page.click(session, "See plans");
      await page.waitUntil(async () => app.opened(home).filter((u) => u === plans).length === 2, "the plans page again");
      assert.ok(!(await page.pageText(session)).includes("This gallery is on the free plan"));
      assert.equal((await service.state()).sessions.length, sessions, "See plans uploads nothing");

      // "Continue on free" goes on with the run; the event asks no more in this run of the app.
      await page.click(session, "Choose photos → compress & upload");
      await page.click(session, "Continue on free");
      await page.waitUntil(
        async () => (await page.fileRows(session)).filter((r) => r.status === "[dup] already uploaded").length === 3,
        "the run after Continue on free",
        120000,
      );
      await app.call(session, "shell:test_pick", { paths: null });
      await page.click(session, "Choose photos → compress & upload");
      await app.sleep(500);
      assert.ok(!(await page.pageText(session)).includes("This gallery is on the free plan"));
    } finally {
      await service.addAccount({ identifier: PHONE, name: PHONE_NAME, free_plan: false });
    }
  });

  it("copies the clients' favourites from the service into Client Favourites, RAW files with them", async () => {
    const shoot = tempDir("favourites-shoot");
    const jpegs = makePhotos(shoot, 4);
    // One photo was filed after its upload; the RAW files lie in a folder of their own.
    fs.mkdirSync(path.join(shoot, "Snapvale-success"));
    fs.renameSync(jpegs[2], path.join(shoot, "Snapvale-success", "IMG_0003.JPG"));
    fs.mkdirSync(path.join(shoot, "RAW"));
    fs.writeFileSync(path.join(shoot, "RAW", "IMG_0001.CR2"), "raw 1");
    fs.writeFileSync(path.join(shoot, "RAW", "IMG_0003.CR2"), "raw 3");
    // The event comes from the Compress & Upload test; made here when that one did not run.
    if (!(await service.events()).some((e) => e.title === EVENT)) {
      const token = (await app.call(session, "shell:token_get")).ok;
      const made = await app.call(session, "create_event", {
        base: service.url, token, title: EVENT, date: null, venue: null, eventType: null, customType: null, accessMode: null,
      });
      assert.ok(made.ok, JSON.stringify(made));
    }
    const [event] = (await service.events()).filter((e) => e.title === EVENT);
    await service.setFavorites(event.id, [
      { user: { name: "Priya" }, media: [{ filename: "IMG_0001.JPG" }, { filename: "IMG_0003.JPG" }] },
      { user: { name: "Rahul" }, media: [{ filename: "img_0002.jpg" }, { filename: "IMG_0099.JPG" }] },
    ]);

    await page.openTab(session, "Client Favourites");
    await page.waitForText(session, "Get favourites");
    await page.choose(session, "Event", EVENT);
    await page.click(session, "Get favourites");
    await page.waitUntil(async () => (await page.pickerText(session, "Whose picks"))?.includes("Everyone's picks"), "whose picks");
    assert.match(await page.pickerText(session, "Whose picks"), /4 photos/);

    await app.call(session, "shell:test_pick", { paths: [shoot] });
    await page.click(session, /^Choose the shoot folder…/);
    await page.waitForText(session, `creates …/${path.basename(shoot)}/Client Favourites`);
    assert.equal((await page.tickBox(session, "bring the RAW alongside each JPEG")).on, true);
    await page.click(session, "Copy 4 photos");
    await page.waitForText(session, "1 not found in this folder — IMG_0099.JPG");
    const dest = path.join(shoot, "Client Favourites");
    assert.deepEqual(filesBelow(dest), ["IMG_0001.CR2", "IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.CR2", "IMG_0003.JPG"]);
    assert.equal(sha256(path.join(dest, "IMG_0003.JPG")), sha256(path.join(shoot, "Snapvale-success", "IMG_0003.JPG")));
    assert.match(await page.pageText(session), /\b5\s+copied\b/);
    await page.screenshot(session, "tab-favorites");

    await page.choose(session, "Whose picks", "Priya");
    await page.setTick(session, "put them in a sub-folder named after the client", true);
    await page.waitForText(session, "creates …/Client Favourites/Priya");
    await page.click(session, "Copy 2 photos");
    await page.waitUntil(() => filesBelow(path.join(dest, "Priya")).length === 4, "Priya's picks copied");
    assert.deepEqual(filesBelow(path.join(dest, "Priya")), ["IMG_0001.CR2", "IMG_0001.JPG", "IMG_0003.CR2", "IMG_0003.JPG"]);
    // The originals are only read.
    assert.ok(fs.existsSync(jpegs[0]) && fs.existsSync(path.join(shoot, "RAW", "IMG_0001.CR2")));
  });

  it("previews a numbered renaming and applies the previewed names", async () => {
    const dir = tempDir("rename");
    makePhotos(dir, 2, { first: 1 });
    fs.renameSync(path.join(dir, "IMG_0002.JPG"), path.join(dir, "IMG_0003.JPG"));
    makePhotos(dir, 1, { first: 2, format: "png" });
    fs.writeFileSync(path.join(dir, "notes.txt"), "not a photo");
    const before = Object.fromEntries(filesBelow(dir).map((f) => [f, sha256(path.join(dir, f))]));

    await page.openTab(session, "Rename");
    await app.call(session, "shell:test_pick", { paths: [dir] });
    await page.click(session, "Folder");
    await page.waitForText(session, `Folder: ${dir}`);
    await page.typeInto(session, "Prefix", "Smith");
    await page.typeInto(session, "Start", "7");
    await page.typeInto(session, "Digits", "3");
    await page.waitForText(session, "ABC.jpeg → ABC_Smith_007.jpeg");
    await page.click(session, "Preview");
    const plan = [
      ["IMG_0001.JPG", "IMG_0001_Smith_007.JPG"],
      ["IMG_0002.png", "IMG_0002_Smith_008.png"],
      ["IMG_0003.JPG", "IMG_0003_Smith_009.JPG"],
    ];
    await page.waitUntil(async () => (await page.fileRows(session)).length === 3, "the preview");
    assert.deepEqual(
      (await page.fileRows(session)).map((r) => [r.name, r.status]),
      plan.map(([from, to]) => [from, `→ ${to}`]),
    );
    await page.screenshot(session, "tab-rename");

    // What is applied is the plan last previewed, not the fields as they stand now.
    await page.typeInto(session, "Prefix", "Other");
    await page.click(session, "Apply rename");
    const alert = await page.waitUntil(() => session.switchTo().alert().catch(() => null), "the alert");
    assert.equal(await alert.getText(), "Renamed 3 files.");
    await alert.accept();
    // Headed with the product's name, as the native dialogs of the release build are.
    assert.deepEqual((await app.call(session, "shell:test_dialogs")).ok, [
      { title: "Snapvale", message: "Renamed 3 files." },
    ]);
    await page.waitForText(session, "Pick a folder, then Preview.");
    assert.deepEqual(filesBelow(dir), [...plan.map(([, to]) => to), "notes.txt"].sort());
    for (const [from, to] of plan) assert.equal(sha256(path.join(dir, to)), before[from]);
  });
});
