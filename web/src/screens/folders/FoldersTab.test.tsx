import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { link, photo } from "../../../test/fakeNative";
import { event, flush, renderWithEngine, type PageSetup } from "../../../test/renderWithEngine";
import type { FolderLink, QualityTier } from "../../bridge/types";
import { freePlanAcknowledged, plansPageUrl } from "../../events/freePlan";
import { FoldersTab } from "./FoldersTab";

afterEach(() => freePlanAcknowledged.clear());

interface TabSetup extends PageSetup {
  stale?: string[] | "fails";
  /** What the folder dialog answers, in turn. */
  folders?: (string | null)[];
}

async function renderTab(setup: TabSetup = {}) {
  const folders = [...(setup.folders ?? [])];
  return renderWithEngine(<FoldersTab />, {
    ...setup,
    before: (native, bridge) => {
      bridge
        .on("scope_stale", () => {
          if (setup.stale === "fails") throw new Error("scope unavailable");
          return setup.stale ?? [];
        })
        .on("scope_regrant", () => null)
        .on("shell:open_folder", () => folders.shift() ?? null)
        .on("shell:open_url", () => null)
        .on("create_event", (a) => event("created", { title: a.title as string }));
      setup.before?.(native, bridge);
    },
  });
}

const button = (name: string | RegExp, within_: HTMLElement = document.body) =>
  within(within_).getByRole("button", { name }) as HTMLButtonElement;
const card = (path: string) => screen.getByRole("article", { name: path });
const watchDialog = () => screen.queryByRole("dialog", { name: "Watch this folder" });

async function openWatchDialog() {
  fireEvent.click(button(/Watch a folder/));
  await flush();
}

function chooseEvent(title: string) {
  fireEvent.click(button("Uploads to"));
  fireEvent.click(screen.getByRole("option", { name: new RegExp(`^${title}`) }));
}

describe("control row and banners", () => {
  test.each([
    [
      "signed out",
      { signedIn: false },
      "+ Watch a folder",
      false,
      "Sign in from Settings to link a folder to an event.",
    ],
    ["signed in", { signedIn: true }, "+ Watch a folder", false, null],
    [
      "signed in, watching locked without a message",
      { signedIn: true, features: { locked: ["watched_folder_sync"] } },
      "🔒 Watch a folder",
      true,
      "Watched-folder sync is on paid plans.",
    ],
    [
      "signed in, watching locked with the gate's message",
      {
        signedIn: true,
        features: {
          locked: ["watched_folder_sync"],
          messages: { watched_folder_sync: "Folder sync needs Pro." },
        },
      },
      "🔒 Watch a folder",
      true,
      "Folder sync needs Pro.",
    ],
  ] as [string, TabSetup, string, boolean, string | null][])(
    "%s",
    async (_label, setup, label, disabled, banner) => {
      await renderTab(setup);
      const watch = button(label);
      expect(watch.disabled).toBe(disabled);
      expect(watch.title).toBe(disabled ? banner : "");
      const status = screen.queryByRole("status");
      expect(status?.textContent ?? null).toBe(banner);
    },
  );

  test("a locked button opens no folder dialog", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      features: { locked: ["watched_folder_sync"] },
    });
    fireEvent.click(button("🔒 Watch a folder"));
    await flush();
    expect(bridge.count("shell:open_folder")).toBe(0);
  });

  test("without links: the empty line, Sync all disabled, no live text", async () => {
    await renderTab({ signedIn: true });
    expect(screen.getByText("No folders watched yet.")).toBeTruthy();
    expect(button("Sync all now").disabled).toBe(true);
    expect(screen.queryByText(/folder\(s\) live/)).toBeNull();
  });

  test("with links: the live count, and Sync all scans every active link", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      links: [link("A"), link("B"), link("C", { active: false })],
    });
    expect(screen.getByText("● 2 folder(s) live")).toBeTruthy();
    expect(screen.queryByText("No folders watched yet.")).toBeNull();
    bridge.clear();
    fireEvent.click(button("Sync all now"));
    await flush();
    expect(bridge.argsOf("scan_folder")).toEqual([{ linkId: "A" }, { linkId: "B" }]);
  });
});

