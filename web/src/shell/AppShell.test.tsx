import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { link } from "../../test/fakeNative";
import { renderWithEngine } from "../../test/renderWithEngine";
import { AppShell } from "./AppShell";
import { TABS } from "./tabs";

describe("top bar", () => {
  test.each([
    ["signed out", { signedIn: false }, "Sign in · Settings"],
    ["signed in with a name", { signedIn: true, userName: "Asha" }, "● Asha · Settings"],
    ["signed in without a name", { signedIn: true, userName: "" }, "● account · Settings"],
  ])("account button %s", async (_label, setup, text) => {
    await renderWithEngine(<AppShell />, setup);
    expect(screen.getByRole("button", { name: text })).toBeTruthy();
  });

  test("no pill while nothing is watched", async () => {
    await renderWithEngine(<AppShell />, { links: [link("A")], signedIn: false });
    expect(screen.queryByText(/watching$/)).toBeNull();
  });

  test("the pill counts the running watches", async () => {
    await renderWithEngine(<AppShell />, {
      links: [link("A"), link("B"), link("C"), link("D", { active: false })],
      signedIn: true,
    });
    expect(screen.getByText("● 3 watching")).toBeTruthy();
  });

  test("the account button opens the Settings dialog", async () => {
    await renderWithEngine(<AppShell />);
    fireEvent.click(screen.getByRole("button", { name: "Sign in · Settings" }));
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("tabs", () => {
  test("four tabs in order, Watched Folders first and shown", async () => {
    await renderWithEngine(<AppShell />);
    const tabs = within(screen.getByRole("tablist")).getAllByRole("tab");
    expect(tabs.map((t) => t.textContent)).toEqual(TABS.map((t) => t.label));
    expect(tabs.map((t) => t.getAttribute("aria-selected"))).toEqual(["true", "false", "false", "false"]);
    expect(screen.getByRole("tabpanel", { name: "Watched Folders" })).toBeTruthy();
  });

  test("choosing a tab shows its screen alone", async () => {
    await renderWithEngine(<AppShell />);
    for (const label of ["Rename", "Compress & Upload", "Client Favourites", "Watched Folders"]) {
      fireEvent.click(screen.getByRole("tab", { name: label }));
      expect(screen.getAllByRole("tabpanel").map((p) => p.getAttribute("aria-labelledby"))).toEqual([
        screen.getByRole("tab", { name: label }).id,
      ]);
      expect(screen.getByRole("tab", { name: label }).getAttribute("aria-selected")).toBe("true");
    }
  });
});
