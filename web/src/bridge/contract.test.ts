import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { beforeEach, describe, expect, test } from "vitest";
import { FakeBridge } from "../../test/fakeBridge";
import { wrapperCalls } from "../../test/wrapperCalls";
import { setTransport } from "./client";
import * as cmd from "./commands";

// The native side's own description of its command table, printed by the headless host of the
// build this page is tested with: the wrappers are checked against it rather than against a copy.
interface NativeCommand {
  name: string;
  keys: { key: string; optional: boolean }[];
}

function nativeTable(): Map<string, NativeCommand> {
  const build = process.env.SNAPVALE_BUILD_DIR ?? path.resolve(__dirname, "../../../build");
  const host = path.join(build, "bin/snapvale-headless");
  if (!fs.existsSync(host)) {
    throw new Error(`${host} is missing: build the native side first (./snapvale.sh test)`);
  }
  const out = execFileSync(host, ["--commands"], { encoding: "utf8" });
  const rows = out
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line) as NativeCommand);
  return new Map(rows.map((row) => [row.name, row]));
}

describe("wrappers against the native command table", () => {
  const table = nativeTable();
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge();
    setTransport(bridge);
  });

  test.each(wrapperCalls)("%s", async (_label, run, name) => {
    bridge.on(name, () => null);
    await run();
    const sent = bridge.calls[0];
    const command = table.get(sent.cmd);
    expect(command, `command ${sent.cmd}`).toBeDefined();
    const order = command!.keys.map((k) => k.key);
    const keys = Object.keys(sent.args);
    // Every key is one of the command's, in the table's order, and no required one is left out.
    expect(keys.filter((k) => !order.includes(k))).toEqual([]);
    expect(keys).toEqual(order.filter((k) => keys.includes(k)));
    const required = command!.keys.filter((k) => !k.optional).map((k) => k.key);
    expect(required.filter((k) => !keys.includes(k))).toEqual([]);
  });

  test("every wrapper is among the calls checked", () => {
    const wrappers = Object.entries(cmd)
      .filter(([, value]) => typeof value === "function")
      .map(([name]) => name);
    const checked = new Set(wrapperCalls.map(([label]) => label.split(" ")[0]));
    expect(wrappers.filter((name) => !checked.has(name))).toEqual([]);
  });
});
