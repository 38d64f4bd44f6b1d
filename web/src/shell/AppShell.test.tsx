import { fireEvent, screen, within } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, test } from "vitest";
import { link } from "../../test/fakeNative";
import { flush, renderWithEngine } from "../../test/renderWithEngine";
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

test("Settings takes the focus to the mobile number, Escape closes it, and focus returns to the account button", async () => {
  await renderWithEngine(<AppShell />);
  const account = screen.getByRole("button", { name: "Sign in · Settings" });
  account.focus();
  fireEvent.click(account);
  expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Mobile number" }));
  fireEvent.keyDown(document.activeElement!, { key: "Escape" });
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(document.activeElement).toBe(account);
});

test("signing in through Settings shows the new name on the account button", async () => {
  await renderWithEngine(<AppShell />, {
    before: (_native, bridge) =>
      bridge
        .on("otp_request", () => null)
        .on("otp_verify", () => ({ token: "tok-new", user: { name: "Ravi" } })),
  });
  fireEvent.click(screen.getByRole("button", { name: "Sign in · Settings" }));
  fireEvent.change(screen.getByRole("textbox", { name: "Mobile number" }), {
    target: { value: "9876543210" },
  });
  fireEvent.click(screen.getByRole("button", { name: "Send code on WhatsApp" }));
  await flush();
  fireEvent.change(screen.getByRole("textbox", { name: "OTP" }), { target: { value: "4711" } });
  fireEvent.click(screen.getByRole("button", { name: "Verify" }));
  await flush();
  fireEvent.click(screen.getByRole("button", { name: "Close" }));
  expect(screen.getByRole("button", { name: "● Ravi · Settings" })).toBeTruthy();

  // Each opening starts afresh in phone mode.
  fireEvent.click(screen.getByRole("button", { name: "● Ravi · Settings" }));
  fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
  await flush();
  fireEvent.click(screen.getByRole("button", { name: "Close" }));
  fireEvent.click(screen.getByRole("button", { name: "Sign in · Settings" }));
  expect((screen.getByRole("textbox", { name: "Mobile number" }) as HTMLInputElement).value).toBe(
    "",
  );
  expect(screen.queryByText("Signed out.")).toBeNull();
});

describe("tabs", () => {
  test("four tabs in order, Watched Folders first and shown", async () => {
    await renderWithEngine(<AppShell />);
    const tabs = within(screen.getByRole("tablist")).getAllByRole("tab");
    expect(tabs.map((t) => t.textContent)).toEqual(TABS.map((t) => t.label));
    expect(tabs.map((t) => t.getAttribute("aria-selected"))).toEqual([
      "true",
      "false",
      "false",
      "false",
    ]);
    expect(screen.getByRole("tabpanel", { name: "Watched Folders" })).toBeTruthy();
  });

  test("choosing a tab shows its screen alone", async () => {
    await renderWithEngine(<AppShell />);
    for (const label of ["Rename", "Compress & Upload", "Client Favourites", "Watched Folders"]) {
      fireEvent.click(screen.getByRole("tab", { name: label }));
      expect(screen.getAllByRole("tabpanel").map((p) => p.getAttribute("aria-labelledby"))).toEqual(
        [screen.getByRole("tab", { name: label }).id],
      );
      expect(screen.getByRole("tab", { name: label }).getAttribute("aria-selected")).toBe("true");
    }
  });

  test("leaving a tab drops its screen; coming back builds it afresh", async () => {
    const { bridge } = await renderWithEngine(
      <StrictMode>
        <AppShell />
      </StrictMode>,
      {
        signedIn: true,
        before: (_n, b) => b.on("scope_stale", () => []).on("shell:open_folder", () => "/shoots/a"),
      },
    );
    expect(bridge.count("scope_stale")).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "+ Watch a folder" }));
    await flush();
    expect(screen.getByRole("dialog", { name: "Watch this folder" })).toBeTruthy();

    fireEvent.click(screen.getByRole("tab", { name: "Rename" }));
    expect(screen.queryByRole("button", { name: "+ Watch a folder" })).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: "Watched Folders" }));
    await flush();
    expect(screen.queryByRole("dialog", { name: "Watch this folder" })).toBeNull();
    expect(bridge.count("scope_stale")).toBe(2);
  });
});