describe("link cards", () => {
  test("badges: event, shared event, tier label and last sync", async () => {
    const synced = Date.now() - 5 * 60_000;
    await renderTab({
      links: [
        link("A", {
          event_id: "ev-1",
          event_title: "Gala",
          quality: "hi_res" as QualityTier,
          last_sync_ms: synced,
        }),
        link("B", { event_id: "ev-1", event_title: "Gala", quality: "maximum" }),
        link("C", { event_id: "ev-2", event_title: "", quality: "Standard!" as QualityTier }),
      ],
      before: (native) => native.bridge.on("scan_folder", () => []).on("update_link", () => null),
    });
    const badges = (path: string) =>
      within(card(path))
        .getAllByText(
          /^→ |folders → this event|^(Standard|High Resolution|Maximum|Original)$|^last sync /,
        )
        .map((e) => e.textContent);
    expect(badges("/photos/A")).toEqual([
      "→ Gala",
      "2 folders → this event",
      "High Resolution",
      "last sync 5 min ago",
    ]);
    expect(badges("/photos/B")).toEqual([
      "→ Gala",
      "2 folders → this event",
      "Maximum",
      "last sync never",
    ]);
    expect(badges("/photos/C")).toEqual(["→ ev-2", "Standard", "last sync never"]);
  });

  test("counts: uploaded always, the others only above 0, and the stored all-time count", async () => {
    await renderTab({
      signedIn: true,
      links: [link("A", { uploaded: 41 }), link("B", { uploaded: 7 })],
      before: (native) => {
        native.scans.set("A", [photo("A", "1.jpg"), photo("A", "2.jpg"), photo("A", "3.jpg")]);
        native.uploadsInTurn({}, { status: "duplicate" }, { status: "error", error: "too big" });
      },
    });
    const counts = (path: string) =>
      within(card(path))
        .getAllByText(/ (queued|uploaded|duplicate|failed|all-time)$/)
        .map((e) => e.textContent);
    expect(counts("/photos/A")).toEqual(["1 uploaded", "1 duplicate", "1 failed", "42 all-time"]);
    expect(counts("/photos/B")).toEqual(["0 uploaded", "7 all-time"]);
  });

  test("queued photos are counted while they wait", async () => {
    await renderTab({
      signedIn: true,
      links: [link("A")],
      before: (native, bridge) => {
        native.scans.set("A", [photo("A", "1.jpg"), photo("A", "2.jpg")]);
        bridge.hold("compress_tier");
      },
    });
    expect(within(card("/photos/A")).getByText("2 queued")).toBeTruthy();
  });

  test("the live dot is lit only for a watched link", async () => {
    await renderTab({ signedIn: true, links: [link("A"), link("B", { active: false })] });
    expect(within(card("/photos/A")).getByRole("img").getAttribute("aria-label")).toBe("Live");
    expect(within(card("/photos/B")).getByRole("img").getAttribute("aria-label")).toBe("Not live");
  });

  test("Pause, Resume, Sync now and the originals tick box go to the engine", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      links: [link("A"), link("B", { active: false })],
    });
    const paused = card("/photos/B");
    expect(button("Sync now", paused).disabled).toBe(true);
    expect(button("Sync now", paused).title).toBe("Paused — resume to sync");
    expect(button("Sync now", card("/photos/A")).title).toBe("");
    bridge.clear();

    fireEvent.click(button("Pause", card("/photos/A")));
    await flush();
    fireEvent.click(button("Resume", card("/photos/B")));
    await flush();
    fireEvent.click(
      within(card("/photos/B")).getByRole("checkbox", {
        name: "file originals into Snapvale-success",
      }),
    );
    await flush();
    expect(bridge.argsOf("update_link").filter((a) => !a.touchSync)).toEqual([
      { id: "A", active: false },
      { id: "B", active: true },
      { id: "B", fileOriginals: true },
    ]);
    expect(button("Resume", card("/photos/A"))).toBeTruthy();
    expect((within(card("/photos/B")).getByRole("checkbox") as HTMLInputElement).checked).toBe(
      true,
    );

    bridge.clear();
    fireEvent.click(button("Sync now", card("/photos/B")));
    await flush();
    expect(bridge.argsOf("scan_folder")).toEqual([{ linkId: "B" }]);
  });

  test("Remove removes at once, without a question", async () => {
    const confirm = vi.spyOn(window, "confirm");
    const { bridge } = await renderTab({ signedIn: true, links: [link("A"), link("B")] });
    fireEvent.click(button("Remove", card("/photos/A")));
    await flush();
    expect(confirm).not.toHaveBeenCalled();
    expect(bridge.argsOf("remove_link")).toEqual([{ id: "A" }]);
    expect(screen.queryByRole("article", { name: "/photos/A" })).toBeNull();
    expect(card("/photos/B")).toBeTruthy();
  });
});

