import { fireEvent, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, test, vi } from "vitest";
import { link } from "../../test/fakeNative";
import type { QualityTier } from "../bridge/types";
import { event, renderWithEngine } from "../../test/renderWithEngine";
import {
  CompressEventPicker,
  FavoritesEventPicker,
  QualityPicker,
  WatchEventPicker,
} from "./EventPickers";

const events = (n: number) => Array.from({ length: n }, (_, i) => event(`e${i + 1}`));

function optionTexts(name: string) {
  fireEvent.click(screen.getByRole("button", { name }));
  const texts = within(screen.getByRole("listbox", { name }))
    .getAllByRole("option")
    .map((o) => o.textContent);
  fireEvent.click(screen.getByRole("button", { name }));
  return texts;
}

describe("event pickers", () => {
  test.each([
    [6, false],
    [7, true],
  ])("with %i events the search input shows: %s", async (n, searchable) => {
    await renderWithEngine(<FavoritesEventPicker value="" onChange={() => {}} />, {
      signedIn: true,
      events: events(n),
    });
    fireEvent.click(screen.getByRole("button", { name: "Event" }));
    expect(screen.queryByRole("searchbox", { name: "Search your events" }) !== null).toBe(
      searchable,
    );
  });

  test("the watch dialog's picker hints each event's date and its linked folders", async () => {
    await renderWithEngine(
      <WatchEventPicker value="" onChange={() => {}} onCreateEvent={() => {}} />,
      {
        signedIn: true,
        events: [
          event("both", { title: "Both", date: "2025-03-01" }),
          event("folders", { title: "Folders" }),
          event("dated", { title: "Dated", date: "2025-04-02" }),
          event("none", { title: "None" }),
        ],
        links: [
          link("A", { event_id: "both" }),
          link("B", { event_id: "folders" }),
          link("C", { event_id: "folders" }),
        ],
      },
    );
    expect(screen.getByRole("button", { name: "Uploads to" }).textContent).toContain(
      "Choose an event…",
    );
    expect(optionTexts("Uploads to")).toEqual([
      "Both2025-03-01 · 1 folder(s)",
      "Folders2 folder(s)",
      "Dated2025-04-02",
      "None",
    ]);
  });

  test("the compress picker starts with compressing only and hints dates alone", async () => {
    await renderWithEngine(
      <CompressEventPicker value="" onChange={() => {}} onCreateEvent={() => {}} />,
      {
        signedIn: true,
        events: [event("a", { title: "Gala", date: "2025-01-05" }), event("b", { title: "Fair" })],
        links: [link("A", { event_id: "b" })],
      },
    );
    expect(screen.getByRole("button", { name: "Uploads to" }).textContent).toContain(
      "Compress only (no event)",
    );
    expect(optionTexts("Uploads to")).toEqual([
      "Compress only (no event)",
      "Gala2025-01-05",
      "Fair",
    ]);
  });

  test("the favourites picker offers no action", async () => {
    await renderWithEngine(<FavoritesEventPicker value="" onChange={() => {}} />, {
      signedIn: true,
      events: events(2),
    });
    fireEvent.click(screen.getByRole("button", { name: "Event" }));
    expect(screen.queryByRole("button", { name: "Create a new event" })).toBeNull();
  });

  test("the action entry asks the host to open the new-event form", async () => {
    const onCreateEvent = vi.fn();
    await renderWithEngine(
      <WatchEventPicker value="e2" onChange={() => {}} onCreateEvent={onCreateEvent} />,
      {
        signedIn: true,
        events: events(2),
      },
    );
    const button = screen.getByRole("button", { name: "Uploads to" });
    button.focus();
    fireEvent.keyDown(button, { key: "ArrowDown" });
    fireEvent.keyDown(button, { key: "ArrowDown" });
    fireEvent.keyDown(button, { key: "Enter" });
    expect(onCreateEvent).toHaveBeenCalledTimes(1);
  });
});

function QualityHost() {
  const [tier, setTier] = useState<QualityTier>("standard");
  return (
    <>
      <QualityPicker value={tier} onChange={setTier} />
      <output aria-label="tier">{tier}</output>
    </>
  );
}

describe("quality picker", () => {
  test("locks the tiers that the plan locks and offers the others with their caps", async () => {
    await renderWithEngine(<QualityHost />, {
      signedIn: true,
      rungs: { locked: ["maximum", "original"], message: "Maximum quality is on paid plans." },
    });
    expect(screen.getByText("Maximum quality is on paid plans.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Quality" }));
    const options = within(screen.getByRole("listbox", { name: "Quality" })).getAllByRole("option");
    expect(options.map((o) => [o.textContent, o.getAttribute("aria-disabled")])).toEqual([
      ["Standard≤ 600 KB", null],
      ["High Resolution≤ 2.5 MB", null],
      ["🔒 Maximumpaid plans", "true"],
      ["🔒 Originalpaid plans", "true"],
    ]);

    fireEvent.keyDown(options[0], { key: "End" });
    fireEvent.keyDown(options[0], { key: "Enter" });
    expect(screen.getByRole("listbox", { name: "Quality" })).toBeTruthy();
    expect(screen.getByRole("status", { name: "tier" }).textContent).toBe("standard");

    fireEvent.click(options[1]);
    expect(screen.getByRole("status", { name: "tier" }).textContent).toBe("high_resolution");
  });
});
