import { act, render, renderHook, screen } from "@testing-library/react";
import { StrictMode, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeBridge, settle } from "../../test/fakeBridge";
import { signIn } from "../../test/engineHarness";
import { FakeNative, link, ready } from "../../test/fakeNative";
import { App } from "../App";
import { setTransport } from "../bridge/client";
import { DEFAULT_SETTINGS, saveSettings } from "../lib/settings";
import { EngineProvider, useEngine } from ".";

let bridge: FakeBridge;

beforeEach(async () => {
  bridge = new FakeBridge();
  new FakeNative(bridge, [link("A"), link("B", { active: false })]);
  setTransport(bridge);
  saveSettings({ ...DEFAULT_SETTINGS });
  await settle();
  bridge.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

const wrapper = ({ children }: { children: ReactNode }) => <EngineProvider>{children}</EngineProvider>;

describe("useEngine", () => {
  test("outside the provider fails with its own message", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useEngine())).toThrow("useEngine outside <EngineProvider>");
  });

  test("publishes the state, then signedIn, then the operations, and re-renders on changes", async () => {
    signIn();
    const { result } = renderHook(() => useEngine(), { wrapper });
    await act(settle);
    expect(Object.keys(result.current)).toEqual([
      "links",
      "events",
      "eventsError",
      "rungs",
      "features",
      "loadingEvents",
      "live",
      "stats",
      "log",
      "signedIn",
      "refreshEvents",
      "createEvent",
      "reloadLinks",
      "addFolder",
      "patchLink",
      "dropFolder",
      "syncNow",
      "syncAll",
      "clearLog",
    ]);
    expect(result.current.links.map((l) => l.id)).toEqual(["A", "B"]);
    expect(result.current.live).toEqual(["A"]);
    expect(result.current.signedIn).toBe(true);
    expect(result.current.log.map((r) => r.status)).toEqual(["up to date"]);

    await act(() => result.current.patchLink("A", { active: false }));
    expect(result.current.links[0].active).toBe(false);
    expect(result.current.log[0].status).toBe("paused");
  });

  test("leaving the page takes the engine down", async () => {
    const { unmount } = renderHook(() => useEngine(), { wrapper });
    await act(settle);
    bridge.clear();
    unmount();
    expect(bridge.names().sort()).toEqual(["shell:unlisten", "stop_all_watches"]);
  });
});

describe("strict mode", () => {
  test("the double mount leaves one listener, one start and one run per photo", async () => {
    signIn();
    const { result } = renderHook(() => useEngine(), {
      wrapper: ({ children }) => (
        <StrictMode>
          <EngineProvider>{children}</EngineProvider>
        </StrictMode>
      ),
    });
    await act(settle);
    expect(bridge.count("shell:listen")).toBe(1);
    expect(bridge.count("list_events")).toBe(1);
    expect(result.current.live).toEqual(["A"]);
    await act(async () => {
      bridge.emit("watcher://file-ready", ready("A", "a.jpg"));
      await settle();
    });
    expect(bridge.count("compress_tier")).toBe(1);
    expect(result.current.stats.A).toEqual({ queued: 0, uploaded: 1, duplicate: 0, errors: 0 });
  });
});

describe("App", () => {
  test("mounts the engine under the page shell", async () => {
    signIn();
    render(<App />);
    await act(settle);
    expect(screen.getByText("● 1 watching")).toBeTruthy();
  });
});
