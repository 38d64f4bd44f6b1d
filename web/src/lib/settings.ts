import { invoke } from "../bridge/client";
import { BUILT_IN_BASE_URL, baseUrlEditable } from "./config";

export interface Settings {
  baseUrl: string;
  token: string | null;
  userName: string | null;
}

export const SETTINGS_KEY = "snapvale.settings";

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  baseUrl: BUILT_IN_BASE_URL,
  token: null,
  userName: null,
});

// The session token lives in the shell's protected store. It is read once before the page renders
// and kept here, so that reading the settings never has to wait for the shell.
let token: string | null = null;
let tokenWrites: Promise<void> = Promise.resolve();

/** Reads the protected token; the page renders after this, signed out when nothing answers. */
export async function loadProtectedToken(): Promise<void> {
  try {
    const stored = await invoke<unknown>("shell:token_get");
    token = typeof stored === "string" && stored !== "" ? stored : null;
  } catch {
    token = null;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function loadSettings(): Settings {
  let stored: unknown = {};
  try {
    const text = localStorage.getItem(SETTINGS_KEY);
    if (text !== null) stored = JSON.parse(text);
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
  if (!isRecord(stored)) return { ...DEFAULT_SETTINGS };
  const settings: Settings = { ...DEFAULT_SETTINGS, token };
  if ("userName" in stored) {
    settings.userName = typeof stored.userName === "string" ? stored.userName : null;
  }
  // A stored "token" key is never read: the token comes from the protected store alone.
  if (baseUrlEditable() && typeof stored.baseUrl === "string") settings.baseUrl = stored.baseUrl;
  return settings;
}

export function saveSettings(settings: Settings): void {
  localStorage.setItem(
    SETTINGS_KEY,
    JSON.stringify({ baseUrl: settings.baseUrl, userName: settings.userName }),
  );
  const next = settings.token ? settings.token : null;
  if (next === token) return;
  token = next;
  // Writes go out in order, so that a quick sign-out after a sign-in leaves the store empty. A
  // failed write leaves the token in memory for this run only.
  tokenWrites = tokenWrites
    .then(() =>
      next === null ? invoke("shell:token_clear") : invoke("shell:token_set", { token: next }),
    )
    .then(
      () => {},
      () => {},
    );
}

/** True when the record holds a session token. */
export function hasToken(settings: Settings): settings is Settings & { token: string } {
  return typeof settings.token === "string" && settings.token !== "";
}

