import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, test, vi } from "vitest";
import { FakeBridge, settle } from "../../../test/fakeBridge";
import { setTransport } from "../../bridge/client";
import { cleanPrefix, exampleName } from "./example";
import { RenameTab, type RenamePlan } from "./RenameTab";

describe("the example name", () => {
  test.each([
    ["  -wedding_ ", 1, 4, "ABC_wedding_0001.jpeg"],
    ["", 1, 4, "ABC_0001.jpeg"],
    ["-_ -", 1, 4, "ABC_0001.jpeg"],
    ["Smith Jones", 1, 4, "ABC_Smith Jones_0001.jpeg"],
    ["wedding", 1, 0, "ABC_wedding_1.jpeg"],
    ["wedding", 1, 20, "ABC_wedding_000000000001.jpeg"],
    ["wedding", 12345, 4, "ABC_wedding_12345.jpeg"],
    ["wedding", -3, 4, "ABC_wedding_0000.jpeg"],
  ])("prefix %j, start %d, digits %d give %s", (prefix, start, digits, name) => {
    expect(exampleName(prefix, start, digits)).toBe(name);
  });

  test.each([
    ["\u0085\u00a0wedding\u3000", "wedding"], // white space by Unicode, beyond what String.trim knows
    ["\ufeffwedding", "\ufeffwedding"], // a byte-order mark is no white space
    ["- \twedding", "\twedding"], // white space goes first, then the runs of blank, "-" and "_"
  ])("cleanPrefix(%j) is %j", (prefix, clean) => {
    expect(cleanPrefix(prefix)).toBe(clean);
  });
});

const plan = (n: number, prefix = "wedding"): RenamePlan[] =>
  Array.from({ length: n }, (_, i) => ({
    from: `/shoot/IMG_${i + 1}.jpg`,
    to: `/shoot/IMG_${i + 1}_${prefix}_${String(i + 1).padStart(4, "0")}.jpg`,
  }));

let bridge: FakeBridge;
let alerts: string[];
let folders: (string | null)[];

beforeEach(() => {
  alerts = [];
  folders = ["/shoot"];
  vi.spyOn(window, "alert").mockImplementation((text) => void alerts.push(String(text)));
  bridge = new FakeBridge()
    .on("shell:open_folder", () => folders.shift() ?? null)
    .on("plan_rename", (a) => plan(3, String(a.prefix)))
    .on("apply_rename", (a) => (a.plan as RenamePlan[]).length);
  setTransport(bridge);
});

const button = (name: string) => screen.getByRole("button", { name });
const disabled = (name: string) => (button(name) as HTMLButtonElement).disabled;
const click = async (name: string) => {
  fireEvent.click(button(name));
  await act(settle);
};
const type = (label: string, value: string) =>
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
const rows = () =>
  screen.queryByRole("list", { name: "New names" })
    ? within(screen.getByRole("list", { name: "New names" }))
        .getAllByRole("listitem")
        .map((li) => li.textContent)
    : [];
const example = () =>
  screen.getByText(/^Pick a folder, then Preview/).querySelector("b")?.textContent;

describe("RenameTab", () => {
  test("starts without a folder, with the example of the starting values and both actions disabled", () => {
    render(<RenameTab />);
    expect(screen.getByText("Folder:").textContent).toBe("Folder: —");
    expect(example()).toBe("ABC_wedding_0001.jpeg");
    expect(disabled("Preview")).toBe(true);
    expect(disabled("Apply rename")).toBe(true);
  });

  test("the example follows the fields; an emptied number counts as 0", () => {
    render(<RenameTab />);
    type("Prefix", "  -Smith_ ");
    type("Start", "12345");
    expect(example()).toBe("ABC_Smith_12345.jpeg");
    type("Start", "");
    type("Digits", "");
    expect(example()).toBe("ABC_Smith_0.jpeg");
  });

  test("previews the folder, then applies the previewed names, not the prefix typed since", async () => {
    render(<RenameTab />);
    await click("Folder");
    expect(screen.getByText("Folder:").textContent).toBe("Folder: /shoot");
    await click("Preview");
    expect(bridge.argsOf("plan_rename")).toEqual([
      { dir: "/shoot", prefix: "wedding", start: 1, pad: 4 },
    ]);
    expect(rows()).toEqual([
      "IMG_1.jpg→ IMG_1_wedding_0001.jpg",
      "IMG_2.jpg→ IMG_2_wedding_0002.jpg",
      "IMG_3.jpg→ IMG_3_wedding_0003.jpg",
    ]);

    type("Prefix", "party");
    expect(rows()).toHaveLength(3);
    expect(rows()[0]).toContain("IMG_1_wedding_0001.jpg");
    await click("Apply rename");
    expect(bridge.argsOf("apply_rename")).toEqual([{ plan: plan(3) }]);
    expect(alerts).toEqual(["Renamed 3 files."]);
    expect(rows()).toEqual([]);
    expect(disabled("Apply rename")).toBe(true);
  });

  test("a plan of 25 steps applied tells of 25 files", async () => {
    bridge.on("plan_rename", () => plan(25));
    render(<RenameTab />);
    await click("Folder");
    await click("Preview");
    expect(rows()).toHaveLength(25);
    await click("Apply rename");
    expect(alerts).toEqual(["Renamed 25 files."]);
  });

  test("sends the numbers as typed, so that the bridge's refusal of a negative start shows", async () => {
    bridge.on("plan_rename", (a) => {
      if ((a.start as number) < 0) throw new Error("invalid type: integer `-2`, expected u32");
      return plan(1);
    });
    render(<RenameTab />);
    await click("Folder");
    await click("Preview");
    type("Start", "-2");
    type("Digits", "");
    await click("Preview");
    expect(bridge.argsOf("plan_rename")[1]).toMatchObject({ start: -2, pad: 0 });
    expect(alerts).toEqual(["invalid type: integer `-2`, expected u32"]);
    expect(rows()).toHaveLength(1); // the previous plan stays
  });

  test("picking another folder empties the plan; a cancelled dialog changes nothing", async () => {
    folders = ["/shoot", null, "/other"];
    render(<RenameTab />);
    await click("Folder");
    await click("Preview");
    await click("Folder");
    expect(screen.getByText("Folder:").textContent).toBe("Folder: /shoot");
    expect(rows()).toHaveLength(3);
    await click("Folder");
    expect(screen.getByText("Folder:").textContent).toBe("Folder: /other");
    expect(rows()).toEqual([]);
    expect(disabled("Apply rename")).toBe(true);
  });

  test("a failed apply shows its text and keeps the plan", async () => {
    bridge.fail("apply_rename", "stage /shoot/IMG_2.jpg: No such file or directory");
    render(<RenameTab />);
    await click("Folder");
    await click("Preview");
    await click("Apply rename");
    expect(alerts).toEqual(["stage /shoot/IMG_2.jpg: No such file or directory"]);
    expect(rows()).toHaveLength(3);
    expect(disabled("Apply rename")).toBe(false);
  });

  test("both actions are disabled while a command is out", async () => {
    const held = bridge.hold("plan_rename");
    render(<RenameTab />);
    await click("Folder");
    await click("Preview");
    expect(disabled("Preview")).toBe(true);
    expect(disabled("Apply rename")).toBe(true);
    held.release();
    await act(settle);
    expect(disabled("Preview")).toBe(false);
    expect(disabled("Apply rename")).toBe(false);
  });
});
