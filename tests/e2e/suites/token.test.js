// The session token in the protected store: kept across a restart in the test keyring, never in a
// file of the application's folders, and in memory only when no secret store answers.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";

describe("the token store", () => {
  let driver, session;
  before(async () => {
    driver = await app.startDriver();
  });
  after(async () => {
    await app.quit(session);
    await driver?.stop();
  });

  function assertNowhereOnDisk(home, token) {
    for (const dir of [home.config, home.data, home.cache]) {
      assert.deepEqual(app.filesHolding(dir, token), [], `the token is in a file under ${dir}`);
    }
  }

  it("keeps the token across a restart in the keyring and in no file", async () => {
    const home = app.makeHome("token");
    const token = `tok-${crypto.randomUUID()}`;
    session = await app.openApp(driver, home);
    await app.call(session, "shell:token_clear");
    assert.deepEqual(await app.call(session, "shell:token_get"), { ok: null });
    assert.deepEqual(await app.call(session, "shell:token_set", { token }), { ok: null });
    assert.deepEqual(await app.call(session, "shell:token_get"), { ok: token });
    await session.executeScript(
      "localStorage.setItem('snapvale.settings', JSON.stringify({baseUrl: 'https://x', userName: 'Ann'}))",
    );
    await app.quit(session);

    session = await app.openApp(driver, home);
    assert.deepEqual(await app.call(session, "shell:token_get"), { ok: token });
    assert.match(await session.executeScript("return localStorage.getItem('snapvale.settings')"), /Ann/);
    assert.deepEqual(await app.call(session, "shell:token_clear"), { ok: null });
    assert.deepEqual(await app.call(session, "shell:token_get"), { ok: null });
    await app.quit(session);
    session = undefined;
    assertNowhereOnDisk(home, token);
  });

  it("holds the token in memory only when no secret store answers", async () => {
    const home = app.makeHome("token-memory");
    const token = `tok-${crypto.randomUUID()}`;
    const bus = "unix:path=/nonexistent/snapvale-e2e-bus";
    session = await app.openApp(driver, home, { bus });
    assert.deepEqual(await app.call(session, "shell:token_set", { token }), { ok: null });
    assert.deepEqual(await app.call(session, "shell:token_get"), { ok: token });
    await app.quit(session);

    session = await app.openApp(driver, home, { bus });
    assert.deepEqual(await app.call(session, "shell:token_get"), { ok: null });
    await app.quit(session);
    session = undefined;
    assertNowhereOnDisk(home, token);
  });
});
