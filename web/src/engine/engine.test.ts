import { afterEach, describe, expect, test, vi } from "vitest";
import { settle } from "../../test/fakeBridge";
import { TOKEN, signIn, signOut, startEngine, stopEngine } from "../../test/engineHarness";
import { link, photo, ready } from "../../test/fakeNative";
import { BridgeFailure } from "../bridge/failure";
import type { MarkEntry, QualityTier } from "../bridge/types";
import { FILE_READY_EVENT, RECONCILE_MS, holdsQueue } from "./engine";

afterEach(() => {
  stopEngine();
});

const photos = (linkId: string, n: number) =>
  Array.from({ length: n }, (_, i) => photo(linkId, `p${i + 1}.jpg`, 1000 + i, 50 + i));

const tick = async () => {
  vi.advanceTimersByTime(RECONCILE_MS);
  await settle();
};

describe("start", () => {
  test("signed out with two active links: both scanned and queued, each run waits once, no watch", async () => {
    const h = await startEngine({
      links: [link("A"), link("B")],
      scans: { A: [photo("A", "a1.jpg")], B: [photo("B", "b1.jpg"), photo("B", "b2.jpg")] },
    });
    expect(h.bridge.argsOf("scan_folder")).toEqual([{ linkId: "A" }, { linkId: "B" }]);
    expect(h.rows()).toEqual([
      "A | 1 file(s) to send | info",
      "a1.jpg | waiting — sign in to upload | info",
      "B | 2 file(s) to send | info",
      "a1.jpg | waiting — sign in to upload | info",
    ]);
    expect([h.stats("A").queued, h.stats("B").queued]).toEqual([1, 2]);
    expect(h.bridge.count("start_watch")).toBe(0);
    expect(h.bridge.count("compress_tier")).toBe(0);
    expect(h.bridge.count("list_events")).toBe(0);
    expect(h.state()).toMatchObject({ events: [], eventsError: "Sign in to load your events.", live: [] });
  });

  test("signed in: listens, loads links, events and gates, reconciles the watches, then scans", async () => {
    const event = { id: "e1", title: "Wedding", date: null, status: null, role: null, free_mark: null };
    const h = await startEngine({
      signedIn: true,
      links: [link("A"), link("B", { active: false })],
      before: (native) => {
        native.events = [event];
        native.watches.add("stray");
      },
    });
    expect(h.bridge.names()).toEqual([
      "shell:listen",
      "list_links",
      "list_events",
      "fetch_rungs",
      "fetch_features",
      "active_watches",
      "stop_watch",
      "start_watch",
      "active_watches",
      "scan_folder",
      "update_link",
      "list_links",
    ]);
    expect(h.bridge.argsOf("shell:listen")).toEqual([{ event: FILE_READY_EVENT }]);
    expect(h.bridge.argsOf("start_watch")).toEqual([{ linkId: "A", root: "/photos/A", stableMs: 2000 }]);
    expect(h.bridge.argsOf("update_link")).toEqual([{ id: "A", touchSync: true }]);
    expect(h.state()).toMatchObject({
      events: [event],
      eventsError: null,
      loadingEvents: false,
      live: ["A"],
      rungs: { locked: ["maximum"] },
      features: { locked: ["watched_folder_sync"] },
    });
    expect(h.rows()).toEqual(["A | up to date | info"]);
  });

  test("a failing list_links ends the start silently; the timer runs all the same", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A")],
      before: (_native, bridge) => bridge.fail("list_links", "read folders.json: Permission denied"),
    });
    expect(h.bridge.names()).toEqual(["shell:listen", "list_links"]);
    expect(h.rows()).toEqual([]);
    await tick();
    expect(h.bridge.count("active_watches")).toBeGreaterThan(0);
  });

  test("taking down stops the timer, the listening and every watch", async () => {
    const h = await startEngine({ signedIn: true, links: [link("A")] });
    stopEngine();
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await settle();
    expect(h.bridge.names().slice(-2).sort()).toEqual(["shell:unlisten", "stop_all_watches"]);
    h.bridge.clear();
    await tick();
    h.bridge.emit(FILE_READY_EVENT, ready("A", "late.jpg"));
    await settle();
    expect(h.bridge.calls).toEqual([]);
  });

  test("taken down while the links load: events, watches and scans never start", async () => {
    const h = await startEngine({ signedIn: true, links: [link("A")], noMount: true });
    const links = h.bridge.hold("list_links");
    const down = h.mount();
    await settle();
    down();
    links.release();
    await settle();
    expect(h.bridge.names()).toEqual(["shell:listen", "list_links", "shell:unlisten", "stop_all_watches"]);
  });
});

