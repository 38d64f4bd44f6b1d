import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { link } from "../../../test/fakeNative";
import { event, flush, renderWithEngine, type PageSetup } from "../../../test/renderWithEngine";
import type { ClientFavorites, ExtractResult } from "../../bridge/types";
import { AppShell } from "../../shell/AppShell";
import { FavoritesTab } from "./FavoritesTab";
import { PathLabel } from "./PathLabel";

const WEDDING = event("wed", { title: "Wedding", date: "2025-06-01" });
const PARTY = event("party", { title: "Party" });

const TWO_CLIENTS: ClientFavorites = {
  groups: [
    { client: "Anna", count: 2, filenames: ["IMG_1.JPG", "IMG_2.JPG"] },
    { client: "Ben", count: 2, filenames: ["img_2.jpg", "IMG_3.JPG"] },
  ],
  all: ["IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG"],
};

const result = (fields: Partial<ExtractResult> = {}): ExtractResult => ({
  copied: [
    {
      name: "IMG_1.JPG",
      src: "/shoot/IMG_1.JPG",
      dest: "/shoot/Client Favourites/IMG_1.JPG",
      bytes: 2048,
    },
  ],
  missing: [],
  total_copied_bytes: 2048,
  dest_dir: "/shoot/Client Favourites",
  ...fields,
});

interface TabSetup extends PageSetup {
  favorites?: ClientFavorites;
  csv?: string[];
  folder?: string | null;
}

