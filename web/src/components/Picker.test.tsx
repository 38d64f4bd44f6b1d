import { fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, test, vi } from "vitest";
import { Picker, type PickerOption, type PickerProps } from "./Picker";

const FRUIT: PickerOption[] = [
  { value: "apple", label: "Apple", hint: "red" },
  { value: "banana", label: "Banana" },
  { value: "cherry", label: "Cherry" },
];

/** A host that owns the value, as every page host does; what was chosen shows beside it. */
function Host({ initial = "", ...props }: Partial<PickerProps> & { initial?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <Picker
        ariaLabel="Fruit"
        options={FRUIT}
        {...props}
        value={value}
        onChange={(v) => {
          setValue(v);
          props.onChange?.(v);
        }}
      />
      <output aria-label="chosen">{value}</output>
      <p>outside</p>
    </>
  );
}

const button = () => screen.getByRole("button", { name: "Fruit" });
const listbox = () => screen.queryByRole("listbox", { name: "Fruit" });
const chosen = () => screen.getByRole("status", { name: "chosen" }).textContent;
const press = (...keys: string[]) => {
  for (const key of keys) fireEvent.keyDown(document.activeElement ?? button(), { key });
};

function openWithKeyboard() {
  button().focus();
  press("ArrowDown");
}

describe("Picker button", () => {
  test("shows the placeholder while no option has the value", () => {
    render(<Host initial="kiwi" />);
    expect(button().textContent).toContain("Choose…");
    expect(button().getAttribute("aria-haspopup")).toBe("listbox");
    expect(button().getAttribute("aria-expanded")).toBe("false");
  });

  test("shows the chosen label and hint, and names the list it opens", () => {
    render(<Host initial="apple" />);
    expect(button().textContent).toContain("Apple");
    expect(button().textContent).toContain("red");
    fireEvent.click(button());
    expect(button().getAttribute("aria-expanded")).toBe("true");
    const id = button().getAttribute("aria-controls");
    expect(id).toMatch(/^picker-[0-9a-z]{6}$/);
    expect(listbox()!.id).toBe(id);
    fireEvent.click(button());
    expect(listbox()).toBeNull();
  });

  test("marks the chosen option as selected and a locked one as disabled", () => {
    render(
      <Host
        initial="banana"
        options={[...FRUIT, { value: "durian", label: "Durian", locked: true }]}
      />,
    );
    fireEvent.click(button());
    const options = within(listbox()!).getAllByRole("option");
    expect(options.map((o) => o.getAttribute("aria-selected"))).toEqual([
      "false",
      "true",
      "false",
      "false",
    ]);
    expect(options[3].getAttribute("aria-disabled")).toBe("true");
    expect(options[3].textContent).toContain("🔒 Durian");
  });
});

describe("Picker keys", () => {
  test.each(["Enter", " ", "ArrowDown"])("%j opens a closed list and chooses nothing", (key) => {
    render(<Host initial="banana" />);
    button().focus();
    expect(fireEvent.keyDown(button(), { key })).toBe(false);
    expect(listbox()).not.toBeNull();
    expect(chosen()).toBe("banana");
  });

  test.each([
    ["Down moves to the next", "apple", ["ArrowDown"], "banana"],
    ["Down wraps from the last to the first", "cherry", ["ArrowDown"], "apple"],
    ["Up wraps from the first to the last", "apple", ["ArrowUp"], "cherry"],
    ["Up moves to the previous", "cherry", ["ArrowUp"], "banana"],
    ["Home goes to the first", "cherry", ["Home"], "apple"],
    ["End goes to the last", "apple", ["End"], "cherry"],
    ["the highlight starts at the chosen option", "banana", [], "banana"],
    ["the highlight starts at the first when nothing is chosen", "kiwi", [], "apple"],
  ])("%s", (_label, initial, keys, expected) => {
    render(<Host initial={initial} />);
    openWithKeyboard();
    press(...keys, "Enter");
    expect(chosen()).toBe(expected);
    expect(listbox()).toBeNull();
  });

  test("the keys that move or choose keep the browser's own reaction, Escape does not", () => {
    render(<Host initial="apple" />);
    openWithKeyboard();
    for (const key of ["ArrowDown", "ArrowUp", "Home", "End"]) {
      expect(fireEvent.keyDown(button(), { key })).toBe(false);
    }
    expect(fireEvent.keyDown(button(), { key: "Escape" })).toBe(true);
    expect(listbox()).toBeNull();
  });

  test("Enter on a locked option leaves the list open and the value unchanged", () => {
    const onChange = vi.fn();
    render(
      <Host
        initial="apple"
        onChange={onChange}
        options={[...FRUIT, { value: "durian", label: "Durian", locked: true }]}
      />,
    );
    openWithKeyboard();
    press("End", "Enter");
    expect(listbox()).not.toBeNull();
    expect(onChange).not.toHaveBeenCalled();
    expect(chosen()).toBe("apple");
  });

  test("the action is the last entry: Down reaches it, Down again wraps, Enter runs it", () => {
    const onSelect = vi.fn();
    render(<Host initial="cherry" action={{ label: "Add a fruit", onSelect }} />);
    openWithKeyboard();
    press("ArrowDown", "ArrowDown", "Enter");
    expect(chosen()).toBe("apple");
    expect(onSelect).not.toHaveBeenCalled();

    openWithKeyboard();
    press("Home", "ArrowUp", "Enter");
    expect(onSelect).toHaveBeenCalledTimes(1);
    expect(listbox()).toBeNull();
    expect(chosen()).toBe("apple");
  });
});