describe("watch rule", () => {
  test("every 15 seconds: starts what is wanted, never restarts a running watch, stops all after sign-out", async () => {
    const h = await startEngine({ signedIn: true, links: [link("A"), link("B", { active: false })] });
    expect(h.state().live).toEqual(["A"]);

    h.native.links[1].active = true;
    await h.engine.reloadLinks();
    h.bridge.clear();
    await tick();
    expect(h.bridge.names()).toEqual(["active_watches", "start_watch", "active_watches"]);
    expect(h.bridge.argsOf("start_watch")).toEqual([{ linkId: "B", root: "/photos/B", stableMs: 2000 }]);
    expect(h.state().live).toEqual(["A", "B"]);

    signOut();
    h.bridge.clear();
    await tick();
    expect(h.bridge.argsOf("stop_watch")).toEqual([{ linkId: "A" }, { linkId: "B" }]);
    expect(h.state().live).toEqual([]);
  });

  test("a watch that cannot start is logged and the rule goes on with the next link", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A"), link("B")],
      before: (native, bridge) =>
        bridge.on("start_watch", (a) => {
          if (a.linkId === "A") throw new Error("watch /photos/A: No such file or directory");
          native.watches.add(a.linkId as string);
          return null;
        }),
    });
    expect(h.rows()).toContain("A | watch /photos/A: No such file or directory | err");
    expect(h.state().live).toEqual(["B"]);
  });

  test.each([
    ["active_watches", true],
    ["stop_watch", false],
  ])("a failing %s ends the rule silently and leaves live as it was", async (cmd, signedIn) => {
    const h = await startEngine({ signedIn: true, links: [link("A"), link("B")] });
    expect(h.state().live).toEqual(["A", "B"]);
    if (!signedIn) signOut();
    h.native.watches.delete("B");
    h.bridge.fail(cmd, "watcher lock poisoned");
    const rowsBefore = h.rows();
    h.bridge.clear();
    await tick();
    expect(h.bridge.count("start_watch")).toBe(0);
    expect(h.bridge.names().filter((n) => n === "active_watches").length).toBeLessThanOrEqual(1);
    expect(h.state().live).toEqual(["A", "B"]);
    expect(h.rows()).toEqual(rowsBefore);
  });
});

describe("queueing", () => {
  test("a photo announced and scanned while queued enters once; once done it may come again", async () => {
    const h = await startEngine({ links: [link("A")], scans: { A: [photo("A", "a.jpg")] } });
    h.bridge.emit(FILE_READY_EVENT, ready("A", "a.jpg"));
    await h.engine.syncNow("A");
    expect(h.stats("A").queued).toBe(1);
    expect(h.rows().filter((r) => r.includes("waiting"))).toHaveLength(1);
    expect(h.rows().filter((r) => r === "A | 1 file(s) to send | info")).toHaveLength(2);

    signIn();
    await h.engine.refreshEvents();
    await settle();
    expect(h.native.compressed()).toEqual(["/photos/A/a.jpg"]);
    expect(h.stats("A")).toEqual({ queued: 0, uploaded: 1, duplicate: 0, errors: 0 });

    h.bridge.emit(FILE_READY_EVENT, ready("A", "a.jpg"));
    await settle();
    expect(h.native.compressed()).toEqual(["/photos/A/a.jpg", "/photos/A/a.jpg"]);
  });

  test("photos of a paused link or of no known link are refused and start no run", async () => {
    const h = await startEngine({ signedIn: true, links: [link("A", { active: false })] });
    h.bridge.clear();
    h.bridge.emit(FILE_READY_EVENT, ready("A", "a.jpg"));
    h.bridge.emit(FILE_READY_EVENT, ready("Z", "z.jpg"));
    await settle();
    expect(h.bridge.calls).toEqual([]);
    expect(h.state().stats).toEqual({});
    expect(h.rows()).toEqual([]);
  });
});

