// The window "main" and the page it shows from the embedded files.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";

describe("the window", () => {
  let driver, session;
  before(async () => {
    driver = await app.startDriver();
    session = await app.openApp(driver, app.makeHome("window"));
  });
  after(async () => {
    await app.quit(session);
    await driver?.stop();
  });

  it("opens at 1040x720 with the title Snapvale and the identifier as its class", async () => {
    const rect = await session.manage().window().getRect();
    assert.deepEqual([rect.width, rect.height], [1040, 720]);
    assert.deepEqual(await session.executeScript("return [innerWidth, innerHeight]"), [1040, 720]);
    const windows = app.windowsOnDisplay();
    const main = windows.match(/(0x[0-9a-f]+) "Snapvale": \("com\.snapvale\.desktop" "Snapvale"\)\s+1040x720\+/);
    assert.ok(main, windows);
    // The window icon is the one 32x32 image.
    const icon = execFileSync("xprop", ["-id", main[1], "_NET_WM_ICON"], { encoding: "utf8" });
    assert.deepEqual(icon.match(/Icon \(\d+ x \d+\)/g), ["Icon (32 x 32)"]);
  });

  it("keeps a screenshot of the window", async () => {
    fs.mkdirSync(app.artifactsDir, { recursive: true });
    const file = path.join(app.artifactsDir, "window.png");
    // Two frames, so the picture shows what the page has drawn by now.
    await session.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done))");
    await app.sleep(300);
    fs.writeFileSync(file, await session.takeScreenshot(), "base64");
    assert.ok(fs.statSync(file).size > 1000);
  });

  it("shows the embedded page: every file is found with its size and content type", async () => {
    const manifest = JSON.parse(
      fs.readFileSync(path.join(app.buildDir, "generated/page_files.json"), "utf8"),
    );
    const paths = manifest.map((f) => f.path);
    assert.equal(paths.length, 4);
    assert.ok(paths.includes("/index.html") && paths.includes("/icon.svg"));
    assert.ok(paths.some((p) => /^\/assets\/index-[^/]+\.js$/.test(p)));
    assert.ok(paths.some((p) => /^\/assets\/index-[^/]+\.css$/.test(p)));

    const types = { html: /^text\/html/, js: /^text\/javascript/, css: /^text\/css/, svg: /^image\/svg\+xml$/ };
    const fetched = await session.executeAsyncScript(function (paths, done) {
      Promise.all(
        paths.map((p) =>
          fetch(p).then((r) =>
            r.arrayBuffer().then((b) => ({ path: p, status: r.status, type: r.headers.get("content-type"), size: b.byteLength })),
          ),
        ),
      ).then(done, (e) => done(String(e)));
    }, [...paths, "/missing.js"]);
    for (const file of manifest) {
      const got = fetched.find((f) => f.path === file.path);
      assert.equal(got.status, 200, file.path);
      assert.equal(got.size, file.size, file.path);
      assert.match(got.type, types[file.path.split(".").pop()], file.path);
    }
    assert.equal(fetched.find((f) => f.path === "/missing.js").status, 404);
    // The module script ran (it installs the event entry) and the style sheet applied.
    assert.equal(await session.executeScript("return typeof window.__snapvaleEvent"), "function");
    assert.ok(await session.executeScript("return document.styleSheets.length > 0"));
  });

  it("refuses to shrink below 880x600", async () => {
    const win = session.manage().window();
    const sizeBecomes = async (want) => {
      let rect;
      for (const deadline = Date.now() + 10000; Date.now() < deadline; await app.sleep(100)) {
        rect = await win.getRect();
        if (rect.width === want[0] && rect.height === want[1]) break;
      }
      return [rect.width, rect.height];
    };
    await win.setRect({ width: 500, height: 400 });
    assert.deepEqual(await sizeBecomes([880, 600]), [880, 600]);
    await win.setRect({ width: 1000, height: 650 });
    assert.deepEqual(await sizeBecomes([1000, 650]), [1000, 650], "larger sizes are taken");
  });
});
