import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import { signOut } from "../../../test/engineHarness";
import type { FakeBridge } from "../../../test/fakeBridge";
import { event, flush, renderWithEngine, type PageSetup } from "../../../test/renderWithEngine";
import type { CompressResult, UpFile, UploadResult } from "../../bridge/types";
import { freePlanAcknowledged } from "../../events/freePlan";
import { AppShell } from "../../shell/AppShell";
import { CompressTab } from "./CompressTab";

afterEach(() => freePlanAcknowledged.clear());

const GALA = event("gala", { title: "Gala", date: "2025-05-01" });
const FREE = event("free", { title: "Free fair", free_mark: true });

/** The native side's answer for one photo: the copy's size is read from the table, else 500,000. */
const compressed =
  (sizes: Record<string, number> = {}) =>
  (a: Record<string, unknown>): CompressResult => {
    const src = a.srcPath as string;
    const name = src.slice(src.lastIndexOf("/") + 1);
    return {
      src_path: src,
      dest_path: `/shoot/Snapvale-compressed/${name}`,
      file_name: name,
      original_bytes: 9_000_000,
      compressed_bytes: sizes[name] ?? 500_000,
      width: 4000,
      height: 3000,
      sha256: "cd".repeat(32),
    };
  };

async function renderTab(setup: PageSetup & { picked?: unknown } = {}) {
  const view = await renderWithEngine(<CompressTab />, {
    events: [GALA, FREE],
    ...setup,
    before: (native, bridge) => {
      bridge
        .on("shell:open_files", () =>
          "picked" in setup ? setup.picked : ["/shoot/IMG_1.png", "/shoot/IMG_2.jpg"],
        )
        .on("shell:open_url", () => null)
        .on("compress_tier", compressed());
      setup.before?.(native, bridge);
    },
  });
  return view;
}

const primary = () => screen.getByRole("button", { name: /^Choose photos|^Working/ });

/** Each row as "name | status". */
const rows = () => {
  const list = screen.queryByRole("list", { name: "Photos" });
  if (!list) return [];
  return within(list)
    .getAllByRole("listitem")
    .map((li) => `${li.children[0].textContent} | ${li.children[1].textContent}`);
};

async function choose(picker: string, option: RegExp | string) {
  fireEvent.click(screen.getByRole("button", { name: picker }));
  fireEvent.click(screen.getByRole("option", { name: option }));
  await flush();
}

async function press() {
  fireEvent.click(primary());
  await flush();
}

const answerUploads = (
  bridge: FakeBridge,
  outcomes: Record<string, Partial<UploadResult> | null>,
) =>
  bridge.on("upload_files", (a) =>
    (a.files as UpFile[]).flatMap((f) =>
      outcomes[f.client_file_id] === null
        ? []
        : [
            {
              client_file_id: f.client_file_id,
              status: "uploaded",
              media_id: null,
              error: null,
              ...outcomes[f.client_file_id],
            },
          ],
    ),
  );

describe("compress only", () => {
  test.each([
    ["signed out", false, "Sign in from Settings to upload."],
    [
      "signed in without an event",
      true,
      "No event chosen — files will be compressed locally only.",
    ],
  ])("%s: every photo ends done with its size and nothing goes up", async (_, signedIn, hint) => {
    const { bridge } = await renderTab({ signedIn });
    expect(screen.getByText(hint)).toBeTruthy();
    expect(primary().textContent).toBe("Choose photos → compress");
    expect(screen.getByText(/^Choose photos to compress into/).textContent).toBe(
      "Choose photos to compress into Snapvale-compressed/.",
    );
    bridge.on("compress_tier", compressed({ "IMG_1.png": 1500, "IMG_2.jpg": 2_621_440 }));

    await press();
    expect(bridge.argsOf("shell:open_files")).toEqual([
      {
        multiple: true,
        filters: [
          { name: "Images", extensions: ["jpg", "jpeg", "png", "tif", "tiff", "webp", "heic"] },
        ],
      },
    ]);
    expect(rows()).toEqual(["IMG_1.png | [ok] → 1 KB", "IMG_2.jpg | [ok] → 2.5 MB"]);
    expect(bridge.count("create_session")).toBe(0);
    expect(bridge.count("upload_files")).toBe(0);
  });

  test("signed out after choosing an event, a run only compresses", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await choose("Uploads to", /^Gala/);
    signOut();
    await press();
    expect(rows()).toEqual(["IMG_1.png | [ok] → 488 KB", "IMG_2.jpg | [ok] → 488 KB"]);
    expect(primary().textContent).toBe("Choose photos → compress");
    expect(bridge.count("create_session")).toBe(0);
  });

  test("a cancelled dialog starts nothing; a single path counts as a list of one", async () => {
    const { bridge } = await renderTab({ picked: null });
    await press();
    expect(bridge.count("compress_tier")).toBe(0);
    expect(rows()).toEqual([]);
    bridge.on("shell:open_files", () => "/shoot/one.webp");
    await press();
    expect(rows()).toEqual(["one.webp | [ok] → 488 KB"]);
  });
});

