// Calls from the page to the native side and events back.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";

// Collects every event the page receives, beside the page's own handling.
function collectEvents(session) {
  return session.executeScript(`
    window.__e2eEvents = [];
    const pageEntry = window.__snapvaleEvent;
    window.__snapvaleEvent = (name, payload) => {
      window.__e2eEvents.push({ name, payload });
      if (pageEntry) pageEntry(name, payload);
    };`);
}

async function waitForEvent(session, test, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const events = await session.executeScript("return window.__e2eEvents");
    const found = events.find(test);
    if (found) return found;
    await app.sleep(100);
  }
  throw new Error("no such event arrived");
}

describe("the bridge", () => {
  let driver, session, home;
  before(async () => {
    driver = await app.startDriver();
    home = app.makeHome("bridge");
    session = await app.openApp(driver, home);
  });
  after(async () => {
    await app.quit(session);
    await driver?.stop();
  });

  it("answers list_links with [] on a fresh configuration", async () => {
    assert.deepEqual(await app.call(session, "list_links"), { ok: [] });
    assert.ok(fs.statSync(path.join(home.config, "com.snapvale.desktop")).isDirectory());
  });

  it("refuses names that are neither commands nor shell services with the not-found text", async () => {
    for (const name of ["no_such_command", "List_links", "list_links ", "shell:no_such", "shell:"]) {
      assert.deepEqual(await app.call(session, name), { err: `command ${name} not found` }, name);
    }
  });

  it("hands a refused argument's text back unchanged", async () => {
    assert.deepEqual(await app.call(session, "ledger_mark", { linkId: "x" }), {
      err: "command ledger_mark: invalid argument `entries`: missing required key `entries`",
    });
    assert.deepEqual(await app.call(session, "shell:open_url", {}), {
      err: "command shell:open_url: invalid argument `url`: missing required key `url`",
    });
  });

  it("answers twenty concurrent calls each with its own answer", async () => {
    const answers = await session.executeAsyncScript(function (done) {
      const calls = [];
      for (let i = 0; i < 20; i++) {
        calls.push(
          window.webkit.messageHandlers.snapvale
            .postMessage({ cmd: "ledger_mark", args: { linkId: "l", entries: "e" + i } })
            .then((v) => "ok " + v, (e) => e.message),
        );
      }
      Promise.all(calls).then(done);
    });
    answers.forEach((text, i) => assert.match(text, new RegExp(`string "e${i}"`), text));
  });

  it("delivers an event emitted on a worker thread to a listener in the page", async () => {
    await collectEvents(session);
    assert.deepEqual(await app.call(session, "shell:listen", { event: "watcher://file-ready" }), { ok: null });
    const payload = { link_id: "l1", path: "/p/a.jpg", rel_path: "a.jpg", size: 3, mtime_ms: 0 };
    assert.deepEqual(await app.call(session, "shell:test_emit", { event: "watcher://file-ready", payload }), { ok: null });
    const event = await waitForEvent(session, (e) => e.payload?.link_id === "l1");
    assert.deepEqual(event, { name: "watcher://file-ready", payload });
  });

  it("delivers a watch's file-ready event to the page", async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "snapvale-e2e-watch-"));
    assert.deepEqual(await app.call(session, "start_watch", { linkId: "w1", root, stableMs: 500 }), { ok: null });
    await collectEvents(session);
    await app.call(session, "shell:listen", { event: "watcher://file-ready" });
    const photo = path.join(root, "IMG_0001.jpg");
    fs.writeFileSync(photo, Buffer.alloc(2048, 1));
    const event = await waitForEvent(session, (e) => e.payload?.link_id === "w1");
    assert.equal(event.name, "watcher://file-ready");
    assert.equal(event.payload.path, photo);
    assert.equal(event.payload.rel_path, "IMG_0001.jpg");
    assert.equal(event.payload.size, 2048);
    assert.deepEqual(await app.call(session, "stop_watch", { linkId: "w1" }), { ok: null });
  });

  it("answers the pickers through the test hook", async () => {
    await app.call(session, "shell:test_pick", { paths: ["/photos/shoot"] });
    assert.deepEqual(await app.call(session, "shell:open_folder", { title: "Choose the folder to watch" }), {
      ok: "/photos/shoot",
    });
    await app.call(session, "shell:test_pick", { paths: ["/p/a.jpg", "/p/b.png"] });
    const filters = [{ name: "Images", extensions: ["jpg", "png"] }];
    assert.deepEqual(await app.call(session, "shell:open_files", { multiple: true, filters }), {
      ok: ["/p/a.jpg", "/p/b.png"],
    });
    await app.call(session, "shell:test_pick", { paths: null });
    assert.deepEqual(await app.call(session, "shell:open_folder", { title: "t" }), { ok: null });
    assert.match(
      (await app.call(session, "shell:open_files", { multiple: true, filters: [{ name: "x" }] })).err,
      /invalid argument `filters`: item 0: missing field `extensions`/,
    );
  });
});