describe("Picker mouse", () => {
  test("a click on an option chooses it; on a locked one does nothing", () => {
    render(<Host options={[...FRUIT, { value: "durian", label: "Durian", locked: true }]} />);
    fireEvent.click(button());
    fireEvent.click(screen.getByRole("option", { name: /Durian/ }));
    expect(listbox()).not.toBeNull();
    fireEvent.click(screen.getByRole("option", { name: /Cherry/ }));
    expect(chosen()).toBe("cherry");
    expect(listbox()).toBeNull();
  });

  test("hovering moves the highlight that Enter then chooses", () => {
    render(<Host initial="apple" />);
    openWithKeyboard();
    fireEvent.mouseEnter(screen.getByRole("option", { name: /Cherry/ }));
    press("Enter");
    expect(chosen()).toBe("cherry");
  });

  test("a press on an entry keeps the focus where it was", () => {
    render(<Host searchable />);
    fireEvent.click(button());
    const option = screen.getByRole("option", { name: "Banana" });
    expect(fireEvent.mouseDown(option)).toBe(false);
    expect(document.activeElement).toBe(screen.getByRole("searchbox", { name: "Search…" }));
  });

  test("a press outside the widget closes the list, one inside does not", () => {
    render(<Host searchable />);
    fireEvent.click(button());
    fireEvent.mouseDown(screen.getByRole("searchbox", { name: "Search…" }));
    expect(listbox()).not.toBeNull();
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(listbox()).toBeNull();
  });

  test.each([
    ["to a control outside", () => screen.getByRole("button", { name: "next" }), true],
    ["to the search input inside", () => screen.getByRole("searchbox", { name: "Search…" }), false],
    ["to nothing, as a click on an entry may", () => null, false],
    ["to a box around the picker, as a click on an entry may", () => screen.getByRole("group"), false],
  ])("focus moving %s: the list closes or stays", (_label, target, closes) => {
    render(
      <div role="group" tabIndex={-1}>
        <Host searchable />
        <button type="button">next</button>
      </div>,
    );
    fireEvent.click(button());
    const search = screen.getByRole("searchbox", { name: "Search…" });
    fireEvent.blur(search, { relatedTarget: target() });
    expect(listbox() === null).toBe(closes);
  });

  test("Escape that closes the list goes no further; with the list closed it passes on", () => {
    const outer = vi.fn();
    render(
      <div onKeyDown={(e) => outer(e.key)}>
        <Host />
      </div>,
    );
    openWithKeyboard();
    press("Escape");
    expect(listbox()).toBeNull();
    expect(outer).not.toHaveBeenCalledWith("Escape");
    press("Escape");
    expect(outer).toHaveBeenCalledWith("Escape");
  });

  test("a disabled picker does not open", () => {
    render(<Host disabled />);
    fireEvent.click(button());
    expect(listbox()).toBeNull();
  });
});

describe("Picker search", () => {
  const GROUPED: PickerOption[] = [
    { value: "a", label: "Annual Functions", group: "College" },
    { value: "b", label: "Batchsnaps", group: "College" },
    { value: "w1", label: "Pre-Wedding", group: "Life" },
    { value: "w2", label: "Wedding", group: "Life" },
    { value: "o", label: "Other", group: "Else" },
  ];

  test("opening focuses the search input; typing filters by label and keeps the group headings", () => {
    render(<Host options={GROUPED} searchable searchPlaceholder="Search types" />);
    fireEvent.click(button());
    const search = screen.getByRole("searchbox", { name: "Search types" });
    expect(document.activeElement).toBe(search);
    expect(
      within(listbox()!)
        .getAllByRole("presentation")
        .map((h) => h.textContent),
    ).toEqual(["College", "Life", "Else"]);

    fireEvent.change(search, { target: { value: "  WED " } });
    expect(
      within(listbox()!)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Pre-Wedding", "Wedding"]);
    expect(
      within(listbox()!)
        .getAllByRole("presentation")
        .map((h) => h.textContent),
    ).toEqual(["Life"]);

    // Typing puts the highlight on the first match.
    press("Enter");
    expect(chosen()).toBe("w1");
  });

  test("Space with the list open is an ordinary key of the search input", () => {
    render(<Host options={GROUPED} searchable />);
    fireEvent.click(button());
    expect(fireEvent.keyDown(screen.getByRole("searchbox"), { key: " " })).toBe(true);
    expect(listbox()).not.toBeNull();
  });

  test("no match shows the trimmed search text and still offers the action", () => {
    const onSelect = vi.fn();
    render(<Host options={GROUPED} searchable action={{ label: "Add one", onSelect }} />);
    fireEvent.click(button());
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: " zzz  " } });
    expect(screen.getByText("No match for “zzz”")).toBeTruthy();
    expect(within(listbox()!).queryAllByRole("option")).toEqual([]);
    press("Enter");
    expect(onSelect).toHaveBeenCalledTimes(1);
  });

  test("reopening empties the search", () => {
    render(<Host options={GROUPED} searchable />);
    fireEvent.click(button());
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "wed" } });
    press("Escape");
    fireEvent.click(button());
    expect((screen.getByRole("searchbox") as HTMLInputElement).value).toBe("");
    expect(within(listbox()!).getAllByRole("option")).toHaveLength(GROUPED.length);
  });
});