describe("compress and upload", () => {
  test("each row takes its upload outcome; a photo that failed to compress keeps its error", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      picked: [
        "/a/up.png",
        "/a/dup.jpg",
        "/a/bad.jpg",
        "/a/nulled.jpg",
        "/a/put.jpg",
        "/a/unnamed.jpg",
        "/a/IMG.heic",
      ],
    });
    await choose("Uploads to", /^Gala/);
    expect(primary().textContent).toBe("Choose photos → compress & upload");
    expect(screen.queryByText(/No event chosen|Sign in from Settings/)).toBeNull();
    const before = bridge.answerOf("compress_tier")!;
    bridge.on("compress_tier", (a) => {
      if (String(a.srcPath).endsWith(".heic")) throw new Error("no decoder for /a/IMG.heic");
      return before(a);
    });
    answerUploads(bridge, {
      "dup.jpg": { status: "duplicate" },
      "bad.jpg": { status: "error", error: "PUT failed (403 Forbidden)" },
      "nulled.jpg": { status: "error", error: null },
      "put.jpg": { status: "uploaded" },
      "unnamed.jpg": null,
    });

    await press();
    expect(rows()).toEqual([
      "up.png | [ok] uploaded",
      "dup.jpg | [dup] already uploaded",
      "bad.jpg | PUT failed (403 Forbidden)",
      "nulled.jpg | upload failed",
      "put.jpg | [ok] uploaded",
      "unnamed.jpg | → 488 KB",
      "IMG.heic | no decoder for /a/IMG.heic",
    ]);
    const [session] = bridge.argsOf("create_session");
    expect(session).toMatchObject({
      eventId: "gala",
      totalFiles: 6,
      totalBytes: 3_000_000,
      token: "tok-1",
    });
    const [upload] = bridge.argsOf("upload_files");
    expect(upload.sessionId).toBe("session-1");
    expect((upload.files as UpFile[]).map((f) => f.folder_path)).toEqual(Array(6).fill(null));
  });

  test("two photos of one name from two cards each show the outcome of their own transfer", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      picked: ["/card1/IMG_0001.JPG", "/card2/IMG_0001.JPG", "/card1/IMG_0002.JPG"],
    });
    await choose("Uploads to", /^Gala/);
    bridge.on("compress_tier", (a) => ({ ...compressed()(a), dest_path: `${String(a.srcPath)}.small.jpg` }));
    const held: string[] = [];
    bridge.on("upload_files", (a) =>
      (a.files as UpFile[]).map((f) => {
        held.push(f.path);
        const second = f.path.startsWith("/card2/");
        return {
          client_file_id: f.client_file_id,
          status: second ? "error" : "uploaded",
          media_id: null,
          error: second ? "PUT failed (500 Internal Server Error)" : null,
        };
      }),
    );
    await press();
    expect(rows()).toEqual([
      "IMG_0001.JPG | [ok] uploaded",
      "IMG_0001.JPG | PUT failed (500 Internal Server Error)",
      "IMG_0002.JPG | [ok] uploaded",
    ]);
    expect(held).toEqual([
      "/card1/IMG_0001.JPG.small.jpg",
      "/card1/IMG_0002.JPG.small.jpg",
      "/card2/IMG_0001.JPG.small.jpg",
    ]);
    expect(bridge.count("create_session")).toBe(1);
    expect(bridge.argsOf("upload_files").map((a) => a.sessionId)).toEqual(["session-1", "session-1"]);
  });

  test("when the call carrying a repeated name fails, only that photo takes the failure", async () => {
    const { native } = await renderTab({
      signedIn: true,
      picked: ["/card1/IMG_0001.JPG", "/card2/IMG_0001.JPG"],
    });
    await choose("Uploads to", /^Gala/);
    native.failNth("upload_files", 2, "network: Timeout was reached");
    await press();
    expect(rows()).toEqual([
      "IMG_0001.JPG | [ok] uploaded",
      "IMG_0001.JPG | network: Timeout was reached",
    ]);
  });

  test("when every photo fails to compress, the rows show only errors and no session opens", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await choose("Uploads to", /^Gala/);
    bridge.on("compress_tier", (a) => {
      throw new Error(`read ${String(a.srcPath)}: Permission denied`);
    });
    await press();
    expect(rows()).toEqual([
      "IMG_1.png | read /shoot/IMG_1.png: Permission denied",
      "IMG_2.jpg | read /shoot/IMG_2.jpg: Permission denied",
    ]);
    expect(bridge.count("create_session")).toBe(0);
    expect(bridge.count("upload_files")).toBe(0);
  });

  test("the tier Original keeps each photo's own name and content type", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await choose("Uploads to", /^Gala/);
    await choose("Quality", /^Original/);
    await press();
    expect(bridge.argsOf("compress_tier").map((a) => a.tier)).toEqual(["original", "original"]);
    const files = bridge.argsOf("upload_files")[0].files as UpFile[];
    expect(files.map((f) => [f.filename, f.content_type, f.upload_quality])).toEqual([
      ["IMG_1.png", "image/png", "original"],
      ["IMG_2.jpg", "image/jpeg", "original"],
    ]);
  });

  test.each([
    ["create_session", "create session failed (402 Payment Required)"],
    ["upload_files", "storage_full: this event has no room left"],
  ])("a failed %s turns the rows still uploading into errors with its text", async (cmd, text) => {
    const { bridge } = await renderTab({
      signedIn: true,
      picked: ["/a/1.jpg", "/a/bad.heic", "/a/2.jpg"],
    });
    await choose("Uploads to", /^Gala/);
    const before = bridge.answerOf("compress_tier")!;
    bridge.on("compress_tier", (a) => {
      if (String(a.srcPath).endsWith(".heic")) throw new Error("no decoder");
      return before(a);
    });
    bridge.fail(cmd, text);
    await press();
    expect(rows()).toEqual([`1.jpg | ${text}`, "bad.heic | no decoder", `2.jpg | ${text}`]);
    expect(primary().textContent).toBe("Choose photos → compress & upload");
  });

  test("when a later upload call fails, the photos of the calls answered before keep their outcome", async () => {
    const paths = Array.from({ length: 600 }, (_, i) => `/a/p${i}.jpg`);
    const { bridge, native } = await renderTab({ signedIn: true, picked: paths });
    await choose("Uploads to", /^Gala/);
    native.failNth("upload_files", 2, "unauthorized: session expired — sign in again in Settings");
    await press();
    const shown = rows();
    expect(bridge.argsOf("upload_files").map((a) => (a.files as UpFile[]).length)).toEqual([
      500, 100,
    ]);
    expect(shown[499]).toBe("p499.jpg | [ok] uploaded");
    expect(shown[500]).toBe("p500.jpg | unauthorized: session expired — sign in again in Settings");
    expect(shown.filter((r) => r.endsWith("[ok] uploaded"))).toHaveLength(500);
  });

  test("while working the pickers are disabled, the button reads Working…, and the run keeps its event", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await choose("Uploads to", /^Gala/);
    const held = bridge.hold("compress_tier");
    await press();
    expect(primary().textContent).toBe("Working…");
    expect((primary() as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Uploads to" }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    expect((screen.getByRole("button", { name: "Quality" }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    expect(rows()).toEqual(["IMG_1.png | compressing", "IMG_2.jpg | queued"]);
    held.release();
    await flush();
    expect(rows()).toEqual(["IMG_1.png | → 488 KB", "IMG_2.jpg | compressing"]);
    await held.drain();
    await flush();
    expect(rows()).toEqual(["IMG_1.png | [ok] uploaded", "IMG_2.jpg | [ok] uploaded"]);
    expect(primary().textContent).toBe("Choose photos → compress & upload");
  });

  test("a new run replaces the rows and opens a session of its own", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await choose("Uploads to", /^Gala/);
    await press();
    bridge.on("shell:open_files", () => ["/b/new.jpg"]);
    await press();
    expect(rows()).toEqual(["new.jpg | [ok] uploaded"]);
    expect(bridge.argsOf("upload_files").map((a) => a.sessionId)).toEqual([
      "session-1",
      "session-2",
    ]);
  });
});