describe("lost access", () => {
  const links: FolderLink[] = [link("A"), link("B")];

  test("a stale link's card carries the strip and keeps its controls", async () => {
    const { bridge } = await renderTab({ signedIn: true, links, stale: ["B"] });
    expect(bridge.count("scope_stale")).toBe(1);
    expect(within(card("/photos/A")).queryByText(/Access to this folder was lost/)).toBeNull();
    const stale = card("/photos/B");
    expect(within(stale).getByRole("alert").textContent).toContain(
      "Access to this folder was lost. Choose it again to resume syncing.",
    );
    expect(button("Sync now", stale).disabled).toBe(false);
    expect(button("Pause", stale)).toBeTruthy();
  });

  test("Re-grant access asks for the folder again, starting in the old one, then reloads the links", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      links,
      stale: ["B"],
      folders: ["/moved/B"],
    });
    bridge.clear();
    fireEvent.click(button("Re-grant access", card("/photos/B")));
    await flush();
    expect(bridge.argsOf("shell:open_folder")).toEqual([
      { title: "Choose this folder again to restore access", defaultPath: "/photos/B" },
    ]);
    expect(bridge.argsOf("scope_regrant")).toEqual([{ linkId: "B", path: "/moved/B" }]);
    expect(bridge.count("list_links")).toBe(1);
    expect(bridge.count("scan_folder")).toBe(0);
    expect(within(card("/photos/B")).queryByRole("alert")).toBeNull();
  });

  test.each([
    ["the dialog is cancelled", [null], null],
    ["the re-grant fails", ["/photos/B"], "scope_regrant"],
  ])("the strip stays when %s", async (_label, folders, failing) => {
    const { bridge } = await renderTab({
      signedIn: true,
      links,
      stale: ["B"],
      folders,
      before: (_n, b) => {
        if (failing) b.fail(failing, "regrant: folder not found: /photos/B");
      },
    });
    bridge.clear();
    fireEvent.click(button("Re-grant access", card("/photos/B")));
    await flush();
    expect(within(card("/photos/B")).getByRole("alert")).toBeTruthy();
    expect(bridge.count("list_links")).toBe(0);
    expect(screen.queryByText(/regrant:/)).toBeNull();
  });

  test("a failing scope_stale shows no strip", async () => {
    await renderTab({ signedIn: true, links, stale: "fails" });
    expect(screen.queryByText(/Access to this folder was lost/)).toBeNull();
  });
});