async function renderTab(setup: TabSetup = {}) {
  return renderWithEngine(<FavoritesTab />, {
    events: [WEDDING, PARTY],
    ...setup,
    before: (native, bridge) => {
      bridge
        .on("fetch_client_favorites", () => setup.favorites ?? TWO_CLIENTS)
        .on("shell:open_files", () => ["/lists/picks.csv"])
        .on("parse_favorites_csv", () => setup.csv ?? ["A.jpg", "B.jpg"])
        .on("shell:open_folder", () => ("folder" in setup ? setup.folder : "/shoot"))
        .on(
          "favourites_dest",
          (a) => `${a.parentDir}/Client Favourites${a.client ? `/${a.client}` : ""}`,
        )
        .on("extract_client_favourites", (a) =>
          result({ dest_dir: `${a.parentDir}/Client Favourites` }),
        )
        .on("shell:reveal_item_in_dir", () => null);
      setup.before?.(native, bridge);
    },
  });
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const copyButton = () => button(/^Copy/);
const click = async (name: string | RegExp) => {
  fireEvent.click(button(name));
  await flush();
};
async function choose(picker: string, option: RegExp | string) {
  fireEvent.click(button(picker));
  fireEvent.click(screen.getByRole("option", { name: option }));
  await flush();
}
function optionTexts(picker: string) {
  fireEvent.click(button(picker));
  const texts = within(screen.getByRole("listbox", { name: picker }))
    .getAllByRole("option")
    .map((o) => o.textContent);
  fireEvent.click(button(picker));
  return texts;
}
const step = (title: string) => screen.getByRole("region", { name: title });
const preview = () => screen.queryByText(/^creates/)?.textContent ?? null;
const banner = () => screen.queryByRole("alert")?.textContent ?? null;

describe("whose picks", () => {
  test("favourites with two clients offer everyone's picks and each client; one client gets a sub-folder", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    expect(step("The shoot folder").className).toContain("dim");
    await choose("Event", /^Wedding/);
    await click("Get favourites");
    expect(bridge.argsOf("fetch_client_favorites")).toEqual([
      { base: expect.any(String), token: "tok-1", eventId: "wed" },
    ]);
    expect(optionTexts("Whose picks")).toEqual([
      "Everyone's picks3 photos",
      "Anna2 photos",
      "Ben2 photos",
    ]);
    expect(step("The shoot folder").className).not.toContain("dim");
    expect(copyButton().textContent).toBe("Copy 3 photos");
    expect(screen.queryByRole("checkbox", { name: /sub-folder/ })).toBeNull();

    await click(/^Choose the shoot folder/);
    expect(bridge.argsOf("shell:open_folder")).toEqual([
      { title: "Folder holding the full-res shoot", defaultPath: null },
    ]);
    expect(preview()).toBe("creates …/shoot/Client Favourites");
    await choose("Whose picks", /^Ben/);
    expect(copyButton().textContent).toBe("Copy 2 photos");
    const subFolder = screen.getByRole("checkbox", {
      name: "put them in a sub-folder named after the client",
    });
    expect(subFolder.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(screen.getByText("put them in a sub-folder named after the client"));
    await flush();
    expect(subFolder.getAttribute("aria-checked")).toBe("true");
    expect(bridge.argsOf("favourites_dest").at(-1)).toEqual({ parentDir: "/shoot", client: "Ben" });
    expect(preview()).toBe("creates …/Client Favourites/Ben");

    fireEvent.click(screen.getByRole("checkbox", { name: "bring the RAW alongside each JPEG" }));
    await click("Copy 2 photos");
    expect(bridge.argsOf("extract_client_favourites")).toEqual([
      { names: ["img_2.jpg", "IMG_3.JPG"], parentDir: "/shoot", client: "Ben", matchByStem: false },
    ]);

    await choose("Whose picks", /^Everyone/);
    expect(screen.queryByRole("checkbox", { name: /sub-folder/ })).toBeNull();
    expect(bridge.argsOf("favourites_dest").at(-1)).toEqual({ parentDir: "/shoot", client: null });
  });

  test("favourites without groups show the number of photos in a pill", async () => {
    await renderTab({ signedIn: true, favorites: { groups: [], all: ["X.jpg", "Y.jpg"] } });
    await choose("Event", /^Wedding/);
    await click("Get favourites");
    expect(screen.getByText("2 photos")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Whose picks" })).toBeNull();
  });

  test.each<[string, TabSetup, string]>([
    [
      "an event without picks",
      { favorites: { groups: [], all: [] } },
      "No favourites marked for this event yet.",
    ],
    [
      "a refusal",
      {
        before: (_, b) =>
          void b.fail("fetch_client_favorites", "Album selection is on paid plans."),
      },
      "Album selection is on paid plans.",
    ],
  ])("%s shows its text in the banner", async (_, setup, text) => {
    await renderTab({ signedIn: true, ...setup });
    await choose("Event", /^Wedding/);
    await click("Get favourites");
    expect(banner()).toBe(text);
  });

  test("signed out, Get favourites is disabled while a CSV and the copy still work", async () => {
    const { bridge } = await renderTab({ signedIn: false });
    expect(button("Get favourites").disabled).toBe(true);
    await click("Load a CSV");
    expect(bridge.argsOf("shell:open_files")).toEqual([
      { multiple: false, filters: [{ name: "CSV", extensions: ["csv", "txt"] }] },
    ]);
    expect(bridge.argsOf("parse_favorites_csv")).toEqual([{ path: "/lists/picks.csv" }]);
    expect(screen.getByText("picks.csv · 2 names")).toBeTruthy();
    await click(/^Choose the shoot folder/);
    await click("Copy 2 photos");
    expect(bridge.argsOf("extract_client_favourites")).toEqual([
      { names: ["A.jpg", "B.jpg"], parentDir: "/shoot", client: null, matchByStem: true },
    ]);
    expect(screen.getByRole("region", { name: "Result" }).textContent).toContain("copied · 2 KB");
  });

  test("a CSV that yields no names shows 0 names and leaves the copy at Copy, disabled", async () => {
    await renderTab({ csv: [] });
    await click("Load a CSV");
    await click(/^Choose the shoot folder/);
    expect(screen.getByText("picks.csv · 0 names")).toBeTruthy();
    expect(step("The shoot folder").className).not.toContain("dim");
    expect(copyButton().textContent).toBe("Copy");
    expect(copyButton().disabled).toBe(true);
  });

  test("one source at a time: favourites drop the CSV names, a CSV drops the favourites", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await click("Load a CSV");
    await choose("Event", /^Wedding/);
    expect(screen.getByText("picks.csv · 2 names")).toBeTruthy(); // a new event keeps the CSV names
    await click("Get favourites");
    expect(screen.queryByText(/names$/)).toBeNull();
    expect(copyButton().textContent).toBe("Copy 3 photos");
    await click("Load a CSV");
    expect(screen.queryByRole("button", { name: "Whose picks" })).toBeNull();
    expect(copyButton().textContent).toBe("Copy 2 photos");
    expect(bridge.count("parse_favorites_csv")).toBe(2);
  });

  test("a CSV that cannot be read shows its text and keeps the names loaded before", async () => {
    const { bridge } = await renderTab();
    await click("Load a CSV");
    bridge
      .on("shell:open_files", () => ["/lists/latin1.csv"])
      .fail("parse_favorites_csv", "read /lists/latin1.csv: stream did not contain valid UTF-8");
    await click("Load a CSV");
    expect(banner()).toBe("read /lists/latin1.csv: stream did not contain valid UTF-8");
    expect(screen.getByText("picks.csv · 2 names")).toBeTruthy();
  });

  test("favourites that arrive after the user chose another event are not shown for it", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await choose("Event", /^Wedding/);
    const held = bridge.hold("fetch_client_favorites");
    await click("Get favourites");
    expect(button("Loading…").disabled).toBe(true);
    await choose("Event", /^Party/);
    held.release();
    await flush();
    expect(screen.queryByRole("button", { name: "Whose picks" })).toBeNull();
    expect(button("Get favourites").disabled).toBe(false);
  });
});

