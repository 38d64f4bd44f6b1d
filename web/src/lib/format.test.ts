import { afterEach, describe, expect, test, vi } from "vitest";
import { formatBytes, timeAgo } from "./format";

describe("formatBytes", () => {
  test.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1535, "1 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
    [1100000, "1.0 MB"],
    [1153434, "1.1 MB"],
    [1073741823, "1024.0 MB"],
    [1073741824, "1.00 GB"],
    [1610612736, "1.50 GB"],
    [5 * 1073741824 + 5368710, "5.01 GB"],
    [1310720, "1.3 MB"],
  ])("%i bytes read %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("timeAgo", () => {
  const NOW = Date.UTC(2024, 5, 15, 12, 0, 0);
  const HOUR = 3_600_000;
  const DAY = 24 * HOUR;

  afterEach(() => {
    vi.useRealTimers();
  });

  test.each([
    ["no time", undefined, "never"],
    ["null", null, "never"],
    ["0", 0, "never"],
    ["59999 ms ago", NOW - 59_999, "just now"],
    ["a minute in the future", NOW + 60_000, "just now"],
    ["60000 ms ago", NOW - 60_000, "1 min ago"],
    ["an hour less 1 ms ago", NOW - HOUR + 1, "59 min ago"],
    ["an hour ago", NOW - HOUR, "1 h ago"],
    ["a day less 1 ms ago", NOW - DAY + 1, "23 h ago"],
  ])("%s gives %s", (_label, ms, text) => {
    vi.useFakeTimers({ toFake: ["Date"], now: NOW });
    expect(timeAgo(ms)).toBe(text);
  });

  test("a day or more ago gives the local date", () => {
    vi.useFakeTimers({ toFake: ["Date"], now: NOW });
    const then = NOW - DAY;
    expect(timeAgo(then)).toBe(new Date(then).toLocaleDateString());
  });
});
