import { beforeEach, describe, expect, test, vi } from "vitest";
import { FakeBridge, settle } from "../../test/fakeBridge";
import { setTransport } from "../bridge/client";
import { BUILT_IN_BASE_URL, baseUrlEditable } from "./config";
import {
  DEFAULT_SETTINGS,
  SETTINGS_KEY,
  loadProtectedToken,
  loadSettings,
  saveSettings,
} from "./settings";

let store: string | null;
let bridge: FakeBridge;

async function withProtectedToken(token: string | null) {
  store = token;
  await loadProtectedToken();
}

beforeEach(async () => {
  store = null;
  bridge = new FakeBridge()
    .on("shell:token_get", () => store)
    .on("shell:token_set", (a) => {
      store = a.token as string;
      return null;
    })
    .on("shell:token_clear", () => {
      store = null;
      return null;
    });
  setTransport(bridge);
  await loadProtectedToken();
  bridge.clear();
});

describe("loadSettings", () => {
  test("without a stored record gives the defaults: built-in base URL, signed out", () => {
    expect(loadSettings()).toEqual({ baseUrl: BUILT_IN_BASE_URL, token: null, userName: null });
    expect(DEFAULT_SETTINGS.baseUrl).toMatch(/^https:\/\//);
  });

  test("takes the user name from the record and the token from the protected store", async () => {
    await withProtectedToken("tok-1");
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ userName: "Asha" }));
    expect(loadSettings()).toEqual({ baseUrl: BUILT_IN_BASE_URL, token: "tok-1", userName: "Asha" });
  });

  test("a token found in the stored record is never used", async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ token: "leaked", userName: "Asha" }));
    expect(loadSettings().token).toBeNull();
  });

  test.each([
    ["off (unset)", undefined, BUILT_IN_BASE_URL],
    ["off (\"true\")", "true", BUILT_IN_BASE_URL],
    ["on", "1", "http://127.0.0.1:47801"],
  ])("with the base-URL switch %s the base URL is %s", (_label, flag, expected) => {
    if (flag !== undefined) vi.stubEnv("VITE_SNAPVALE_BASE_URL_EDITABLE", flag);
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ baseUrl: "http://127.0.0.1:47801" }));
    expect(baseUrlEditable()).toBe(flag === "1");
    expect(loadSettings().baseUrl).toBe(expected);
  });

  test("with the switch on, a base URL that is not text falls back to the built-in one", () => {
    vi.stubEnv("VITE_SNAPVALE_BASE_URL_EDITABLE", "1");
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ baseUrl: null, userName: null }));
    expect(loadSettings()).toEqual({ ...DEFAULT_SETTINGS, token: null });
  });

  test.each([
    ["unparsable text", "{not json"],
    ["a JSON array", "[1,2]"],
    ["JSON null", "null"],
  ])("a corrupt record (%s) gives the defaults and counts as signed out", async (_label, text) => {
    await withProtectedToken("tok-1");
    localStorage.setItem(SETTINGS_KEY, text);
    expect(loadSettings()).toEqual({ ...DEFAULT_SETTINGS });
  });

  test("a failing protected store leaves the page signed out", async () => {
    bridge.fail("shell:token_get", "no secret service");
    await loadProtectedToken();
    expect(loadSettings().token).toBeNull();
  });
});

describe("saveSettings", () => {
  test("stores base URL and user name in the clear and the token only in the protected store", async () => {
    saveSettings({ baseUrl: BUILT_IN_BASE_URL, token: "secret-token", userName: "Asha" });
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual({ baseUrl: BUILT_IN_BASE_URL, userName: "Asha" });
    expect(localStorage.getItem(SETTINGS_KEY)).not.toContain("secret-token");
    expect(loadSettings()).toEqual({ baseUrl: BUILT_IN_BASE_URL, token: "secret-token", userName: "Asha" });
    await settle();
    expect(store).toBe("secret-token");
    await loadProtectedToken();
    expect(loadSettings().token).toBe("secret-token");
  });

  test("signing out clears the protected store; an unchanged token is not written again", async () => {
    saveSettings({ baseUrl: BUILT_IN_BASE_URL, token: "t1", userName: "Asha" });
    saveSettings({ baseUrl: BUILT_IN_BASE_URL, token: "t1", userName: "Asha B" });
    saveSettings({ baseUrl: BUILT_IN_BASE_URL, token: null, userName: null });
    await settle();
    expect(bridge.names()).toEqual(["shell:token_set", "shell:token_clear"]);
    expect(store).toBeNull();
    expect(loadSettings()).toEqual({ ...DEFAULT_SETTINGS });
  });

  test("a failed write to the protected store keeps the token for this run", async () => {
    bridge.fail("shell:token_set", "store locked");
    saveSettings({ baseUrl: BUILT_IN_BASE_URL, token: "t1", userName: null });
    await settle();
    expect(loadSettings().token).toBe("t1");
  });
});