describe("runner", () => {
  test("uploads one record per photo with the link's tier and event, and gathers the queue item's size and time", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A", { quality: "hi_res" as QualityTier, event_id: "ev-9" })],
      scans: { A: [photo("A", "day1/IMG_7.PNG", 1234, 99)] },
    });
    expect(h.bridge.argsOf("compress_tier")).toEqual([
      { srcPath: "/photos/A/day1/IMG_7.PNG", destPath: null, tier: "hi_res" },
    ]);
    expect(h.bridge.argsOf("create_session")).toEqual([
      { base: expect.any(String), token: TOKEN, eventId: "ev-9", totalFiles: 0, totalBytes: 0 },
    ]);
    const [upload] = h.bridge.argsOf("upload_files");
    expect(upload).toMatchObject({ token: TOKEN, eventId: "ev-9", sessionId: "session-1" });
    expect(upload.files).toEqual([
      expect.objectContaining({
        client_file_id: "day1/IMG_7.PNG",
        filename: "IMG_7.jpg",
        folder_path: "day1",
        upload_quality: "hi_res",
        size: 500_000,
      }),
    ]);
    expect(h.native.ledgers.get("A")).toEqual([[["day1/IMG_7.PNG", 1234, 99, "uploaded"]]]);
    expect(h.bridge.argsOf("update_link")).toContainEqual({ id: "A", addUploaded: 1, touchSync: true });
    expect(h.rows()).toEqual([
      "A | 1 file(s) to send | info",
      "IMG_7.PNG | compressing… | work",
      "IMG_7.PNG | uploaded · 1.9 MB → 488 KB | ok",
    ]);
  });

  test.each([
    ["uploaded", { status: "uploaded" }, "uploaded · 1.9 MB → 488 KB", "ok", "uploaded"],
    ["duplicate", { status: "duplicate" }, "duplicate · already in the event", "dup", "duplicate"],
    ["an error result", { status: "error", error: "file too large" }, "error · file too large", "err", "errors"],
    ["an error result without a text", { status: "error", error: null }, "error · upload failed", "err", "errors"],
    ["an empty answer", [], "error · upload failed", "err", "errors"],
  ] as const)("%s: logged, counted and gathered; the session stays", async (_label, answer, status, kind, count) => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A")],
      scans: { A: photos("A", 2) },
      before: (native) => native.uploadsInTurn(answer, answer),
    });
    expect(h.rows().filter((r) => r.endsWith(`| ${kind}`))).toEqual([
      `p1.jpg | ${status} | ${kind}`,
      `p2.jpg | ${status} | ${kind}`,
    ]);
    expect(h.stats("A")).toMatchObject({ queued: 0, [count]: 2 });
    expect(h.bridge.count("create_session")).toBe(1);
    const outcome = kind === "ok" ? "uploaded" : kind === "dup" ? "duplicate" : "error";
    expect(h.native.ledgers.get("A")).toEqual([
      [
        ["p1.jpg", 1000, 50, outcome],
        ["p2.jpg", 1001, 51, outcome],
      ],
    ]);
  });

  test.each([
    ["compress_tier", 2, "Error: decode /photos/A/p2.jpg: not a known image format", "decode /photos/A/p2.jpg: not a known image format", "session-2"],
    ["create_session", 1, "create session failed (403 Forbidden)", "create session failed (403 Forbidden)", "session-1"],
    ["upload_files", 2, "network: Timeout was reached", "network: Timeout was reached", "session-2"],
  ])("a failing %s gives an error note, forgets the session, and the run goes on", async (cmd, nth, text, note, lastSession) => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A")],
      scans: { A: photos("A", 3) },
      before: (native) => native.failNth(cmd, nth, text),
    });
    const failed = `p${nth}.jpg | error · ${note} | err`;
    expect(h.rows()).toContain(failed);
    expect(h.stats("A")).toEqual({ queued: 0, uploaded: 2, duplicate: 0, errors: 1 });
    expect(h.bridge.count("create_session")).toBe(2);
    expect(h.bridge.argsOf("upload_files").at(-1)?.sessionId).toBe(lastSession);
    expect(h.native.ledgers.get("A")?.flat().map((e) => e[3])).toEqual(
      [1, 2, 3].map((i) => (i === nth ? "error" : "uploaded")),
    );
  });

  test("each upload's stored count and sync time reach the published links without listing them again", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A", { uploaded: 4 }), link("B", { uploaded: 7, active: false })],
      scans: { A: photos("A", 3) },
      before: (native) => native.uploadsInTurn({ status: "uploaded" }, { status: "duplicate" }, { status: "uploaded" }),
    });
    const listed = h.bridge.count("list_links");
    expect(h.stats("A").uploaded).toBe(2);
    expect(h.state().links.map((l) => [l.id, l.uploaded, l.last_sync_ms])).toEqual([
      ["A", 6, 1_700_000_000_000],
      ["B", 7, null],
    ]);
    expect(h.state().links).toEqual(h.native.links);
    expect(h.bridge.count("list_links")).toBe(listed);
  });

  test("an upload's count answered after its link was removed does not bring the link back", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A")],
      scans: { A: photos("A", 1) },
      hold: ["update_link"],
    });
    const update = h.holds.update_link;
    await settle();
    update.release(); // the scan's sync stamp
    await settle();
    expect(update.pending).toBe(1);
    expect(h.bridge.argsOf("update_link").at(-1)).toEqual({ id: "A", addUploaded: 1, touchSync: true });
    const answer = { ...h.native.links[0], uploaded: 1 };
    await h.engine.dropFolder("A");
    update.release(answer);
    await settle();
    expect(h.state().links).toEqual([]);
  });

  test("originals are moved after an upload or a duplicate only; failing moves and counts are ignored", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A", { file_originals: true })],
      scans: { A: photos("A", 3) },
      before: (native, bridge) => {
        native.uploadsInTurn({ status: "uploaded" }, { status: "duplicate" }, { status: "error", error: "bad" });
        bridge.fail("move_ingested", "copy /photos/A/p1.jpg: No space left on device");
        bridge.fail("update_link", "commit links: No space left on device");
      },
    });
    expect(h.bridge.argsOf("move_ingested")).toEqual([
      { path: "/photos/A/p1.jpg", outcome: "success" },
      { path: "/photos/A/p2.jpg", outcome: "duplicate" },
    ]);
    expect(h.bridge.argsOf("update_link").filter((a) => a.addUploaded)).toEqual([
      { id: "A", addUploaded: 1, touchSync: true },
    ]);
    expect(h.stats("A")).toEqual({ queued: 0, uploaded: 1, duplicate: 1, errors: 1 });
    expect(h.native.ledgers.get("A")?.flat()).toHaveLength(3);
  });

  test("signing out mid-run: the photo in work finishes with its token, the next one waits at the head", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A")],
      scans: { A: photos("A", 2) },
      hold: ["compress_tier"],
    });
    const compress = h.holds.compress_tier;
    expect(compress.pending).toBe(1);
    signOut();
    compress.release();
    await settle();
    expect(h.bridge.argsOf("upload_files").map((a) => a.token)).toEqual([TOKEN]);
    expect(h.rows().slice(-2)).toEqual([
      "p1.jpg | uploaded · 1.9 MB → 488 KB | ok",
      "p2.jpg | waiting — sign in to upload | info",
    ]);
    expect(h.stats("A").queued).toBe(1);
    expect(compress.pending).toBe(0);

    // Signing in takes up the photo that waited.
    signIn();
    await h.engine.refreshEvents();
    await compress.drain();
    expect(h.rows().at(-1)).toBe("p2.jpg | uploaded · 1.9 MB → 488 KB | ok");
    expect(h.stats("A")).toMatchObject({ queued: 0, uploaded: 2 });
  });
});

