import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeBridge, settle } from "../../test/fakeBridge";
import { invoke, listen, setTransport } from "./client";
import { BridgeFailure } from "./failure";
import { NO_SHELL_TEXT, webkitTransport } from "./transport";

describe("invoke", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge();
    setTransport(bridge);
  });

  test("sends the name and arguments and gives the answer", async () => {
    bridge.on("list_links", () => [{ id: "a" }]);
    await expect(invoke("list_links", {})).resolves.toEqual([{ id: "a" }]);
    expect(bridge.calls).toEqual([{ cmd: "list_links", args: {} }]);
  });

  const PUT_FAILED = "PUT failed (500 Internal Server Error)";
  const FULL = "storage_full: the event is full";
  test.each([
    ["an Error from the shell", new Error("folder not found: /x"), "folder not found: /x", null],
    ["a plain text", "no_account", "no_account", "no_account"],
    ["an object with a message", { message: PUT_FAILED }, PUT_FAILED, null],
    ["a text that a service code opens", new Error(FULL), FULL, "storage_full"],
  ])("rejects with one failure: the text unchanged and its code, for %s", async (_label, reason, text, code) => {
    bridge.on("scan_folder", () => {
      throw reason;
    });
    const failure = await invoke("scan_folder", { linkId: "a" }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(BridgeFailure);
    expect(failure).toMatchObject({ text, code });
    expect(String(failure)).toBe(text);
  });
});

describe("listen", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge().on("shell:listen", () => null).on("shell:unlisten", () => null);
    setTransport(bridge);
  });

  test("asks the shell once per event and routes each payload to every handler of its name", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const other = vi.fn();
    const offFirst = await listen("watcher://file-ready", first);
    const offSecond = await listen("watcher://file-ready", second);
    await listen("something-else", other);
    expect(bridge.argsOf("shell:listen")).toEqual([
      { event: "watcher://file-ready" },
      { event: "something-else" },
    ]);

    bridge.emit("watcher://file-ready", { link_id: "a" });
    expect(first).toHaveBeenCalledWith({ link_id: "a" });
    expect(second).toHaveBeenCalledWith({ link_id: "a" });
    expect(other).not.toHaveBeenCalled();

    offFirst();
    offFirst();
    expect(bridge.count("shell:unlisten")).toBe(0);
    offSecond();
    await settle();
    expect(bridge.argsOf("shell:unlisten")).toEqual([{ event: "watcher://file-ready" }]);
    bridge.emit("watcher://file-ready", { link_id: "b" });
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(1);
  });

  test("a refused listen rejects with its text and leaves no handler behind", async () => {
    bridge.fail("shell:listen", "command shell:listen not found");
    const handler = vi.fn();
    await expect(listen("watcher://file-ready", handler)).rejects.toStrictEqual(
      new BridgeFailure("command shell:listen not found"),
    );
    bridge.emit("watcher://file-ready", {});
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("the WebKit transport", () => {
  afterEach(() => {
    delete window.webkit;
    delete window.__snapvaleEvent;
  });

  test("posts {cmd, args} to the shell's handler and hands on its rejection text", async () => {
    const postMessage = vi.fn((message: { cmd: string }) =>
      message.cmd === "list_links" ? Promise.resolve([]) : Promise.reject(new Error("command nope not found")),
    );
    window.webkit = { messageHandlers: { snapvale: { postMessage } } };
    setTransport(webkitTransport());
    await expect(invoke("list_links")).resolves.toEqual([]);
    await expect(invoke("nope", { a: 1 })).rejects.toStrictEqual(
      new BridgeFailure("command nope not found"),
    );
    expect(postMessage.mock.calls.map((c) => c[0])).toEqual([
      { cmd: "list_links", args: {} },
      { cmd: "nope", args: { a: 1 } },
    ]);
  });

  test("events that the shell evaluates reach the listeners", async () => {
    const postMessage = vi.fn(() => Promise.resolve(null));
    window.webkit = { messageHandlers: { snapvale: { postMessage } } };
    setTransport(webkitTransport());
    const handler = vi.fn();
    await listen("watcher://file-ready", handler);
    window.__snapvaleEvent?.("watcher://file-ready", { rel_path: "a.jpg" });
    expect(handler).toHaveBeenCalledWith({ rel_path: "a.jpg" });
  });

  test("without the shell every call fails with a clear text", async () => {
    setTransport(webkitTransport());
    await expect(invoke("list_links")).rejects.toStrictEqual(new BridgeFailure(NO_SHELL_TEXT));
  });
});