describe("watching a folder", () => {
  const events = [
    event("e1", { title: "Gala", date: "2025-05-01" }),
    event("e2", { title: "Fair" }),
  ];

  test("a cancelled folder dialog opens nothing", async () => {
    const { bridge } = await renderTab({ signedIn: true, events, folders: [null] });
    await openWatchDialog();
    expect(bridge.argsOf("shell:open_folder")).toEqual([
      { title: "Choose the folder to watch", defaultPath: null },
    ]);
    expect(watchDialog()).toBeNull();
  });

  test("links the chosen folder to the chosen event at the chosen quality", async () => {
    const { bridge } = await renderTab({ signedIn: true, events, folders: ["/shoots/wedding"] });
    await openWatchDialog();
    const dialog = watchDialog()!;
    expect(within(dialog).getByText("/shoots/wedding")).toBeTruthy();
    expect(button("Watch folder", dialog).disabled).toBe(true);
    expect(button("Quality", dialog).textContent).toContain("Standard");

    chooseEvent("Fair");
    fireEvent.click(button("Quality", dialog));
    fireEvent.click(screen.getByRole("option", { name: /^High Resolution/ }));
    fireEvent.click(button("Watch folder", dialog));
    await flush();
    expect(bridge.argsOf("add_link")).toEqual([
      { path: "/shoots/wedding", eventId: "e2", eventTitle: "Fair", quality: "high_resolution" },
    ]);
    expect(watchDialog()).toBeNull();
    expect(card("/shoots/wedding")).toBeTruthy();
    const activity = screen.getByRole("region", { name: "Activity" });
    expect(within(activity).getByText("linked to Fair")).toBeTruthy();
  });

  test("a refused link shows its text in the banner behind the open dialog, cleared at the next attempt", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      events,
      folders: ["/photos/A/inner"],
      before: (_n, b) => b.fail("add_link", "folder overlaps the watched folder /photos/A"),
    });
    await openWatchDialog();
    chooseEvent("Gala");
    fireEvent.click(button("Watch folder"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(
      "folder overlaps the watched folder /photos/A",
    );
    expect(watchDialog()).toBeTruthy();
    expect(button("Uploads to").textContent).toContain("Gala");

    const held = bridge.hold("add_link");
    fireEvent.click(button("Watch folder"));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Linking…").disabled).toBe(true);
    expect(button("Cancel").disabled).toBe(true);
    held.failWith("again");
    await flush();
  });

  test("loads the events first when the engine holds none", async () => {
    const { bridge, native } = await renderTab({
      signedIn: true,
      events: [],
      folders: ["/shoots/a"],
    });
    native.events = events;
    bridge.clear();
    await openWatchDialog();
    expect(bridge.count("list_events")).toBe(1);
    fireEvent.click(button("Uploads to"));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "Gala2025-05-01",
      "Fair",
    ]);
  });

  test("with no events: the hint under the empty picker", async () => {
    await renderTab({ signedIn: true, events: [], folders: ["/shoots/a"] });
    await openWatchDialog();
    expect(
      within(watchDialog()!).getByText("No events yet — create the first one above."),
    ).toBeTruthy();
  });

  test("signed out: the events error, Watch folder disabled, and creating fails inside the form", async () => {
    const { bridge } = await renderTab({ signedIn: false, folders: ["/shoots/a"] });
    await openWatchDialog();
    const dialog = watchDialog()!;
    expect(within(dialog).getByText("Sign in to load your events.")).toBeTruthy();
    expect(button("Watch folder", dialog).disabled).toBe(true);

    fireEvent.click(button("Uploads to"));
    fireEvent.click(button("Create a new event"));
    fireEvent.change(screen.getByRole("textbox", { name: "Event name" }), {
      target: { value: "Gala" },
    });
    fireEvent.click(button("Create event"));
    await flush();
    expect(within(dialog).getByText("Error: Sign in from Settings first.")).toBeTruthy();
    expect(bridge.count("create_event")).toBe(0);
  });

  test("an event created in the dialog becomes its choice", async () => {
    const { bridge } = await renderTab({ signedIn: true, events, folders: ["/shoots/a"] });
    await openWatchDialog();
    chooseEvent("Gala");
    fireEvent.click(button("Uploads to"));
    fireEvent.click(button("Create a new event"));
    expect(screen.queryByRole("button", { name: "Uploads to" })).toBeNull();
    fireEvent.change(screen.getByRole("textbox", { name: "Event name" }), {
      target: { value: "Reception" },
    });
    fireEvent.click(button("Create event"));
    await flush();
    expect(bridge.count("create_event")).toBe(1);
    expect(button("Uploads to").textContent).toContain("Reception");
    fireEvent.click(button("Watch folder"));
    await flush();
    expect(bridge.argsOf("add_link")[0]).toMatchObject({
      eventId: "created",
      eventTitle: "Reception",
    });
  });

  test("Cancel in the form returns to the picker with the choice kept", async () => {
    await renderTab({ signedIn: true, events, folders: ["/shoots/a"] });
    await openWatchDialog();
    chooseEvent("Gala");
    fireEvent.click(button("Uploads to"));
    fireEvent.click(button("Create a new event"));
    fireEvent.click(
      within(screen.getByRole("textbox", { name: "Event name" }).parentElement!).getByRole(
        "button",
        { name: "Cancel" },
      ),
    );
    expect(button("Uploads to").textContent).toContain("Gala");
  });

  test("the backdrop closes the dialog but not while linking; ✕ closes it at any time", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      events,
      folders: ["/shoots/a", "/shoots/a"],
    });
    const backdrop = () => watchDialog()!.parentElement!;
    await openWatchDialog();
    fireEvent.mouseDown(backdrop());
    fireEvent.click(backdrop());
    expect(watchDialog()).toBeNull();

    await openWatchDialog();
    chooseEvent("Gala");
    bridge.hold("add_link");
    fireEvent.click(button("Watch folder"));
    await flush();
    fireEvent.mouseDown(backdrop());
    fireEvent.click(backdrop());
    expect(watchDialog()).toBeTruthy();
    fireEvent.click(button("Close"));
    expect(watchDialog()).toBeNull();
  });
});