describe("the shoot folder", () => {
  const links = [
    link("A", { event_id: "wed", path: "/photos/wedding-day" }),
    link("B", { event_id: "wed", path: "/photos/wedding-extra" }),
    link("C", { event_id: "party", path: "/photos/party" }),
  ];

  test("choosing an event takes its first watched folder; the picker offers its folders and another", async () => {
    const { bridge } = await renderTab({ signedIn: true, links, folder: "/elsewhere/raw" });
    await choose("Event", /^Wedding/);
    expect(button("Shoot folder").textContent).toContain("wedding-day");
    expect(preview()).toBe("creates …/wedding-day/Client Favourites");
    expect(optionTexts("Shoot folder")).toEqual([
      "wedding-daywatched",
      "wedding-extrawatched",
      "Choose another folder…",
    ]);

    await choose("Shoot folder", /^wedding-extra/);
    expect(bridge.argsOf("favourites_dest").at(-1)).toEqual({
      parentDir: "/photos/wedding-extra",
      client: null,
    });

    await choose("Shoot folder", "Choose another folder…");
    expect(bridge.count("shell:open_folder")).toBe(1);
    // A folder that is none of the event's shows by its name as the placeholder.
    expect(button("Shoot folder").textContent).toContain("raw");
    expect(within(button("Shoot folder")).queryByText("watched")).toBeNull();

    await choose("Event", /^Party/);
    expect(button("Shoot folder").textContent).toContain("party");
  });

  test("an event without a watched folder keeps the folder chosen before", async () => {
    await renderTab({
      signedIn: true,
      links: [link("C", { event_id: "party", path: "/photos/party" })],
    });
    await choose("Event", /^Party/);
    await choose("Event", /^Wedding/);
    expect(screen.getByRole("button", { name: /^party\s*Browse$/ })).toBeTruthy();
  });

  test("a failed destination shows no preview and no text", async () => {
    await renderTab({ before: (_, b) => void b.fail("favourites_dest", "bad path") });
    await click(/^Choose the shoot folder/);
    expect(preview()).toBeNull();
    expect(banner()).toBeNull();
  });
});

