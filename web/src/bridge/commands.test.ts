import { beforeEach, describe, expect, test } from "vitest";
import { FakeBridge } from "../../test/fakeBridge";
import { wrapperCalls } from "../../test/wrapperCalls";
import { setTransport } from "./client";
import * as cmd from "./commands";
import { BridgeFailure } from "./failure";

describe("command wrappers", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge();
    setTransport(bridge);
  });

  // Key order is compared too: the arguments go in the order of the command table.
  test.each(wrapperCalls)("%s", async (_name, run, name, args) => {
    bridge.on(name, () => "answer");
    await expect(run()).resolves.toBe("answer");
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].cmd).toBe(name);
    expect(JSON.stringify(bridge.calls[0].args)).toBe(JSON.stringify(args));
  });

  test("a wrapper fails with the command's text unchanged", async () => {
    bridge.fail("add_link", "folder already linked: /p");
    await expect(cmd.addLink("/p", "e", "t", "standard")).rejects.toStrictEqual(
      new BridgeFailure("folder already linked: /p"),
    );
  });
});