describe("the dialog and the keyboard", () => {
  const events = [event("gala", { title: "Gala" }), event("free", { title: "Free Gala", free_mark: true })];
  const escape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });

  test("focus goes to the event picker; Escape closes an open list first, then the dialog, back to the opener", async () => {
    await renderTab({ signedIn: true, events, folders: ["/shoots/a"] });
    button(/Watch a folder/).focus();
    await openWatchDialog();
    expect(document.activeElement).toBe(button("Uploads to"));
    fireEvent.keyDown(button("Uploads to"), { key: "ArrowDown" });
    expect(screen.getByRole("listbox", { name: "Uploads to" })).toBeTruthy();
    escape();
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(watchDialog()).toBeTruthy();
    escape();
    expect(watchDialog()).toBeNull();
    expect(document.activeElement).toBe(button(/Watch a folder/));
  });

  test("Escape leaves the dialog open while linking", async () => {
    const { bridge } = await renderTab({ signedIn: true, events, folders: ["/shoots/a"] });
    await openWatchDialog();
    chooseEvent("Gala");
    bridge.hold("add_link");
    fireEvent.click(button("Watch folder"));
    await flush();
    escape();
    expect(watchDialog()).toBeTruthy();
  });

  test("Escape does not answer the free-plan modal, nor close the dialog under it", async () => {
    const { bridge } = await renderTab({ signedIn: true, events, folders: ["/shoots/a"] });
    await openWatchDialog();
    chooseEvent("Free Gala");
    button("Watch folder").focus();
    fireEvent.click(button("Watch folder"));
    const modal = screen.getByRole("dialog", { name: "This gallery is on the free plan" });
    expect(document.activeElement).toBe(button("Continue on free"));
    escape();
    expect(modal.isConnected).toBe(true);
    expect(watchDialog()).toBeTruthy();
    expect(bridge.count("add_link")).toBe(0);
    fireEvent.click(button("See plans"));
    expect(document.activeElement).toBe(button("Watch folder"));
  });
});

describe("free-plan events", () => {
  const events = [
    event("free", { title: "Free Gala", free_mark: true }),
    event("paid", { title: "Paid" }),
  ];

  test("the line shows for a free-plan event only", async () => {
    await renderTab({ signedIn: true, events, folders: ["/shoots/a"] });
    await openWatchDialog();
    chooseEvent("Paid");
    expect(screen.queryByRole("note")).toBeNull();
    chooseEvent("Free Gala");
    expect(screen.getByRole("note").textContent).toContain(
      "Free plan — these photos will carry a Snapvale watermark.",
    );
  });

  test("the modal shows once per event: See plans holds the link back, Continue on free links", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      events,
      folders: ["/shoots/a", "/shoots/b"],
    });
    const modal = () => screen.queryByRole("dialog", { name: "This gallery is on the free plan" });
    await openWatchDialog();
    chooseEvent("Free Gala");

    fireEvent.click(button("Watch folder"));
    expect(modal()).toBeTruthy();
    fireEvent.click(button("See plans"));
    expect(modal()).toBeNull();
    expect(bridge.argsOf("shell:open_url")).toEqual([{ url: plansPageUrl("free") }]);
    expect(bridge.count("add_link")).toBe(0);
    expect(watchDialog()).toBeTruthy();

    fireEvent.click(button("Watch folder"));
    expect(modal()).toBeTruthy();
    fireEvent.click(button("Continue on free"));
    await flush();
    expect(modal()).toBeNull();
    expect(bridge.argsOf("add_link")).toEqual([
      { path: "/shoots/a", eventId: "free", eventTitle: "Free Gala", quality: "standard" },
    ]);

    await openWatchDialog();
    chooseEvent("Free Gala");
    fireEvent.click(button("Watch folder"));
    await flush();
    expect(modal()).toBeNull();
    expect(bridge.count("add_link")).toBe(2);
  });
});

describe("activity log", () => {
  test("shows the engine's rows, newest first, until cleared", async () => {
    await renderTab({
      signedIn: true,
      links: [link("A")],
      before: (native) => {
        native.scans.set("A", [photo("A", "1.jpg")]);
        native.uploadsInTurn({ status: "error", error: "too big" });
      },
    });
    const activity = screen.getByRole("region", { name: "Activity" });
    const rows = within(within(activity).getByRole("list")).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "1.jpgerror · too big",
      "1.jpgcompressing…",
      "A1 file(s) to send",
    ]);
    fireEvent.click(button("Clear", activity));
    expect(screen.queryByRole("region", { name: "Activity" })).toBeNull();
  });
});
