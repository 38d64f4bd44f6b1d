import { fireEvent, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, test } from "vitest";
import { event, flush, renderWithEngine } from "../../test/renderWithEngine";
import { useEngine } from "../engine";
import { EVENT_TYPE_GROUPS, EVENT_TYPE_OPTIONS } from "./eventTypes";
import {
  createEventFromDraft,
  emptyEventDraft,
  NewEventForm,
  type EventDraft,
} from "./NewEventForm";

/** A host as the tabs are: it owns the draft, the busy flag, the form error and the choice. */
function FormHost() {
  const { createEvent, events } = useEngine();
  const [draft, setDraft] = useState<EventDraft | null>(emptyEventDraft());
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const [chosen, setChosen] = useState("");
  if (!draft) return <p>{`chosen ${chosen}; first ${events[0]?.id}`}</p>;
  return (
    <NewEventForm
      draft={draft}
      setDraft={setDraft}
      busy={busy}
      err={err}
      onCancel={() => setDraft(null)}
      onCreate={() =>
        createEventFromDraft(draft, createEvent, {
          setBusy,
          setError: setErr,
          onCreated: (e) => {
            setChosen(e.id);
            setDraft(null);
          },
        })
      }
    />
  );
}

async function renderForm(signedIn = true) {
  return renderWithEngine(<FormHost />, {
    signedIn,
    events: [event("old")],
    before: (_native, bridge) =>
      bridge.on("create_event", (a) => event("new", { title: a.title as string })),
  });
}

const type = (label: string, value: string) =>
  fireEvent.change(screen.getByRole("textbox", { name: label }), { target: { value } });
const createButton = () =>
  screen.getByRole("button", { name: "Create event" }) as HTMLButtonElement;

function chooseType(name: string) {
  fireEvent.click(screen.getByRole("button", { name: "Event type" }));
  fireEvent.click(screen.getByRole("option", { name }));
}

describe("event types", () => {
  test("46 types in four groups, then Other", () => {
    expect(EVENT_TYPE_GROUPS.map((g) => g.label)).toEqual([
      "College & School Events",
      "Corporate",
      "Life Events",
      "Other Events",
    ]);
    expect(EVENT_TYPE_GROUPS.flatMap((g) => g.types)).toHaveLength(46);
    expect(EVENT_TYPE_OPTIONS.at(-1)).toEqual({
      value: "Other",
      label: "Other (type your own)",
      group: "Anything else",
    });
  });

  test('searching for "wed" leaves the two weddings under Life Events', async () => {
    await renderForm();
    fireEvent.click(screen.getByRole("button", { name: "Event type" }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search 46 event types" }), {
      target: { value: "wed" },
    });
    const list = screen.getByRole("listbox", { name: "Event type" });
    expect(
      within(list)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Pre-Wedding", "Wedding"]);
    expect(
      within(list)
        .getAllByRole("presentation")
        .map((h) => h.textContent),
    ).toEqual(["Life Events"]);
  });
});

describe("NewEventForm", () => {
  test("opens with the name focused, type Other and its custom type field, public access", async () => {
    await renderForm();
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Event name" }));
    expect(screen.getByRole("button", { name: "Event type" }).textContent).toContain(
      "Other (type your own)",
    );
    expect(screen.getByRole("textbox", { name: "Custom event type" })).toBeTruthy();
    expect(
      screen.getByRole("radio", { name: /Big Public Group/ }).getAttribute("aria-checked"),
    ).toBe("true");
  });

  test.each([
    [
      "Other with a custom type",
      () => type("Custom event type", "Sangeet"),
      { eventType: "Other", customType: "Sangeet" },
    ],
    ["Other without a custom type", () => {}, { eventType: "Other", customType: null }],
    [
      "Wedding after the custom type held text",
      () => {
        type("Custom event type", "Sangeet");
        chooseType("Wedding");
      },
      { eventType: "Wedding", customType: null },
    ],
  ])("%s", async (_label, fill, expected) => {
    const { bridge } = await renderForm();
    type("Event name", "Asha & Ravi");
    fill();
    fireEvent.click(createButton());
    await flush();
    expect(bridge.argsOf("create_event")).toEqual([
      {
        base: expect.any(String),
        token: "tok-1",
        title: "Asha & Ravi",
        date: null,
        venue: null,
        accessMode: "public",
        ...expected,
      },
    ]);
  });

  test("sends the name as typed with the date, venue and privacy; the host chooses the new event", async () => {
    const { bridge } = await renderForm();
    type("Event name", " Gala ");
    fireEvent.change(screen.getByLabelText("Event date"), { target: { value: "2025-06-01" } });
    type("Venue", "Town Hall");
    fireEvent.click(screen.getByRole("radio", { name: /Small Personal Group/ }));
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Event name" }), { key: "Enter" });
    await flush();
    expect(bridge.argsOf("create_event")[0]).toMatchObject({
      title: " Gala ",
      date: "2025-06-01",
      venue: "Town Hall",
      accessMode: "personal",
    });
    expect(screen.getByText("chosen new; first new")).toBeTruthy();
  });

  test.each(["Venue", "Custom event type", "Event date"])(
    "Enter in %s creates the event as the button does",
    async (label) => {
      const { bridge } = await renderForm();
      type("Event name", "Gala");
      fireEvent.keyDown(screen.getByLabelText(label), { key: "Enter" });
      await flush();
      expect(bridge.argsOf("create_event")).toEqual([expect.objectContaining({ title: "Gala" })]);
    },
  );

  test("a name of blanks keeps Create event disabled and Enter does nothing", async () => {
    const { bridge } = await renderForm();
    type("Event name", "   ");
    expect(createButton().disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Event name" }), { key: "Enter" });
    fireEvent.keyDown(screen.getByLabelText("Venue"), { key: "Enter" });
    await flush();
    expect(bridge.count("create_event")).toBe(0);
  });

  test("while creating, the buttons are disabled; a failure shows in the form with the draft kept", async () => {
    const { bridge } = await renderForm();
    const held = bridge.hold("create_event");
    type("Event name", "Gala");
    fireEvent.click(createButton());
    await flush();
    expect(screen.getByRole("button", { name: "Creating…" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "Cancel" }).hasAttribute("disabled")).toBe(true);
    held.failWith("could not create the event (422 Unprocessable Entity)");
    await flush();
    expect(screen.getByText("could not create the event (422 Unprocessable Entity)")).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Event name" }) as HTMLInputElement).value).toBe(
      "Gala",
    );
    expect(createButton().disabled).toBe(false);
  });

  test("signed out, creating fails in the form with the engine's refusal", async () => {
    const { bridge } = await renderForm(false);
    type("Event name", "Gala");
    fireEvent.click(createButton());
    await flush();
    expect(screen.getByText("Error: Sign in from Settings first.")).toBeTruthy();
    expect(bridge.count("create_event")).toBe(0);
  });

  test("Cancel closes the form without a request", async () => {
    const { bridge } = await renderForm();
    type("Event name", "Gala");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByText("chosen ; first old")).toBeTruthy();
    expect(bridge.count("create_event")).toBe(0);
  });
});