describe("copy and result", () => {
  async function copied(fields: Partial<ExtractResult>, setup: TabSetup = {}) {
    const view = await renderTab({
      ...setup,
      before: (native, b) => {
        b.on("extract_client_favourites", () => result(fields));
        setup.before?.(native, b);
      },
    });
    await click("Load a CSV");
    await click(/^Choose the shoot folder/);
    await click(/^Copy/);
    return view;
  }

  const names = (n: number) => Array.from({ length: n }, (_, i) => `M${i + 1}.jpg`);

  test.each([
    [1, "1 not found in this folder — M1.jpg"],
    [8, `8 not found in this folder — ${names(8).join(", ")}`],
    [11, `11 not found in this folder — ${names(8).join(", ")} +3 more`],
  ])("%d missing names read: %s", async (n, text) => {
    await copied({ missing: names(n) });
    expect(screen.getByText(/not found$/).parentElement!.textContent).toBe(text);
  });

  test("the result shows the count, size and folder; Show in Finder reveals it", async () => {
    const { bridge } = await copied({
      copied: [
        {
          name: "A.jpg",
          src: "/shoot/A.jpg",
          dest: "/shoot/Client Favourites/A.jpg",
          bytes: 1_048_576,
        },
        {
          name: "A.cr2",
          src: "/shoot/A.cr2",
          dest: "/shoot/Client Favourites/A.cr2",
          bytes: 1_048_576,
        },
      ],
      total_copied_bytes: 2_097_152,
      dest_dir: "/shoot/Client Favourites",
    });
    const box = screen.getByRole("region", { name: "Result" });
    expect(box.textContent).toContain("2copied · 2.0 MB…/shoot/Client Favourites");
    expect(screen.queryByText(/not found/)).toBeNull();
    await click("Show in Finder");
    expect(bridge.argsOf("shell:reveal_item_in_dir")).toEqual([
      { path: "/shoot/Client Favourites" },
    ]);
  });

  test("a failed reveal and a failed copy show their texts; the earlier result stays", async () => {
    const { bridge } = await copied({});
    bridge.fail("shell:reveal_item_in_dir", "no file manager answered");
    await click("Show in Finder");
    expect(banner()).toBe("no file manager answered");
    bridge.fail("extract_client_favourites", "copy /shoot/A.jpg: Permission denied");
    await click(/^Copy/);
    expect(banner()).toBe("copy /shoot/A.jpg: Permission denied");
    expect(screen.getByRole("region", { name: "Result" })).toBeTruthy();
  });

  test("while a copy runs the buttons say so; Get favourites reads Loading… only without a result", async () => {
    const { bridge } = await renderTab({ signedIn: true });
    await choose("Event", /^Wedding/);
    await click("Load a CSV");
    await click(/^Choose the shoot folder/);
    const held = bridge.hold("extract_client_favourites");
    await click("Copy 2 photos");
    expect(button("Copying…").disabled).toBe(true);
    expect(button("Loading…").disabled).toBe(true);
    held.release();
    await flush();
    await click("Copy 2 photos");
    expect(button("Get favourites").disabled).toBe(true);
    held.release();
    await flush();
  });

  test("a new shoot folder from the dialog drops the result; changing the event does too", async () => {
    await copied({}, { signedIn: true });
    await click(/^shoot\s*Browse$/);
    expect(screen.queryByRole("region", { name: "Result" })).toBeNull();
    await click(/^Copy/);
    await choose("Event", /^Wedding/);
    expect(screen.queryByRole("region", { name: "Result" })).toBeNull();
  });
});

describe("PathLabel", () => {
  test.each([
    ["/home/asha/shoot/Client Favourites", "…/shoot/", "Client Favourites"],
    ["/home/asha/shoot/", "…/asha/", "shoot"],
    ["/shoot", "", "shoot"],
    ["C:\\Shoot\\Client Favourites", "", "C:\\Shoot\\Client Favourites"],
  ])("%s shows %j before %j in bold", (path, parent, last) => {
    const { container } = render(<PathLabel path={path} />);
    const label = container.firstElementChild!;
    expect(label.getAttribute("title")).toBe(path);
    expect(label.querySelector("b")!.textContent).toBe(last);
    expect(label.textContent).toBe(parent + last);
  });
});

describe("when the tab is shown", () => {
  test.each([
    ["loads the events when the engine holds none", [], 2],
    ["leaves loaded events alone", [WEDDING], 1],
  ])("%s", async (_, events, loads) => {
    const { bridge } = await renderWithEngine(<AppShell />, { signedIn: true, events });
    fireEvent.click(screen.getByRole("tab", { name: "Client Favourites" }));
    await flush();
    expect(bridge.count("list_events")).toBe(loads);
  });
});
