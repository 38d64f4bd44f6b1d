import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { flush, event, renderWithEngine, type PageSetup } from "../../test/renderWithEngine";
import { BUILT_IN_BASE_URL } from "../lib/config";
import { loadSettings } from "../lib/settings";
import { SettingsDialog } from "./SettingsDialog";
import { NO_ACCOUNT_HINT } from "./signIn";

async function renderDialog(setup: PageSetup = {}) {
  const onClose = vi.fn();
  const page = await renderWithEngine(<SettingsDialog onClose={onClose} />, {
    events: [event("e1"), event("e2")],
    ...setup,
    before: (native, bridge) => {
      bridge
        .on("otp_request", () => null)
        .on("otp_verify", () => ({ token: "tok-new", user: { name: "Asha" } }));
      setup.before?.(native, bridge);
    },
  });
  return { ...page, onClose };
}

const mobile = () => screen.getByRole("textbox", { name: "Mobile number" }) as HTMLInputElement;
const emailInput = () => screen.getByRole("textbox", { name: "Email" }) as HTMLInputElement;
const codeInput = () => screen.getByRole("textbox", { name: "OTP" }) as HTMLInputElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const INVALID_LINE = "Enter a valid Indian mobile number.";

async function sendPhoneCode(digits = "9876543210") {
  fireEvent.change(mobile(), { target: { value: digits } });
  fireEvent.click(button("Send code on WhatsApp"));
  await flush();
}

function useEmail() {
  fireEvent.click(button("Have an account with email? Use email"));
}

