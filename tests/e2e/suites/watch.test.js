// The road of a photo through a watched folder: an event made in the dialog "Watch this folder",
// photos copied in, each uploaded once, filed into the outcome folders, counted and logged.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";
import * as page from "../lib/page.js";
import { copyInto, filesBelow, makePhotos, sha256, tempDir } from "../lib/photos.js";
import { mediaOf, requestsOf } from "../lib/service.js";

const EVENT = "Sharma Wedding";
const STANDARD_CAP = 614400;

describe("a watched folder", () => {
  let service, driver, session, home, shoot, sources, link;
  before(async () => {
    ({ service, driver, home, session } = await page.openSignedIn("watch"));
    shoot = tempDir("shoot");
    sources = makePhotos(tempDir("sources"), 30);
  }, { timeout: page.SETUP_MS });
  after(() => page.closeAll({ session, driver, service }));

  it("links a folder to an event created in the dialog, with file originals on", async () => {
    await app.call(session, "shell:test_pick", { paths: [shoot] });
    await page.click(session, /Watch a folder$/);
    await page.waitForText(session, "Watch this folder");
    await page.waitForText(session, "No events yet — create the first one above.");
    assert.equal(await page.buttonEnabled(session, "Watch folder"), false);

    await page.click(session, "Uploads to");
    await page.click(session, /Create a new event$/);
    await page.typeInto(session, "Event name", EVENT);
    await page.typeInto(session, "Venue", "Jaipur");
    await page.screenshot(session, "watch-dialog");
    await page.click(session, "Create event");
    await page.waitUntil(
      async () => (await page.pickerText(session, "Uploads to"))?.startsWith(EVENT),
      "the new event to be chosen",
    );
    const [event] = await service.events();
    assert.equal(event.title, EVENT);
    assert.equal(event.venue, "Jaipur");
    assert.equal(event.access_mode, "public");

    await page.click(session, "Watch folder");
    await page.waitUntil(() => page.cardText(session, shoot), "the folder's card");
    await page.waitForLogRow(session, (r) => r.status === `linked to ${EVENT}`, "linked to the event");
    await page.waitForLogRow(session, (r) => r.status === "up to date", "the first scan");
    link = page.storedLink(home, shoot);
    assert.deepEqual(
      [link.event_id, link.event_title, link.quality, link.active, link.file_originals],
      [event.id, EVENT, "standard", true, false],
    );
    assert.match(await page.cardText(session, shoot), new RegExp(`→ ${EVENT}.*Standard.*0 uploaded.*0 all-time`));

    await page.setTick(session, "file originals into Snapvale-success", true, shoot);
    await page.waitUntil(() => page.storedLink(home, shoot).file_originals === true, "file_originals saved");
    await page.waitForText(session, "● 1 watching");
  });

  it("uploads 30 photos copied in, some into a new sub-folder, each once, and files them in Snapvale-success", async () => {
    const top = sources.slice(0, 20);
    const nested = sources.slice(20);
    const copies = [...copyInto(shoot, top), ...copyInto(path.join(shoot, "Card 2"), nested)];
    const relPaths = copies.map((f) => path.relative(shoot, f));
    // As the photos arrived: the ledger must record these, so that a later scan passes them over.
    const arrived = Object.fromEntries(
      copies.map((f, i) => {
        const st = fs.statSync(f);
        return [relPaths[i], { size: st.size, mtime_ms: Math.floor(st.mtimeMs) }];
      }),
    );

    const media = await page.waitUntil(async () => {
      const m = await mediaOf(service, EVENT);
      return m.length >= 30 && m;
    }, "30 photos on the service", 240000);
    await page.waitUntil(
      () => filesBelow(shoot).filter((f) => f.includes("Snapvale-success/")).length === 30,
      "30 originals filed",
      60000,
    );

    // Each photo once, named by its path below the folder, compressed under the tier's cap.
    assert.equal(media.length, 30);
    assert.deepEqual(media.map((m) => m.client_file_id).sort(), relPaths.sort());
    for (const m of media) {
      const stem = path.basename(m.client_file_id, ".JPG");
      assert.equal(m.filename, `${stem}.jpg`);
      assert.equal(m.folder_path, m.client_file_id.startsWith("Card 2/") ? "Card 2" : null);
      assert.equal(m.content_type, "image/jpeg");
      assert.equal(m.put_content_type, "image/jpeg");
      assert.equal(m.upload_quality, "standard");
      assert.equal(m.bytes_sha256, m.sha256);
      assert.ok(m.bytes > 0 && m.bytes <= STANDARD_CAP, `${m.client_file_id}: ${m.bytes} bytes`);
      const folder = m.folder_path ? path.join(shoot, m.folder_path) : shoot;
      assert.equal(sha256(path.join(folder, "Snapvale-compressed", m.filename)), m.sha256);
    }
    assert.equal((await requestsOf(service, "put")).length, 30);
    assert.equal((await requestsOf(service, "session")).length, 1, "one upload session for the link");

    // The originals left the folder for the success folders beside them, bytes unchanged.
    const onDisk = filesBelow(shoot);
    for (const rel of relPaths) {
      assert.ok(!onDisk.includes(rel), `${rel} is still in place`);
      const filed = rel.includes("/") ? rel.replace("/", "/Snapvale-success/") : `Snapvale-success/${rel}`;
      assert.ok(onDisk.includes(filed), `${filed} is missing`);
      const source = sources.find((s) => path.basename(s) === path.basename(rel));
      assert.equal(sha256(path.join(shoot, filed)), sha256(source));
    }

    // Counted on the card, logged once each, saved in the ledger and on the link.
    await page.waitUntil(async () => /\b30 uploaded\b/.test(await page.cardText(session, shoot)), "30 uploaded on the card");
    const rows = await page.logRows(session);
    const uploaded = rows.filter((r) => r.status.startsWith("uploaded · "));
    assert.deepEqual(uploaded.map((r) => r.name).sort(), relPaths.map((r) => path.basename(r)).sort());
    for (const r of uploaded) assert.match(r.status, /^uploaded · \d+ KB → \d+ KB$/);
    assert.ok(!rows.some((r) => /^error · /.test(r.status)), JSON.stringify(rows));

    const ledger = await page.waitUntil(() => {
      const l = page.storedLedger(home, link.id);
      return Object.keys(l).length === 30 && l;
    }, "30 ledger entries");
    for (const rel of relPaths) assert.deepEqual(ledger[rel], { ...arrived[rel], status: "uploaded" }, rel);
    await page.waitUntil(() => page.storedLink(home, shoot).uploaded === 30, "uploaded 30 on the link");
    assert.ok(page.storedLink(home, shoot).last_sync_ms > 0);
    await page.screenshot(session, "tab-folders");
  });

  it("files a copy of one photo under another name as a duplicate", async () => {
    const [copy] = copyInto(shoot, [sources[0]], ["IMG_0001 copy.JPG"]);
    const row = await page.waitForLogRow(
      session,
      (r) => r.name === "IMG_0001 copy.JPG" && !r.status.startsWith("compressing"),
      "the copy's outcome",
      120000,
    );
    assert.equal(row.status, "duplicate · already in the event");
    await page.waitUntil(
      () => fs.existsSync(path.join(shoot, "Snapvale-duplicate", "IMG_0001 copy.JPG")),
      "the copy in Snapvale-duplicate",
    );
    assert.ok(!fs.existsSync(copy));
    assert.equal((await mediaOf(service, EVENT)).length, 30);
    assert.equal((await requestsOf(service, "put")).length, 30, "nothing was sent for the duplicate");
    await page.waitUntil(async () => /\b1 duplicate\b/.test(await page.cardText(session, shoot)), "1 duplicate on the card");
    await page.waitUntil(
      () => page.storedLedger(home, link.id)["IMG_0001 copy.JPG"]?.status === "duplicate",
      "the duplicate in the ledger",
    );
    assert.equal(page.storedLink(home, shoot).uploaded, 30);
    // Neither the compressed copies nor the filed originals were taken up again.
    const names = (await page.logRows(session)).map((r) => r.name);
    assert.ok(!names.some((n) => n.endsWith(".jpg")), JSON.stringify(names));
    assert.equal(names.filter((n) => n === "IMG_0001.JPG").length, 2, "IMG_0001.JPG: compressing and uploaded, once");
  });

  it("takes up a photo written in parts only once it is whole", async () => {
    const [photo] = makePhotos(tempDir("slow-source"), 1, { first: 40, size: "1600x1067" });
    const bytes = fs.readFileSync(photo);
    const target = path.join(shoot, "IMG_0040.JPG");
    // Four parts a second apart, each pause shorter than the two seconds a photo must stay still.
    const fd = fs.openSync(target, "w");
    for (let i = 0; i < 4; i++) {
      const [from, to] = [i, i + 1].map((k) => Math.floor((k * bytes.length) / 4));
      fs.writeSync(fd, bytes, from, to - from);
      if (i < 3) await app.sleep(1000);
    }
    fs.closeSync(fd);
    const row = await page.waitForLogRow(
      session,
      (r) => r.name === "IMG_0040.JPG" && !r.status.startsWith("compressing"),
      "the slow photo's outcome",
      120000,
    );
    assert.match(row.status, /^uploaded · /);
    const media = (await mediaOf(service, EVENT)).filter((m) => m.client_file_id === "IMG_0040.JPG");
    assert.equal(media.length, 1);
    assert.equal(sha256(path.join(shoot, "Snapvale-success", "IMG_0040.JPG")), sha256(photo));
    // Announced with its whole size, not the size of a part.
    const entry = await page.waitUntil(() => page.storedLedger(home, link.id)["IMG_0040.JPG"], "its ledger entry");
    assert.equal(entry.size, bytes.length);
  });
});
