// Working the page as a user does: buttons by their text, fields by their labels, pickers by
// their names, tabs, the link cards and the activity log. Every wait polls for the state it
// wants, with generous limits for a loaded machine.
import fs from "node:fs";
import path from "node:path";
import { error as webdriverError } from "selenium-webdriver";
import { artifactsDir, call, makeHome, openApp, quit, sleep, startDriver } from "./app.js";
import { PHONE, PHONE_DIGITS, startService } from "./service.js";

export const WAIT_MS = 60000;
// A suite's setup (service, driver, application, sign-in, photos) never takes longer than this.
export const SETUP_MS = 300000;

/** Polls `fn` until it answers something truthy; fails with `what` and the last answer. */
export async function waitUntil(fn, what, ms = WAIT_MS, every = 150) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      if (!(e instanceof webdriverError.StaleElementReferenceError)) throw e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}; last seen: ${JSON.stringify(last)?.slice(0, 2000)}`);
    }
    await sleep(every);
  }
}

export const pageText = (session) => session.executeScript("return document.body.innerText");

function matches(text, want) {
  return want instanceof RegExp ? want.test(text) : text.includes(want);
}

export async function waitForText(session, want, ms = WAIT_MS) {
  let text = "";
  await waitUntil(
    async () => matches((text = await pageText(session)), want),
    `the page to show ${want}`,
    ms,
  ).catch((e) => {
    throw new Error(`${e.message}\npage text:\n${text}`);
  });
}

// Finds elements in the page by a script; `label` may be a text or a RegExp (sent as its source).
const FINDERS = `
  const norm = (t) => (t || "").replace(/\\s+/g, " ").trim();
  const test = (text, want) => want.re ? new RegExp(want.re).test(text) : text === want.text;
  function scopeOf(scope) {
    if (!scope) return document;
    // A link card: from the element whose tooltip is the folder path up to the first box that
    // holds the card's buttons and its counts.
    const head = [...document.querySelectorAll("[title]")].find((e) => e.getAttribute("title") === scope);
    let card = head;
    while (card && !([...card.querySelectorAll("button")].some((b) => norm(b.textContent) === "Remove") &&
                     /\\d+ uploaded/.test(card.textContent))) {
      card = card.parentElement;
    }
    return card;
  }
