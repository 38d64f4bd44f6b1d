// The page at the keyboard: a dialog takes the focus and gives it back to its opener, Tab stays
// inside it, Escape closes it as its backdrop does; a picker keeps its highlight in the list's
// window and closes when the focus leaves it.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import * as app from "../lib/app.js";
import * as page from "../lib/page.js";
import { tempDir } from "../lib/photos.js";

// Short: the page answers a key at once; a longer wait would only hide a fault.
const KEY_MS = 5000;

describe("the keyboard", () => {
  let driver, session, home;
  before(async () => {
    driver = await app.startDriver();
    home = app.makeHome("keyboard");
    session = await page.openSignedOut(driver, home);
  }, { timeout: page.SETUP_MS });
  after(async () => {
    await app.quit(session);
    await driver?.stop();
  });
  // Each scenario starts on a fresh page, whatever the one before left open.
  beforeEach(async () => {
    await session.navigate().refresh();
    await page.waitUntil(
      async () => (await session.executeScript("return document.readyState")) === "complete",
      "the page to load again",
    );
    await page.waitForText(session, "Watched Folders");
  });

  const dialogs = () =>
    session.executeScript(
      `return [...document.querySelectorAll("[role=dialog]")].map(
         (d) => (document.getElementById(d.getAttribute("aria-labelledby")) || d).textContent.trim());`,
    );
  const waitForDialogs = (want, what) =>
    page.waitUntil(async () => JSON.stringify(await dialogs()) === JSON.stringify(want), what, KEY_MS);
  const shiftTab = () => session.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();

  // Tabs round the open dialog `times` times each way; answers the labels that had the focus.
  async function tabAround(title, times) {
    const seen = new Set();
    for (const step of [() => page.press(session, Key.TAB), shiftTab]) {
      for (let i = 0; i < times; i++) {
        await step();
        const f = await page.focused(session);
        assert.equal(f.dialog, title, `the focus left "${title}" for ${JSON.stringify(f)}`);
        seen.add(f.name);
      }
    }
    return [...seen].sort();
  }

  it("Settings takes the focus, keeps Tab inside, and Escape gives the focus back to the account button", async () => {
    await page.focusButton(session, "Sign in · Settings");
    await page.press(session, Key.ENTER);
    await waitForDialogs(["Settings"], "Settings to open");
    assert.deepEqual(await page.focused(session), { tag: "input", name: "Mobile number", dialog: "Settings" });
    // "Send code on WhatsApp" is disabled while no number is typed, so Tab passes it by.
    assert.deepEqual(await tabAround("Settings", 7), [
      "Close",
      "Have an account with email? Use email",
      "Mobile number",
    ]);
    await page.screenshot(session, "keyboard-settings");
    await page.press(session, Key.ESCAPE);
    await waitForDialogs([], "Escape to close Settings");
    assert.deepEqual(await page.focused(session), { tag: "button", name: "Sign in · Settings", dialog: null });
  });

  it("Watch this folder: focus on the event picker, a list closes as the focus leaves it, Escape closes a list before the dialog", async () => {
    await app.call(session, "shell:test_pick", { paths: [tempDir("keyboard-watch")] });
    await page.focusButton(session, /Watch a folder$/);
    await page.press(session, Key.ENTER);
    await waitForDialogs(["Watch this folder"], "the dialog to open");
    assert.deepEqual(await page.focused(session), { tag: "button", name: "Uploads to", dialog: "Watch this folder" });
    assert.deepEqual(await tabAround("Watch this folder", 6), ["Cancel", "Close", "Quality", "Uploads to"]);

    await page.focusButton(session, "Quality");
    await page.press(session, Key.ARROW_DOWN);
    await page.waitUntil(() => page.pickerHighlight(session, "Quality"), "the quality list to open", KEY_MS);
    await page.press(session, Key.TAB);
    await page.waitUntil(async () => (await page.pickerHighlight(session, "Quality")) === null, "the list to close with the focus gone", KEY_MS);
    assert.deepEqual(await page.focused(session), { tag: "button", name: "Cancel", dialog: "Watch this folder" });

    await page.focusButton(session, "Quality");
    await page.press(session, Key.ARROW_DOWN);
    await page.waitUntil(() => page.pickerHighlight(session, "Quality"), "the quality list to open again", KEY_MS);
    await page.press(session, Key.ESCAPE);
    await page.waitUntil(async () => (await page.pickerHighlight(session, "Quality")) === null, "Escape to close the list", KEY_MS);
    assert.deepEqual(await dialogs(), ["Watch this folder"]);
    await page.press(session, Key.ESCAPE);
    await waitForDialogs([], "Escape to close the dialog");
    assert.deepEqual(await page.focused(session), { tag: "button", name: "+ Watch a folder", dialog: null });
  });

  it("the highlight of the 47 event types stays in the list's window whichever key moves it", async () => {
    await page.openTab(session, "Compress & Upload");
    await page.click(session, "Uploads to");
    await page.click(session, /Create a new event$/);
    await page.field(session, "Event name");
    await page.focusButton(session, "Event type");

    const expectShown = async (what, label) => {
      let last;
      await page.waitUntil(
        async () => {
          last = await page.pickerHighlight(session, "Event type");
          return last?.visible && (label === undefined || last.label === label);
        },
        `${what}: the highlight${label ? ` on ${label}` : ""} within the list's window`,
        KEY_MS,
      );
      return last;
    };

    await page.press(session, Key.ARROW_DOWN);
    const opened = await expectShown("opening", "Other (type your own)");
    assert.ok(opened.scrolls && opened.scrolled > 0, `the list scrolls to the chosen type: ${JSON.stringify(opened)}`);
    await page.press(session, Key.HOME);
    assert.equal((await expectShown("Home", "Annual Functions")).scrolled, 0);
    const labels = [];
    for (let i = 0; i < 46; i++) {
      await page.press(session, Key.ARROW_DOWN);
      labels.push((await expectShown(`Down ${i + 1}`)).label);
    }
    assert.equal(labels.at(-1), "Other (type your own)");
    assert.equal(new Set(labels).size, 46);
    await page.press(session, Key.ARROW_DOWN);
    await expectShown("Down from the last", "Annual Functions");
    await page.press(session, Key.ARROW_UP);
    await expectShown("Up from the first", "Other (type your own)");
    for (let i = 0; i < 30; i++) await page.press(session, Key.ARROW_UP);
    await expectShown("Up 30 times", "Birthday");
    await page.screenshot(session, "keyboard-picker");
    await page.press(session, Key.END);
    await expectShown("End", "Other (type your own)");
    await page.press(session, Key.ESCAPE);
    await page.waitUntil(async () => (await page.pickerHighlight(session, "Event type")) === null, "Escape to close the list", KEY_MS);
  });
});