describe("holds", () => {
  test.each([
    ["unauthorized: session expired — sign in again in Settings", true],
    ["storage_full", true],
    ["storage_full: Your storage is full", true],
    ["quality_locked (maximum)", true],
    ["upload_forbidden-x", true],
    ["uploads_off", true],
    ["uploads_offline: try later", false],
    ["storage_full2", false],
    ["unauthorized_x", false],
    ["storage_fullé", false],
    ["Unauthorized: x", false],
    [" unauthorized", false],
    ["network: unauthorized", false],
  ])("%s holds: %s", (note, held) => {
    expect(holdsQueue(note)).toBe(held);
  });

  test.each([
    ["a result error", { status: "error", error: "storage_full: Your storage is full" }, "storage_full: Your storage is full", true],
    ["a refused upload", "unauthorized: session expired — sign in again in Settings", "unauthorized: session expired — sign in again in Settings", true],
    ["a note that only looks like a code", { status: "error", error: "uploads_offline: try later" }, "uploads_offline: try later", false],
  ] as const)("%s on the second photo", async (_label, answer, note, held) => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A"), link("B")],
      scans: { A: photos("A", 4), B: [photo("B", "b.jpg")] },
      before: (native) => native.uploadsInTurn({ status: "uploaded" }, answer),
    });
    const sent = h.native.compressed().map((p) => p.slice(p.lastIndexOf("/") + 1));
    if (held) {
      expect(sent).toEqual(["p1.jpg", "p2.jpg", "b.jpg"]);
      expect(h.rows()).toContain(`A | 2 file(s) held — ${note} | err`);
      // Saved at the hold, before the other link's photo was taken.
      expect(h.bridge.argsOf("ledger_mark")).toEqual([
        { linkId: "A", entries: [["p1.jpg", 1000, 50, "uploaded"], ["p2.jpg", 1001, 51, "error"]] },
        { linkId: "B", entries: [["b.jpg", 1000, 5, "uploaded"]] },
      ]);
      expect(h.stats("A")).toEqual({ queued: 0, uploaded: 1, duplicate: 0, errors: 1 });
    } else {
      expect(sent).toEqual(["p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "b.jpg"]);
      expect(h.rows().some((r) => r.includes("held"))).toBe(false);
    }
  });
});