`;
const wanted = (label) => (label instanceof RegExp ? { re: label.source } : { text: label });

/** The buttons whose text or accessible label is `label`, inside the link card of `card` when given. */
export function buttons(session, label, card) {
  return session.executeScript(
    `${FINDERS}
     const root = scopeOf(arguments[1]);
     if (!root) return [];
     return [...root.querySelectorAll("button, [role=button], [role=tab]")].filter(
       (b) => test(norm(b.textContent), arguments[0]) || test(b.getAttribute("aria-label") || "", arguments[0]));`,
    wanted(label),
    card ?? null,
  );
}

/** Waits for one enabled button with that text and clicks it. */
export async function click(session, label, { card, ms = WAIT_MS } = {}) {
  // The page may draw the button afresh between finding and clicking it: find it again then.
  await waitUntil(async () => {
    const found = await buttons(session, label, card);
    for (const b of found) {
      if ((await b.isEnabled()) && (await b.getAttribute("aria-disabled")) !== "true") {
        try {
          await b.click();
          return true;
        } catch (e) {
          if (e instanceof webdriverError.ElementClickInterceptedError) return false;
          throw e;
        }
      }
    }
    return false;
  }, `an enabled button ${label}${card ? ` on the card of ${card}` : ""}`, ms);
}

/** Whether a button with that text is there and enabled (null when there is none). */
export async function buttonEnabled(session, label, card) {
  const found = await buttons(session, label, card);
  if (found.length === 0) return null;
  return found[0].isEnabled();
}

/** The input whose accessible label, placeholder or label text is `label`. */
export async function field(session, label) {
  return waitUntil(
    () =>
      session.executeScript(
        `${FINDERS}
         const inputs = [...document.querySelectorAll("input, textarea")];
         const direct = inputs.find(
           (e) => e.getAttribute("aria-label") === arguments[0] || e.getAttribute("placeholder") === arguments[0]);
         if (direct) return direct;
         for (const label of document.querySelectorAll("label")) {
           if (norm(label.textContent) !== arguments[0]) continue;
           const input = label.control || label.querySelector("input, textarea");
           if (input) return input;
         }
         return null;`,
        label,
      ),
    `a field ${label}`,
  );
}

export async function typeInto(session, label, text) {
  const input = await field(session, label);
  await waitUntil(() => input.isEnabled(), `the field ${label} to be enabled`);
  await input.clear();
  await input.sendKeys(text);
}

/** Opens the picker with that accessible label and chooses the option whose label is `option`. */
export async function choose(session, picker, option) {
  await click(session, picker);
  const entry = await waitUntil(
    () =>
      session.executeScript(
        `${FINDERS}
         const list = [...document.querySelectorAll("[role=listbox]")].find((l) => l.getAttribute("aria-label") === arguments[0]);
         if (!list) return null;
         const options = [...list.querySelectorAll("[role=option]")];
         // An option shows its label and then its hint: the label is the start of its text.
         const exact = options.find((o) => norm(o.firstElementChild ? o.firstElementChild.textContent : o.textContent) === arguments[1]);
         return exact || options.find((o) => norm(o.textContent).startsWith(arguments[1])) || null;`,
        picker,
        option,
      ),
    `the option ${option} in the picker ${picker}`,
  );
  await entry.click();
}

/** The text the picker's button shows (the chosen option's label and hint, or the placeholder). */
export async function pickerText(session, picker) {
  // Read from the page's text, not the driver's visible text, which leaves out a label that is
  // cut with an ellipsis.
  const [button] = await buttons(session, picker);
  if (!button) return null;
  const text = await session.executeScript("return arguments[0].textContent", button);
  return text.replace("▾", " ").replace(/\s+/g, " ").trim();
}

/**
 * The tick box whose label holds `text` (on the link card of `card` when given); answers its
 * element and whether it is ticked.
 */
export async function tickBox(session, text, card) {
  return waitUntil(
    () =>
      session.executeScript(
        `${FINDERS}
         const root = scopeOf(arguments[1]);
         if (!root) return null;
         for (const box of root.querySelectorAll("input[type=checkbox], [role=checkbox]")) {
           const input = box.matches("input");
           const label = input ? box.closest("label") : box;
           const text = norm(label ? label.textContent : "") || box.getAttribute("aria-label") || "";
           if (text.includes(arguments[0])) {
             return { element: label || box, on: input ? box.checked : box.getAttribute("aria-checked") === "true" };
           }
         }
         return null;`,
        text,
        card ?? null,
      ),
    `a tick box ${text}${card ? ` on the card of ${card}` : ""}`,
  );
}

export async function setTick(session, text, on, card) {
  if ((await tickBox(session, text, card)).on !== on) {
    // As with buttons: a dialog that is still closing may take the click; click once it is gone.
    await waitUntil(async () => {
      try {
        await (await tickBox(session, text, card)).element.click();
        return true;
      } catch (e) {
        if (e instanceof webdriverError.ElementClickInterceptedError) return false;
        throw e;
      }
    }, `the tick box ${text} to take a click`);
  }
  await waitUntil(async () => (await tickBox(session, text, card)).on === on, `${text} to be ${on ? "on" : "off"}`);
}

export async function openTab(session, label) {
  await click(session, label);
  await waitUntil(
    () =>
      session.executeScript(
        `return [...document.querySelectorAll("[role=tab]")].some((t) => t.textContent.trim() === arguments[0] && t.getAttribute("aria-selected") === "true");`,
        label,
      ),
    `the tab ${label} to be shown`,
  );
}

/** The activity log's rows, newest first: {name, status}. */
export function logRows(session) {
  return session.executeScript(`
    ${FINDERS}
    const heading = [...document.querySelectorAll("h1, h2, h3, h4, div, span")].find(
      (e) => e.children.length === 0 && norm(e.textContent).toLowerCase() === "activity");
    if (!heading) return [];
    let box = heading.parentElement;
    while (box && !box.querySelector("li, [role=listitem]")) box = box.parentElement;
    if (!box) return [];
    return [...box.querySelectorAll("li, [role=listitem]")].map((row) => {
      const parts = [...row.children].map((c) => norm(c.textContent));
      return { name: parts[0] ?? "", status: parts.slice(1).join(" ") };
    });`);
}

/** The rows of the lists in the current tab (outside the activity log): {name, status}. */
export function fileRows(session) {
  return session.executeScript(`
    ${FINDERS}
    const panel = document.querySelector("[role=tabpanel]") || document.body;
    return [...panel.querySelectorAll("li, [role=listitem]")].map((row) => {
      const parts = [...row.children].map((c) => norm(c.textContent));
      return { name: parts[0] ?? "", status: parts.slice(1).join(" ") };
    });`);
}

/** Waits until the log holds a row that passes `test`, and answers it. */
export async function waitForLogRow(session, test, what, ms = WAIT_MS) {
  let rows = [];
  return waitUntil(
    async () => (rows = await logRows(session)).find(test),
    `a log row ${what}`,
    ms,
  ).catch((e) => {
    throw new Error(`${e.message}\nlog: ${JSON.stringify(rows.slice(0, 40), null, 1)}`);
  });
}

/** The text of the link card of that folder (null when there is no such card). */
export function cardText(session, folder) {
  return session.executeScript(
    `${FINDERS}
     const card = scopeOf(arguments[0]);
     return card ? norm(card.innerText) : null;`,
    folder,
  );
}

/** The card's opacity (the card is dimmed while its link is paused). */
export function cardOpacity(session, folder) {
  return session.executeScript(
    `${FINDERS}
     const card = scopeOf(arguments[0]);
     return card ? Number(getComputedStyle(card).opacity) : null;`,
    folder,
  );
}

/** Keeps a picture of the window under the artefacts folder. */
export async function screenshot(session, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await session.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done))",
  );
  await sleep(300);
  const file = path.join(artifactsDir, `${name}.png`);
  fs.writeFileSync(file, await session.takeScreenshot(), "base64");
  return file;
}

/** The account button of the top bar: "Sign in · Settings" or "● {name} · Settings". */
export async function accountButtonText(session) {
  const found = await buttons(session, / · Settings$/);
  return found.length ? (await found[0].getText()).trim() : null;
}

/**
 * Starts the application signed out: a token that an earlier suite left in the session's keyring
 * is cleared and the page loaded again, so it starts without one.
 */
export async function openSignedOut(driver, home) {
  const session = await openApp(driver, home);
  const token = await call(session, "shell:token_get");
  if (token.ok) {
    await call(session, "shell:token_clear");
    await session.navigate().refresh();
    await waitUntil(
      async () => (await session.executeScript("return document.readyState")) === "complete",
      "the page to load again",
    );
  }
  return session;
}

/** Signs in through the Settings dialog with the stand-in's phone account; closes the dialog. */
export async function signInByPhone(session, service, { digits = PHONE_DIGITS, identifier = PHONE } = {}) {
  await click(session, "Sign in · Settings");
  await typeInto(session, "Mobile number", digits);
  await click(session, "Send code on WhatsApp");
  await waitForText(session, "Code sent on WhatsApp.");
  const codes = await waitUntil(async () => (await service.codes())[identifier] && (await service.codes()), "a code");
  await typeInto(session, "OTP", codes[identifier]);
  await click(session, "Verify");
  await waitForText(session, /Signed in as .+\./);
  await click(session, "✕");
  await waitUntil(async () => (await accountButtonText(session))?.startsWith("● "), "the account button to show the name");
}

/**
 * A fresh stand-in service and a window on a fresh home named `name`, signed in by phone:
 * { service, driver, home, session }. What it started is stopped again when a step fails.
 */
export async function openSignedIn(name) {
  const run = {};
  try {
    run.service = await startService();
    run.driver = await startDriver();
    run.home = makeHome(name);
    run.session = await openSignedOut(run.driver, run.home);
    await signInByPhone(run.session, run.service);
    return run;
  } catch (e) {
    await closeAll(run);
    throw e;
  }
}

/** Quits the window and stops its driver and the service, whichever of them were started. */
export async function closeAll({ session, driver, service }) {
  await quit(session);
  await driver?.stop();
  await service?.stop();
}

/**
 * Links a folder through "Watch a folder" and the dialog "Watch this folder", to an event of the
 * account or, with `create`, to a new event made in the dialog's form.
 */
export async function linkFolder(session, folder, event, { create = false, quality } = {}) {
  await call(session, "shell:test_pick", { paths: [folder] });
  await click(session, /Watch a folder$/);
  await waitForText(session, "Watch this folder");
  if (create) {
    await click(session, "Uploads to");
    await click(session, /Create a new event$/);
    await typeInto(session, "Event name", event);
    await click(session, "Create event");
    await waitUntil(async () => (await pickerText(session, "Uploads to"))?.startsWith(event), `the new event ${event} to be chosen`);
  } else {
    await choose(session, "Uploads to", event);
  }
  if (quality) await choose(session, "Quality", quality);
  await click(session, "Watch folder");
  await waitUntil(() => cardText(session, folder), `the card of ${folder}`);
  await waitForLogRow(session, (r) => r.status === `linked to ${event}`, `linked to ${event}`);
}

/** The links as folders.json holds them. */
export function storedLinks(home) {
  const file = path.join(home.config, "com.snapvale.desktop", "folders.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : [];
}

export function storedLink(home, folder) {
  return storedLinks(home).find((l) => l.path === folder);
}

export function ledgerFile(home, linkId) {
  return path.join(home.config, "com.snapvale.desktop", "ledger", `${linkId}.json`);
}

/** The link's ledger as its file holds it ({} when there is none). */
export function storedLedger(home, linkId) {
  const file = ledgerFile(home, linkId);
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
}

/** Presses keys where the focus is, as a keyboard user does. */
export async function press(session, ...keys) {
  const actions = session.actions({ async: true });
  for (const key of keys) actions.keyDown(key).keyUp(key);
  await actions.perform();
}

/**
 * What has the focus: its tag, its accessible label or text, and the title of the dialog that
 * holds it (null when it is in none).
 */
export function focused(session) {
  return session.executeScript(`
    const norm = (t) => (t || "").replace(/\\s+/g, " ").trim();
    const e = document.activeElement;
    if (!e || e === document.body) return { tag: "body", name: "", dialog: null };
    const dialog = e.closest("[role=dialog]");
    const title = dialog && document.getElementById(dialog.getAttribute("aria-labelledby"));
    return {
      tag: e.tagName.toLowerCase(),
      name: e.getAttribute("aria-label") || e.getAttribute("placeholder") || norm(e.textContent),
      dialog: dialog ? norm(title ? title.textContent : "") : null,
    };`);
}

/** Moves the focus to the button with that text or label, without clicking it. */
export async function focusButton(session, label) {
  const [button] = await waitUntil(async () => {
    const found = await buttons(session, label);
    return found.length > 0 && found;
  }, `a button ${label}`);
  await session.executeScript("arguments[0].focus()", button);
}

/**
 * The open list of the picker with that label: the highlighted option's label, and whether it
 * stands wholly inside the list's visible window.
 */
export function pickerHighlight(session, picker) {
  return session.executeScript(
    `const list = [...document.querySelectorAll("[role=listbox]")].find((l) => l.getAttribute("aria-label") === arguments[0]);
     if (!list) return null;
     const id = list.getAttribute("aria-activedescendant");
     const option = id && document.getElementById(id);
     if (!option) return { label: null, visible: false };
     const box = list.getBoundingClientRect();
     const r = option.getBoundingClientRect();
     return {
       label: (option.firstElementChild || option).textContent.trim(),
       visible: r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5,
       scrolled: list.scrollTop,
       scrolls: list.scrollHeight > list.clientHeight,
     };`,
    picker,
  );
}
