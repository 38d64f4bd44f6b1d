// The web view shows only the app's page; web, mail and telephone addresses go to the system
// browser, nothing else is opened.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";

describe("navigation and the opener", () => {
  let driver, session, home;
  before(async () => {
    driver = await app.startDriver();
    home = app.makeHome("navigation");
    session = await app.openApp(driver, home);
  });
  after(async () => {
    await app.quit(session);
    await driver?.stop();
  });

  async function clickLink(href, target) {
    await session.executeScript(
      function (href, target) {
        const a = document.createElement("a");
        a.id = "e2e-link";
        a.href = href;
        if (target) a.target = target;
        a.textContent = "link";
        a.style = "position:fixed;top:0;left:0;z-index:9999;font-size:40px;background:#fff";
        document.getElementById("e2e-link")?.remove();
        document.body.append(a);
      },
      href,
      target,
    );
    await (await session.findElement({ id: "e2e-link" })).click();
  }

  it("refuses a clicked outside https address and hands it to the browser", async () => {
    await clickLink("https://example.invalid/outside");
    await app.waitForOpened(home, "https://example.invalid/outside");
    assert.equal(await session.executeScript("return location.href"), app.PAGE_URL);
  });

  it("sends links meant for a new window to the browser", async () => {
    await clickLink("mailto:help@example.invalid", "_blank");
    await app.waitForOpened(home, "mailto:help@example.invalid");
    await clickLink("tel:+15550100", "_blank");
    await app.waitForOpened(home, "tel:+15550100");
    assert.equal((await session.getAllWindowHandles()).length, 1);
  });

  it("opens nothing that is not a web, mail or telephone address, nor a script's redirect", async () => {
    await clickLink("file:///etc/passwd");
    await session.executeScript("location.href = 'https://example.invalid/redirect'");
    await session.executeScript(
      "const f = document.createElement('iframe'); f.id = 'e2e-frame'; f.src = 'https://example.invalid/frame'; document.body.append(f)",
    );
    // A marker opened afterwards shows the earlier requests were all handled.
    await clickLink("https://example.invalid/marker");
    await app.waitForOpened(home, "https://example.invalid/marker");
    const seen = app.opened(home);
    for (const uri of ["file:///etc/passwd", "/etc/passwd", "https://example.invalid/redirect", "https://example.invalid/frame"]) {
      assert.ok(!seen.includes(uri), `${uri} was opened`);
    }
    assert.equal(await session.executeScript("return location.href"), app.PAGE_URL);
    // A frame that had loaded the outside address would be another origin, not readable here.
    assert.equal(
      await session.executeScript("return document.getElementById('e2e-frame').contentWindow.location.href"),
      "about:blank",
    );
  });

  it("open_url opens an https address and refuses a plain file path", async () => {
    const dashboard = "https://snapvale.invalid/plans?event=e1&from=upload";
    assert.deepEqual(await app.call(session, "shell:open_url", { url: dashboard }), { ok: null });
    await app.waitForOpened(home, dashboard);
    for (const url of ["/etc/passwd", "file:///etc/passwd", "javascript:alert(1)"]) {
      assert.deepEqual(await app.call(session, "shell:open_url", { url }), {
        err: `not opened: ${url} is not a web, mail or telephone address`,
      });
    }
    await app.sleep(500);
    assert.ok(!app.opened(home).some((u) => u.includes("passwd")));
  });

  it("reveals a file by opening its folder when no file manager answers", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "snapvale-e2e-reveal-"));
    const file = path.join(dir, "copied.jpg");
    fs.writeFileSync(file, "x");
    assert.deepEqual(await app.call(session, "shell:reveal_item_in_dir", { path: file }), { ok: null });
    const deadline = Date.now() + 15000;
    while (!app.opened(home).some((u) => u === dir || u === `file://${dir}`) && Date.now() < deadline) {
      await app.sleep(100);
    }
    assert.ok(app.opened(home).some((u) => u === dir || u === `file://${dir}`), JSON.stringify(app.opened(home)));
    const missing = path.join(dir, "gone.jpg");
    assert.deepEqual(await app.call(session, "shell:reveal_item_in_dir", { path: missing }), {
      err: `reveal ${missing}: No such file or directory`,
    });
  });
});