describe("ledger saves", () => {
  test("the 20th entry of a link saves all 20; the end of the run saves the rest, only for links with entries", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A"), link("B")],
      scans: { A: photos("A", 27) },
    });
    const marks = h.bridge.argsOf("ledger_mark");
    expect(marks.map((m) => [m.linkId, (m.entries as MarkEntry[]).length])).toEqual([
      ["A", 20],
      ["A", 7],
    ]);
    expect((marks[0].entries as MarkEntry[]).map((e) => e[0])).toEqual(
      Array.from({ length: 20 }, (_, i) => `p${i + 1}.jpg`),
    );
    const names = h.bridge.names();
    const compresses = names.flatMap((n, i) => (n === "compress_tier" ? [i] : []));
    expect(names.indexOf("ledger_mark")).toBeLessThan(compresses[20]);
  });

  test("a photo that arrives while the run saves its entries is taken up by a new run", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A")],
      scans: { A: photos("A", 1) },
      hold: ["ledger_mark"],
    });
    expect(h.holds.ledger_mark.pending).toBe(1);
    h.bridge.emit(FILE_READY_EVENT, ready("A", "late.jpg"));
    await settle();
    expect(h.native.compressed()).toHaveLength(1);
    await h.holds.ledger_mark.drain();
    expect(h.native.compressed()).toEqual(["/photos/A/p1.jpg", "/photos/A/late.jpg"]);
    expect(h.stats("A")).toMatchObject({ queued: 0, uploaded: 2 });
  });

  test("a failed save keeps its entries, silently, for the link's next save", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A")],
      scans: { A: photos("A", 2) },
      before: (_native, bridge) => bridge.fail("ledger_mark", "commit ledger: Read-only file system"),
    });
    expect(h.rows().filter((r) => r.endsWith("| err"))).toEqual([]);
    h.bridge.on("ledger_mark", (a) => (a.entries as MarkEntry[]).length);
    h.bridge.emit(FILE_READY_EVENT, ready("A", "p3.jpg", 7, 8));
    await settle();
    const marks = h.bridge.argsOf("ledger_mark");
    expect(marks.at(-1)?.entries).toEqual([
      ["p1.jpg", 1000, 50, "uploaded"],
      ["p2.jpg", 1001, 51, "uploaded"],
      ["p3.jpg", 7, 8, "uploaded"],
    ]);
  });
});

