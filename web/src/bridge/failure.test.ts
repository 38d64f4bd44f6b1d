import { describe, expect, test } from "vitest";
import { BridgeFailure, errorText, failureText, isHoldCode, serviceCode } from "./failure";

describe("the code of a failure text", () => {
  test.each([
    ["unauthorized: session expired — sign in again in Settings", "unauthorized"],
    ["storage_full: Your storage is full", "storage_full"],
    ["storage_full", "storage_full"],
    ["quality_locked (maximum)", "quality_locked"],
    ["upload_forbidden-x", "upload_forbidden"],
    ["uploads_off", "uploads_off"],
    ["no_account", "no_account"],
    // Sign-in answers the bare code; anything more is some other text.
    ["no_account: try again", null],
    ["No_account", null],
    [" no_account", null],
    ["uploads_offline: try later", null],
    ["storage_full2", null],
    ["storage_fullé", null],
    ["Unauthorized: x", null],
    ["Error: storage_full: x", null],
    ["network: unauthorized", null],
    ["folder not found: /x", null],
    ["", null],
  ])("%j carries %s", (text, code) => {
    expect(serviceCode(text)).toBe(code);
    expect(new BridgeFailure(text)).toMatchObject({ text, code });
  });

  test.each([
    ["storage_full", true],
    ["unauthorized", true],
    ["no_account", false],
    [null, false],
  ] as const)("%s holds a queue: %s", (code, held) => {
    expect(isHoldCode(code)).toBe(held);
  });
});

describe("the text of a failure", () => {
  const failure = new BridgeFailure("read /a.jpg: No such file or directory");

  test("a failure is written out as its text alone", () => {
    expect(String(failure)).toBe("read /a.jpg: No such file or directory");
    expect(`${failure}`).toBe("read /a.jpg: No such file or directory");
    expect(failure).toBeInstanceOf(Error);
  });

  // failureText reads what the shell rejects with; errorText keeps a script error's own form.
  test.each([
    ["a failure", failure, "read /a.jpg: No such file or directory", "read /a.jpg: No such file or directory"],
    ["a plain text", "no_account", "no_account", "no_account"],
    ["an Error", new Error("Sign in from Settings first."), "Sign in from Settings first.", "Error: Sign in from Settings first."],
    ["a TypeError", new TypeError("x is undefined"), "x is undefined", "TypeError: x is undefined"],
    ["an object with a message", { message: "PUT failed (500)" }, "PUT failed (500)", "[object Object]"],
    ["a number", 42, "42", "42"],
  ])("%s", (_label, e, read, shown) => {
    expect(failureText(e)).toBe(read);
    expect(errorText(e)).toBe(shown);
  });
});
