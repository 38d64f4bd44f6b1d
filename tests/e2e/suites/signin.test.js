// Signing in to the stand-in service through the Settings dialog, as a new user does.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import * as app from "../lib/app.js";
import * as page from "../lib/page.js";
import { PHONE, PHONE_DIGITS, PHONE_NAME, requestsOf, startService } from "../lib/service.js";

describe("signing in", () => {
  let service, driver, session, home;
  before(async () => {
    service = await startService();
    driver = await app.startDriver();
    home = app.makeHome("signin");
    session = await page.openSignedOut(driver, home);
  }, { timeout: page.SETUP_MS });
  after(async () => {
    await app.quit(session);
    await driver?.stop();
    await service?.stop();
  });

  it("turns an unknown e-mail address into the sign-up hint, which leads to the phone form", async () => {
    assert.equal(await page.accountButtonText(session), "Sign in · Settings");
    await page.click(session, "Sign in · Settings");
    await page.click(session, "Have an account with email? Use email");
    await page.typeInto(session, "Email", "  nobody@example.test ");
    await page.click(session, "Send code");
    await page.waitForText(session, "No account uses this email. New here? Sign up with your phone number.");
    const [request] = await requestsOf(service, "otp_request");
    assert.equal(request.status, 404);

    await page.click(session, "Sign up with your phone number");
    await page.field(session, "Mobile number");
    const text = await page.pageText(session);
    assert.ok(!text.includes("No account uses this email"), text);
    assert.equal(await page.buttonEnabled(session, "Sign up with your phone number"), null);
    await page.click(session, "✕");
  });

  it("signs in by phone with the code the service sent; the account button shows the name", async () => {
    await page.click(session, "Sign in · Settings");
    await page.screenshot(session, "settings");
    await page.typeInto(session, "Mobile number", PHONE_DIGITS);
    await page.click(session, "Send code on WhatsApp");
    await page.waitForText(session, "Code sent on WhatsApp.");
    await page.waitForText(session, `Enter the code we sent on WhatsApp to +91 ${PHONE_DIGITS}`);
    const code = (await service.codes())[PHONE];
    assert.match(code ?? "", /^\d{6}$/);

    // A wrong code is refused with the service's message; the code stays marked as sent.
    const wrong = code === "000000" ? "111111" : "000000";
    await page.typeInto(session, "OTP", wrong);
    await page.click(session, "Verify");
    await page.waitForText(session, "That code is not right or has expired");

    await page.typeInto(session, "OTP", code);
    await page.click(session, "Verify");
    await page.waitForText(session, `Signed in as ${PHONE_NAME}.`);
    await page.waitForText(session, "0 event(s) available");
    await page.click(session, "✕");
    await page.waitUntil(
      async () => (await page.accountButtonText(session)) === `● ${PHONE_NAME} · Settings`,
      "the account button to show the name",
    );

    const verified = await requestsOf(service, "otp_verify");
    assert.deepEqual(verified.map((r) => r.status), [400, 200]);
    assert.equal((await service.codes())[PHONE], undefined, "a used code is gone");
    // The events and the gates were loaded with the new session.
    await page.waitUntil(async () => (await requestsOf(service, "list_events")).some((r) => r.status === 200), "the events");
    await page.waitUntil(async () => (await requestsOf(service, "me")).filter((r) => r.status === 200).length >= 2, "the gates");

    // The name is in the settings record, the token only in the protected store.
    const token = (await app.call(session, "shell:token_get")).ok;
    assert.match(token ?? "", /\S{16,}/);
    const stored = JSON.parse(await session.executeScript("return localStorage.getItem('snapvale.settings')"));
    assert.equal(stored.userName, PHONE_NAME);
    assert.ok(!("token" in stored));
    for (const dir of [home.config, home.data, home.cache]) {
      assert.deepEqual(app.filesHolding(dir, token), [], `the token is in a file under ${dir}`);
    }
  });

  it("signs out without a word to the service", async () => {
    const before = (await service.requests()).length;
    await page.click(session, `● ${PHONE_NAME} · Settings`);
    await page.click(session, "Sign out");
    await page.waitForText(session, "Signed out.");
    await page.click(session, "✕");
    await page.waitUntil(
      async () => (await page.accountButtonText(session)) === "Sign in · Settings",
      "the account button to say Sign in",
    );
    await page.waitUntil(async () => (await app.call(session, "shell:token_get")).ok === null, "the token to be cleared");
    assert.equal((await service.requests()).length, before);
  });
});