describe("changing links", () => {
  test("pausing with 3 queued logs them held and lets the photo in work finish", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A")],
      scans: { A: photos("A", 4) },
      hold: ["compress_tier"],
    });
    expect(h.stats("A").queued).toBe(4);
    await h.engine.patchLink("A", { active: false });
    expect(h.bridge.argsOf("update_link").at(-1)).toEqual({ id: "A", active: false });
    expect(h.rows()).toContain("A | paused — 3 file(s) held | info");
    expect(h.stats("A").queued).toBe(1);
    expect(h.state().live).toEqual([]);

    h.holds.compress_tier.release();
    await settle();
    expect(h.native.compressed()).toEqual(["/photos/A/p1.jpg"]);
    expect(h.stats("A")).toMatchObject({ queued: 0, uploaded: 1 });
  });

  test("pausing with nothing queued logs paused; resuming scans the link again", async () => {
    const h = await startEngine({ signedIn: true, links: [link("A")] });
    await h.engine.patchLink("A", { active: false });
    expect(h.rows().at(-1)).toBe("A | paused | info");
    await h.engine.syncNow("A");
    expect(h.rows().at(-1)).toBe("A | paused — resume to sync | info");

    h.native.scans.set("A", [photo("A", "new.jpg")]);
    await h.engine.patchLink("A", { active: true });
    await settle();
    expect(h.rows()).toContain("A | 1 file(s) to send | info");
    expect(h.state().live).toEqual(["A"]);
    expect(h.stats("A").uploaded).toBe(1);
  });

  test("removing a link mid-run drops its queue and its unsaved entries; linking the folder again queues its photos at once", async () => {
    const h = await startEngine({
      signedIn: true,
      links: [link("A")],
      scans: { A: photos("A", 3) },
      hold: ["compress_tier"],
    });
    const compress = h.holds.compress_tier;
    compress.release();
    await settle();
    expect(compress.pending).toBe(1); // p1 done and gathered, p2 in work

    await h.engine.dropFolder("A");
    expect(h.bridge.argsOf("stop_watch")).toEqual([{ linkId: "A" }]);
    expect(h.bridge.argsOf("remove_link")).toEqual([{ id: "A" }]);
    expect(h.state().links).toEqual([]);
    expect(h.state().live).toEqual([]);
    compress.release();
    await settle();
    expect(h.native.compressed()).toHaveLength(2);
    expect(h.bridge.count("ledger_mark")).toBe(0);
    expect(h.stats("A").queued).toBe(0);

    await h.engine.addFolder("/photos/A", { id: "ev-A", title: "Wedding" }, "standard");
    await compress.drain();
    expect(h.rows()).toContain("A | linked to Wedding | info");
    expect(h.native.compressed()).toHaveLength(5);
    expect(h.bridge.argsOf("ledger_mark")).toEqual([
      { linkId: "A", entries: photos("A", 3).map((p) => [p.rel_path, p.size, p.mtime_ms, "uploaded"]) },
    ]);
  });
});

