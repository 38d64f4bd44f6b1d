import { vi } from "vitest";
import { setTransport } from "../src/bridge/client";
import type { FolderLink, ScannedFile } from "../src/bridge/types";
import { Engine, statsFor } from "../src/engine/engine";
import { DEFAULT_SETTINGS, loadSettings, saveSettings } from "../src/lib/settings";
import { FakeBridge, type Held, settle } from "./fakeBridge";
import { FakeNative } from "./fakeNative";

export const TOKEN = "tok-1";

export function signIn(token = TOKEN) {
  saveSettings({ ...loadSettings(), token, userName: "Asha" });
}

export function signOut() {
  saveSettings({ ...loadSettings(), token: null, userName: null });
}

export interface Setup {
  links?: FolderLink[];
  scans?: Record<string, ScannedFile[]>;
  signedIn?: boolean;
  /** Commands whose calls wait for the test to answer them (see `holds`). */
  hold?: string[];
  /** Scripts the bridge before the engine starts. */
  before?: (native: FakeNative, bridge: FakeBridge) => void;
  /** Leaves the engine unstarted, for tests of the start itself. */
  noMount?: boolean;
}

export type Harness = Awaited<ReturnType<typeof startEngine>>;

let takeDown: (() => void) | null = null;

/** An engine against a fresh fake native side; the 15-second timer is faked, nothing else. */
export async function startEngine(setup: Setup = {}) {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  const bridge = new FakeBridge();
  const native = new FakeNative(bridge, setup.links ?? []);
  for (const [id, files] of Object.entries(setup.scans ?? {})) native.scans.set(id, files);
  setTransport(bridge);
  saveSettings({ ...DEFAULT_SETTINGS });
  if (setup.signedIn) signIn();
  setup.before?.(native, bridge);
  const holds: Record<string, Held> = {};
  for (const cmd of setup.hold ?? []) holds[cmd] = bridge.hold(cmd);
  await settle();
  bridge.clear();

  const engine = new Engine();
  const h = {
    engine,
    holds,
    bridge,
    native,
    state: () => engine.getState(),
    stats: (linkId: string) => statsFor(engine.getState().stats, linkId),
    /** Log rows oldest first, as "name | status | kind". */
    rows: () => [...engine.getState().log].reverse().map((r) => `${r.name} | ${r.status} | ${r.kind}`),
    mount: () => {
      takeDown = engine.mount();
      return takeDown;
    },
  };
  if (!setup.noMount) {
    h.mount();
    await settle();
  }
  return h;
}

export function stopEngine() {
  takeDown?.();
  takeDown = null;
  vi.useRealTimers();
}