describe("phone number", () => {
  test.each([
    ["ten digits from 6 to 9 first", "9876543210", "9876543210", false, true],
    ["ten digits beginning with 5", "5876543210", "5876543210", true, false],
    ["ten digits beginning with 0", "0876543210", "0876543210", true, false],
    ["nine digits", "987654321", "987654321", false, false],
    ["blanks and dashes", "98765-432 10", "9876543210", false, true],
    ["a leading + and the country code", "+91 98765 43210", "9876543210", false, true],
    ["the country code without a +", "919876543210", "9876543210", false, true],
    ["a trunk zero", "0 98765 43210", "9876543210", false, true],
    ["the country code before a number beginning with 5", "+91 58765 43210", "5876543210", true, false],
    ["eleven digits beginning with 91", "91987654321", "9198765432", false, true],
    ["thirteen digits beginning with 91", "+91 98765 432109", "9198765432", false, true],
    ["twelve digits beginning with 0", "098765432109", "0987654321", true, false],
  ])("%s", async (_label, typed, kept, line, enabled) => {
    await renderDialog();
    fireEvent.change(mobile(), { target: { value: typed } });
    expect(mobile().value).toBe(kept);
    expect(screen.queryByText(INVALID_LINE) !== null).toBe(line);
    expect(button("Send code on WhatsApp").disabled).toBe(!enabled);
  });

  // A paste is judged whole, not cut to the field's ten characters first.
  test.each([
    ["+91 98765 43210", "9876543210"],
    ["+919876543210", "9876543210"],
    ["09876543210", "9876543210"],
    ["98765 43210", "9876543210"],
    ["+91 58765-43210", "5876543210"],
    ["+1 415 555 0100 22", "1415555010"],
  ])("pasting %s keeps %s", async (pasted, kept) => {
    const { bridge } = await renderDialog();
    fireEvent.paste(mobile(), { clipboardData: { getData: () => pasted } });
    expect(mobile().value).toBe(kept);
    expect(mobile().maxLength).toBe(10);
    const valid = /^[6-9]/.test(kept);
    expect(screen.queryByText(INVALID_LINE) !== null).toBe(!valid);
    expect(button("Send code on WhatsApp").disabled).toBe(!valid);
    if (!valid) return;
    fireEvent.click(button("Send code on WhatsApp"));
    await flush();
    expect(bridge.argsOf("otp_request")).toEqual([
      { base: BUILT_IN_BASE_URL, identifier: `+91${kept}` },
    ]);
  });

  test("a paste joins what the field holds around the selection before it is judged", async () => {
    await renderDialog();
    fireEvent.change(mobile(), { target: { value: "91" } });
    mobile().setSelectionRange(2, 2);
    fireEvent.paste(mobile(), { clipboardData: { getData: () => "98765 43210" } });
    expect(mobile().value).toBe("9876543210");
  });

  test("sending the code asks for +91 and the digits, then asks for the code", async () => {
    const { bridge } = await renderDialog();
    await sendPhoneCode();
    expect(bridge.argsOf("otp_request")).toEqual([
      { base: BUILT_IN_BASE_URL, identifier: "+919876543210" },
    ]);
    expect(screen.getByText("Code sent on WhatsApp.")).toBeTruthy();
    expect(screen.getByText("Enter the code we sent on WhatsApp to +91 9876543210")).toBeTruthy();
    expect(mobile().disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Send code on WhatsApp" })).toBeNull();
  });

  test.each([
    ["123", true],
    ["1234", false],
    ["12345678", false],
  ])("a code of %j leaves Verify disabled: %s", async (code, disabled) => {
    await renderDialog();
    await sendPhoneCode();
    fireEvent.change(codeInput(), { target: { value: code } });
    expect(button("Verify").disabled).toBe(disabled);
  });

  test.each([
    ["123", 0],
    ["4711", 1],
  ])("Enter in OTP with the code %j verifies %d time(s)", async (code, verified) => {
    const { bridge } = await renderDialog();
    await sendPhoneCode();
    fireEvent.change(codeInput(), { target: { value: code } });
    fireEvent.keyDown(codeInput(), { key: "Enter" });
    await flush();
    expect(bridge.argsOf("otp_verify")).toEqual(
      verified ? [{ base: BUILT_IN_BASE_URL, identifier: "+919876543210", code }] : [],
    );
  });

  test.each([
    ["a valid number", "phone", "9876543210", "+919876543210"],
    ["a refused number", "phone", "5876543210", null],
    ["nine digits", "phone", "987654321", null],
    ["a valid address", "email", " asha@example.com ", "asha@example.com"],
    ["an address without a dot", "email", "asha@example", null],
  ])("Enter in the identifier field with %s sends the code only when it may", async (_l, mode, typed, sent) => {
    const { bridge } = await renderDialog();
    if (mode === "email") useEmail();
    const input = mode === "email" ? emailInput() : mobile();
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    expect(bridge.argsOf("otp_request")).toEqual(
      sent ? [{ base: BUILT_IN_BASE_URL, identifier: sent }] : [],
    );
  });

  test("Enter while the code request is out sends no second one", async () => {
    const { bridge } = await renderDialog();
    bridge.hold("otp_request");
    fireEvent.change(mobile(), { target: { value: "9876543210" } });
    fireEvent.keyDown(mobile(), { key: "Enter" });
    await flush();
    fireEvent.keyDown(mobile(), { key: "Enter" });
    await flush();
    expect(bridge.count("otp_request")).toBe(1);
  });

  test("Send stays disabled while the request is out", async () => {
    const { bridge } = await renderDialog();
    const held = bridge.hold("otp_request");
    await sendPhoneCode();
    expect(button("Send code on WhatsApp").disabled).toBe(true);
    held.release(null);
    await flush();
    expect(screen.getByText("Code sent on WhatsApp.")).toBeTruthy();
  });
});

describe("e-mail", () => {
  test("an address with blanks around it is valid and sent without them", async () => {
    const { bridge } = await renderDialog();
    useEmail();
    fireEvent.change(emailInput(), { target: { value: "  asha@example.com \u00a0" } });
    fireEvent.click(button("Send code"));
    await flush();
    expect(bridge.argsOf("otp_request")).toEqual([
      { base: BUILT_IN_BASE_URL, identifier: "asha@example.com" },
    ]);
    expect(screen.getByText("Code sent. Enter it below.")).toBeTruthy();
    expect(screen.queryByText(/on WhatsApp to/)).toBeNull();
    expect(emailInput().disabled).toBe(true);
  });

  test.each(["asha", "asha@example", "as ha@example.com", "@example.com"])(
    "%j leaves Send code disabled without a line of its own",
    async (text) => {
      await renderDialog();
      useEmail();
      fireEvent.change(emailInput(), { target: { value: text } });
      expect(button("Send code").disabled).toBe(true);
      expect(screen.queryByText(INVALID_LINE)).toBeNull();
    },
  );
});

describe("verifying", () => {
  test.each([
    ["the account's name", { name: "Asha" }, "Asha"],
    ["the identifier when the user is null", null, "+919876543210"],
    ["the identifier when the name is empty", { name: "" }, "+919876543210"],
  ])("signs in under %s, saves the session and loads the events", async (_label, user, name) => {
    const { bridge } = await renderDialog({
      before: (_n, b) => b.on("otp_verify", () => ({ token: "tok-new", user })),
    });
    await sendPhoneCode();
    fireEvent.change(codeInput(), { target: { value: "4711" } });
    fireEvent.click(button("Verify"));
    await flush();
    expect(bridge.argsOf("otp_verify")).toEqual([
      { base: BUILT_IN_BASE_URL, identifier: "+919876543210", code: "4711" },
    ]);
    expect(loadSettings()).toMatchObject({ token: "tok-new", userName: name });
    expect(bridge.argsOf("shell:token_set")).toEqual([{ token: "tok-new" }]);
    expect(screen.getByText(`Signed in as ${name}.`)).toBeTruthy();
    expect(screen.getByText(`Signed in as ${name}`)).toBeTruthy();
    expect(screen.getByText("2 event(s) available")).toBeTruthy();
    expect(bridge.argsOf("list_events")).toEqual([{ base: BUILT_IN_BASE_URL, token: "tok-new" }]);
  });

  test("a refused code keeps the code marked as sent so that it can be typed again", async () => {
    await renderDialog({ before: (_n, b) => b.fail("otp_verify", "Invalid or expired code") });
    await sendPhoneCode();
    fireEvent.change(codeInput(), { target: { value: "0000" } });
    fireEvent.click(button("Verify"));
    await flush();
    expect(screen.getByText("Invalid or expired code")).toBeTruthy();
    expect(codeInput().value).toBe("0000");
    expect(button("Verify").disabled).toBe(false);
    expect(loadSettings().token).toBeNull();
  });

  test("a verification still completes after the dialog closed", async () => {
    const { bridge, unmount } = await renderDialog();
    const held = bridge.hold("otp_verify");
    await sendPhoneCode();
    fireEvent.change(codeInput(), { target: { value: "4711" } });
    fireEvent.click(button("Verify"));
    await flush();
    unmount();
    held.release();
    await flush();
    expect(loadSettings()).toMatchObject({ token: "tok-new", userName: "Asha" });
    expect(bridge.count("list_events")).toBe(1);
  });
});

describe("no account", () => {
  test.each([
    ["phone mode, at the request", "otp_request", false],
    ["e-mail mode, at the request", "otp_request", true],
    ["e-mail mode, at the verification", "otp_verify", true],
  ])(
    "%s: the hint and the sign-up button, which resets to the phone form",
    async (_label, cmd, email) => {
      await renderDialog({ before: (_n, b) => b.fail(cmd, "no_account") });
      if (email) {
        useEmail();
        fireEvent.change(emailInput(), { target: { value: "new@example.com" } });
        fireEvent.click(button("Send code"));
      } else {
        fireEvent.change(mobile(), { target: { value: "9876543210" } });
        fireEvent.click(button("Send code on WhatsApp"));
      }
      await flush();
      if (cmd === "otp_verify") {
        fireEvent.change(codeInput(), { target: { value: "1234" } });
        fireEvent.click(button("Verify"));
        await flush();
      }
      expect(screen.getByText(NO_ACCOUNT_HINT)).toBeTruthy();
      fireEvent.click(button("Sign up with your phone number"));
      expect(screen.queryByText(NO_ACCOUNT_HINT)).toBeNull();
      expect(screen.queryByRole("button", { name: "Sign up with your phone number" })).toBeNull();
      expect(mobile().disabled).toBe(false);
      expect(mobile().value).toBe(email ? "" : "9876543210");
    },
  );

  test("another error hides the sign-up button again", async () => {
    let answer = "no_account";
    await renderDialog({
      before: (_n, b) =>
        b.on("otp_request", () => {
          throw new Error(answer);
        }),
    });
    await sendPhoneCode();
    expect(screen.getByRole("button", { name: "Sign up with your phone number" })).toBeTruthy();
    answer = "OTP request failed (429 Too Many Requests)";
    fireEvent.click(button("Send code on WhatsApp"));
    await flush();
    expect(screen.getByText("OTP request failed (429 Too Many Requests)")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Sign up with your phone number" })).toBeNull();
  });
});

test("switching mode after a code was sent returns to the identifier, which is kept, and empties the code", async () => {
  await renderDialog();
  useEmail();
  fireEvent.change(emailInput(), { target: { value: "asha@example.com" } });
  fireEvent.click(button("Send code"));
  await flush();
  fireEvent.change(codeInput(), { target: { value: "12" } });
  fireEvent.click(button("Use phone number instead"));
  expect(screen.queryByText("Code sent. Enter it below.")).toBeNull();
  expect(screen.queryByRole("textbox", { name: "OTP" })).toBeNull();
  fireEvent.click(button("Have an account with email? Use email"));
  expect(emailInput().value).toBe("asha@example.com");
  expect(emailInput().disabled).toBe(false);
  expect(button("Send code").disabled).toBe(false);
});

describe("signed in", () => {
  test("shows the account and the events; Refresh loads them again", async () => {
    const { bridge } = await renderDialog({ signedIn: true });
    expect(screen.getByText("Signed in as Asha")).toBeTruthy();
    expect(screen.queryByRole("textbox", { name: "Mobile number" })).toBeNull();
    expect(screen.getByText("2 event(s) available")).toBeTruthy();
    const held = bridge.hold("list_events");
    fireEvent.click(button("Refresh"));
    await flush();
    expect(screen.getByText("Loading…")).toBeTruthy();
    await held.drain();
    await flush();
    expect(screen.getByText("2 event(s) available")).toBeTruthy();
  });

  test("signing out forgets the session without asking the service", async () => {
    const { bridge } = await renderDialog({ signedIn: true });
    bridge.clear();
    fireEvent.click(button("Sign out"));
    await flush();
    expect(loadSettings()).toMatchObject({ token: null, userName: null });
    expect(screen.getByText("Signed out.")).toBeTruthy();
    expect(mobile()).toBeTruthy();
    expect(screen.queryByText(/event\(s\) available/)).toBeNull();
    expect(bridge.names()).toEqual(["shell:token_clear"]);
  });
});

describe("dialog", () => {
  test("a click on the backdrop closes it, a click inside does not", async () => {
    const { onClose } = await renderDialog();
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    fireEvent.mouseDown(dialog);
    fireEvent.click(dialog);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(dialog.parentElement!);
    fireEvent.click(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  test("without the build switch there is no base URL field", async () => {
    await renderDialog();
    expect(screen.queryByRole("textbox", { name: "API base URL" })).toBeNull();
  });

  test("with the build switch on, the base URL is saved as it changes and used to sign in", async () => {
    vi.stubEnv("VITE_SNAPVALE_BASE_URL_EDITABLE", "1");
    const { bridge } = await renderDialog();
    fireEvent.change(screen.getByRole("textbox", { name: "API base URL" }), {
      target: { value: "http://127.0.0.1:47801" },
    });
    expect(loadSettings().baseUrl).toBe("http://127.0.0.1:47801");
    await sendPhoneCode();
    expect(bridge.argsOf("otp_request")[0].base).toBe("http://127.0.0.1:47801");
  });
});
