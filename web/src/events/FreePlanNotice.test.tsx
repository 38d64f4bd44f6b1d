import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeBridge, settle } from "../../test/fakeBridge";
import { event } from "../../test/renderWithEngine";
import { setTransport } from "../bridge/client";
import { DASHBOARD_URL } from "../lib/config";
import { FreePlanLine, FreePlanModal } from "./FreePlanNotice";
import {
  freePlanAcknowledged,
  isFreePlanEvent,
  needsFreePlanNotice,
  plansPageUrl,
} from "./freePlan";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge().on("shell:open_url", () => null);
  setTransport(bridge);
});

afterEach(() => freePlanAcknowledged.clear());

describe("free-plan tests", () => {
  test.each([
    ["free_mark true", event("e", { free_mark: true }), true],
    ["free_mark false", event("e", { free_mark: false }), false],
    ["free_mark null", event("e", { free_mark: null }), false],
    ["no event", undefined, false],
  ])("%s is free: %s", (_label, ev, free) => {
    expect(isFreePlanEvent(ev)).toBe(free);
    expect(needsFreePlanNotice(ev)).toBe(free);
  });

  test("the plans page carries the event id encoded and the source", () => {
    expect(plansPageUrl("ev 1/ä&x")).toBe(
      `${DASHBOARD_URL}/plans?event=ev%201%2F%C3%A4%26x&from=upload`,
    );
  });
});

describe("FreePlanModal", () => {
  const renderModal = () => {
    const onContinue = vi.fn();
    const onClose = vi.fn();
    render(<FreePlanModal eventId="ev-free" onContinue={onContinue} onClose={onClose} />);
    return { onContinue, onClose };
  };

  test("opens with the focus on Continue on free; the backdrop does nothing", () => {
    const { onContinue, onClose } = renderModal();
    const dialog = screen.getByRole("dialog", { name: "This gallery is on the free plan" });
    expect(dialog.textContent).toContain("Photos you upload here will carry a Snapvale watermark.");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Continue on free" }));
    fireEvent.mouseDown(dialog.parentElement!);
    fireEvent.click(dialog.parentElement!);
    expect(onClose).not.toHaveBeenCalled();
    expect(onContinue).not.toHaveBeenCalled();
  });

  test("Continue on free acknowledges the event for the rest of the run", () => {
    const { onContinue } = renderModal();
    fireEvent.click(screen.getByRole("button", { name: "Continue on free" }));
    expect(onContinue).toHaveBeenCalledTimes(1);
    expect(needsFreePlanNotice(event("ev-free", { free_mark: true }))).toBe(false);
    expect(needsFreePlanNotice(event("other", { free_mark: true }))).toBe(true);
  });

  test("See plans opens the plans page and leaves the event unacknowledged", async () => {
    const { onClose, onContinue } = renderModal();
    fireEvent.click(screen.getByRole("button", { name: "See plans" }));
    expect(bridge.argsOf("shell:open_url")).toEqual([{ url: plansPageUrl("ev-free") }]);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onContinue).not.toHaveBeenCalled();
    expect(needsFreePlanNotice(event("ev-free", { free_mark: true }))).toBe(true);
  });
});

describe("FreePlanLine", () => {
  test("is a note whose button opens the plans page; a failure to open shows nothing", async () => {
    bridge.fail("shell:open_url", "no browser");
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    render(<FreePlanLine eventId="ev-free" />);
    expect(screen.getByRole("note").textContent).toBe(
      "Free plan — these photos will carry a Snapvale watermark. Remove it with a plan",
    );
    fireEvent.click(screen.getByRole("button", { name: "Remove it with a plan" }));
    await settle();
    process.off("unhandledRejection", unhandled);
    expect(bridge.argsOf("shell:open_url")).toEqual([{ url: plansPageUrl("ev-free") }]);
    expect(unhandled).not.toHaveBeenCalled();
  });
});
