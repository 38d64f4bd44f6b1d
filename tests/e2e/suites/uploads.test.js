// What the page shows and sends after uploads: a link card's counts agree with each other, and two
// chosen photos that share a file name both reach the event.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";
import * as page from "../lib/page.js";
import { makePhotos, sha256, tempDir } from "../lib/photos.js";
import { mediaOf } from "../lib/service.js";

describe("uploads and what they show", () => {
  let service, driver, session, home;
  before(async () => {
    ({ service, driver, home, session } = await page.openSignedIn("uploads"));
  }, { timeout: page.SETUP_MS });
  after(() => page.closeAll({ session, driver, service }));

  it("a card's all-time count follows the uploads of the run that linked it", async () => {
    const folder = tempDir("counts");
    makePhotos(folder, 4);
    await page.linkFolder(session, folder, "Counts Test", { create: true });
    let text = "";
    await page.waitUntil(
      async () => /\b4 uploaded\b/.test((text = await page.cardText(session, folder))),
      "the four photos to be uploaded",
      120000,
    );
    await page.waitUntil(
      async () => /\b4 all-time\b/.test((text = await page.cardText(session, folder))),
      "the card's all-time count to follow",
      15000,
    ).catch((e) => {
      throw new Error(`${e.message}\ncard: ${text}`);
    });
    assert.equal(page.storedLink(home, folder).uploaded, 4);
    assert.equal((await mediaOf(service, "Counts Test")).length, 4);
  });

  it("two chosen photos of one file name from two cards are both held by the service", async () => {
    const cards = [tempDir("card1"), tempDir("card2")];
    makePhotos(cards[0], 1);
    // Numbered apart so that the two differ, then given the first one's name.
    const [second] = makePhotos(cards[1], 1, { first: 2 });
    fs.renameSync(second, path.join(cards[1], "IMG_0001.JPG"));
    const chosen = cards.map((c) => path.join(c, "IMG_0001.JPG"));
    assert.notEqual(sha256(chosen[0]), sha256(chosen[1]));

    await page.openTab(session, "Compress & Upload");
    await page.click(session, "Uploads to");
    await page.click(session, /Create a new event$/);
    await page.typeInto(session, "Event name", "Same Name Test");
    await page.click(session, "Create event");
    await page.waitUntil(async () => (await page.pickerText(session, "Uploads to"))?.startsWith("Same Name Test"), "the new event chosen");
    await app.call(session, "shell:test_pick", { paths: chosen });
    await page.click(session, "Choose photos → compress & upload");
    const rows = await page.waitUntil(async () => {
      const shown = await page.fileRows(session);
      // A row still in work reads its status word or its compressed size.
      const working = (r) => /^(queued|compressing|uploading)$|^→/.test(r.status);
      return shown.length === 2 && !shown.some(working) && shown;
    }, "the run to end", 120000);
    await page.screenshot(session, "compress-same-name");
    assert.deepEqual(rows, [
      { name: "IMG_0001.JPG", status: "[ok] uploaded" },
      { name: "IMG_0001.JPG", status: "[ok] uploaded" },
    ]);

    const media = await mediaOf(service, "Same Name Test");
    const copies = cards.map((c) => sha256(path.join(c, "Snapvale-compressed", "IMG_0001.jpg")));
    assert.deepEqual(media.map((m) => m.bytes_sha256).sort(), [...copies].sort());
    assert.deepEqual(media.map((m) => m.client_file_id), ["IMG_0001.JPG", "IMG_0001.JPG"]);
    const event = (await service.events()).find((e) => e.title === "Same Name Test");
    const { sessions } = await service.state();
    assert.deepEqual(
      sessions.filter((s) => s.event_id === event.id).map((s) => s.total_files),
      [2],
      "both photos go up in one upload session",
    );
  });
});