describe("free-plan event", () => {
  test("shows the line; the modal asks before the run until Continue on free", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await choose("Uploads to", /^Free fair/);
    expect(screen.getByRole("note").textContent).toContain(
      "Free plan — these photos will carry a Snapvale watermark.",
    );

    await press();
    expect(screen.getByRole("dialog", { name: "This gallery is on the free plan" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "See plans" }));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.count("shell:open_url")).toBe(1);
    expect(bridge.count("shell:open_files")).toBe(0);

    await press();
    fireEvent.click(screen.getByRole("button", { name: "Continue on free" }));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.argsOf("create_session")[0]).toMatchObject({ eventId: "free" });

    await press();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.count("create_session")).toBe(2);
  });

  test("without an upload there is neither line nor modal", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await choose("Uploads to", /^Free fair/);
    signOut();
    await press();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.count("compress_tier")).toBe(2);
  });
});

describe("new event", () => {
  const openForm = async () => {
    fireEvent.click(screen.getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByRole("button", { name: /Create a new event/ }));
    await flush();
    fireEvent.change(screen.getByRole("textbox", { name: "Event name" }), {
      target: { value: "Reunion" },
    });
  };

  test("a created event becomes the chosen one and turns on uploading", async () => {
    const { bridge } = await renderTab({
      signedIn: true,
      before: (_, b) => b.on("create_event", () => event("new", { title: "Reunion" })),
    });
    await openForm();
    fireEvent.click(screen.getByRole("button", { name: "Create event" }));
    await flush();
    expect(bridge.argsOf("create_event")[0]).toMatchObject({ title: "Reunion" });
    expect(screen.queryByRole("textbox", { name: "Event name" })).toBeNull();
    expect(screen.getByRole("button", { name: "Uploads to" }).textContent).toContain("Reunion");
    expect(primary().textContent).toBe("Choose photos → compress & upload");
  });

  test("signed out, the form shows the engine's refusal and stays open", async () => {
    await renderTab({ signedIn: false });
    await openForm();
    fireEvent.click(screen.getByRole("button", { name: "Create event" }));
    await flush();
    expect(screen.getByText("Error: Sign in from Settings first.")).toBeTruthy();
    expect(screen.getByRole("textbox", { name: "Event name" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Uploads to" }).textContent).toContain(
      "Compress only (no event)",
    );
  });
});

test("leaving the tab forgets the rows, while a run under way still uploads", async () => {
  const { bridge } = await renderWithEngine(<AppShell />, {
    signedIn: true,
    events: [GALA],
    before: (_, b) =>
      b.on("shell:open_files", () => ["/shoot/a.jpg"]).on("compress_tier", compressed()),
  });
  fireEvent.click(screen.getByRole("tab", { name: "Compress & Upload" }));
  await choose("Uploads to", /^Gala/);
  const held = bridge.hold("compress_tier");
  await press();
  fireEvent.click(screen.getByRole("tab", { name: "Rename" }));
  await held.drain();
  await flush();
  expect(bridge.count("upload_files")).toBe(1);
  fireEvent.click(screen.getByRole("tab", { name: "Compress & Upload" }));
  expect(rows()).toEqual([]);
  expect(screen.getByText(/^Choose photos to compress into/)).toBeTruthy();
});
