import { act, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { setTransport } from "../src/bridge/client";
import type { EventSummary, FeatureGate, FolderLink, RungGate } from "../src/bridge/types";
import { EngineProvider } from "../src/engine";
import { DEFAULT_SETTINGS, saveSettings } from "../src/lib/settings";
import { signIn } from "./engineHarness";
import { FakeBridge, settle } from "./fakeBridge";
import { FakeNative } from "./fakeNative";

export interface PageSetup {
  links?: FolderLink[];
  events?: EventSummary[];
  signedIn?: boolean;
  userName?: string | null;
  rungs?: Partial<RungGate>;
  features?: Partial<FeatureGate>;
  /** Scripts the bridge before the page starts. */
  before?: (native: FakeNative, bridge: FakeBridge) => void;
}

export function event(id: string, fields: Partial<EventSummary> = {}): EventSummary {
  return {
    id,
    title: `Event ${id}`,
    date: null,
    status: null,
    role: null,
    free_mark: null,
    ...fields,
  };
}

/**
 * Renders `ui` inside a real engine against a fake native side, and lets the engine's start run
 * to its end. The account's gates lock nothing unless the setup says so.
 */
export async function renderWithEngine(ui: ReactElement, setup: PageSetup = {}) {
  const bridge = new FakeBridge();
  const native = new FakeNative(bridge, setup.links ?? []);
  native.events = setup.events ?? [];
  bridge
    .on("fetch_rungs", () => ({
      allowed: [],
      locked: [],
      min_plan: null,
      message: null,
      ...setup.rungs,
    }))
    .on("fetch_features", () => ({
      allowed: [],
      locked: [],
      min_plan: null,
      messages: {},
      ...setup.features,
    }));
  setTransport(bridge);
  saveSettings({ ...DEFAULT_SETTINGS });
  if (setup.signedIn) signIn();
  if (setup.signedIn && setup.userName !== undefined) {
    saveSettings({ ...DEFAULT_SETTINGS, token: "tok-1", userName: setup.userName });
  }
  setup.before?.(native, bridge);
  await settle();
  bridge.clear();
  const view = render(<EngineProvider>{ui}</EngineProvider>);
  await act(settle);
  return { ...view, bridge, native };
}

/** Lets every pending answer and what follows from it run, inside React's act. */
export const flush = () => act(settle);