describe("syncNow", () => {
  test("an unknown link is left alone", async () => {
    const h = await startEngine({ signedIn: true, links: [link("A")] });
    h.bridge.clear();
    await h.engine.syncNow("nope");
    expect(h.bridge.calls).toEqual([]);
  });

  test.each([
    ["scan_folder", "read ledger: Permission denied"],
    ["update_link", "commit links: Read-only file system"],
    ["list_links", "read folders.json: Permission denied"],
  ])("a failing %s is logged with its text", async (cmd, text) => {
    const h = await startEngine({ signedIn: true, links: [link("A")] });
    h.bridge.fail(cmd, text);
    await expect(h.engine.syncNow("A")).resolves.toBeUndefined();
    expect(h.rows().at(-1)).toBe(`A | ${text} | err`);
  });
});

describe("events", () => {
  const event = (id: string) => ({ id, title: id, date: null, status: null, role: null, free_mark: null });

  test("a failing list_events sets the error and leaves events and gates; failing gates are ignored", async () => {
    const h = await startEngine({ signedIn: true, before: (native) => (native.events = [event("e1")]) });
    const { rungs, features } = h.state();

    h.bridge.fail("list_events", "session expired — sign in again in Settings");
    h.bridge.clear();
    await h.engine.refreshEvents();
    expect(h.bridge.names()).toEqual(["list_events"]);
    expect(h.state()).toMatchObject({
      events: [event("e1")],
      eventsError: "session expired — sign in again in Settings",
      loadingEvents: false,
    });

    h.bridge.on("list_events", () => [event("e2")]);
    h.bridge.fail("fetch_rungs", "network: x").fail("fetch_features", "network: y");
    await h.engine.refreshEvents();
    expect(h.state()).toMatchObject({ events: [event("e2")], eventsError: null, rungs, features });
  });

  test("loading shows while the events load; signed out empties them and keeps the gates", async () => {
    const h = await startEngine({ signedIn: true, before: (native) => (native.events = [event("e1")]) });
    const held = h.bridge.hold("list_events");
    const refresh = h.engine.refreshEvents();
    expect(h.state().loadingEvents).toBe(true);
    held.release();
    await refresh;
    expect(h.state().loadingEvents).toBe(false);

    const { rungs } = h.state();
    signOut();
    await h.engine.refreshEvents();
    expect(h.state()).toMatchObject({ events: [], eventsError: "Sign in to load your events.", rungs });
  });

  test("createEvent: refused signed out, adds a new event at the head, leaves a known one", async () => {
    const h = await startEngine({ before: (native) => (native.events = [event("e1")]) });
    const refused = await h.engine.createEvent({ title: "x" }).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(Error);
    expect(String(refused)).toBe("Error: Sign in from Settings first.");
    expect(h.bridge.count("create_event")).toBe(0);

    signIn();
    await h.engine.refreshEvents();
    h.bridge.on("create_event", () => event("e1"));
    const before = h.state().events;
    await expect(h.engine.createEvent({ title: "again" })).resolves.toEqual(event("e1"));
    expect(h.state().events).toBe(before);

    h.bridge.on("create_event", () => event("e2"));
    await h.engine.createEvent({ title: "e2", type: "Wedding" });
    expect(h.state().events.map((e) => e.id)).toEqual(["e2", "e1"]);
    expect(h.bridge.argsOf("create_event").at(-1)).toMatchObject({ title: "e2", eventType: "Wedding", token: TOKEN });

    h.bridge.fail("create_event", "give the event a name");
    await expect(h.engine.createEvent({ title: " " })).rejects.toStrictEqual(
      new BridgeFailure("give the event a name"),
    );
  });
});

describe("activity log", () => {
  test("keeps the newest 400 rows; ids keep counting after clearLog", async () => {
    const h = await startEngine({ noMount: true });
    for (let i = 0; i < 401; i++) h.engine.pushLog("A", `f${i}`, "s", "info");
    const log = h.state().log;
    expect(log).toHaveLength(400);
    expect(log[0]).toEqual({ id: 400, linkId: "A", name: "f400", status: "s", kind: "info" });
    expect(log.at(-1)?.id).toBe(1);
    h.engine.clearLog();
    expect(h.state().log).toEqual([]);
    h.engine.pushLog("A", "next", "s", "info");
    expect(h.state().log.map((r) => r.id)).toEqual([401]);
  });
});
