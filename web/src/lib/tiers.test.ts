import { describe, expect, test } from "vitest";
import { TIERS, TIER_CAPS, TIER_LABELS, normalizeTier, tierCapText } from "./tiers";

describe("tier table", () => {
  test("lists the four tiers in picker order with labels, caps and cap texts", () => {
    expect(TIERS.map((t) => [t, TIER_LABELS[t], TIER_CAPS[t], tierCapText(t)])).toEqual([
      ["standard", "Standard", 614400, "≤ 600 KB"],
      ["high_resolution", "High Resolution", 2621440, "≤ 2.5 MB"],
      ["maximum", "Maximum", 10485760, "≤ 10 MB"],
      ["original", "Original", null, "no limit"],
    ]);
  });
});

test.each([
  ["hi_res", "≤ 2.5 MB"],
  ["Original", "≤ 600 KB"],
])("tierCapText of the word %s follows the alias rule: %s", (word, text) => {
  expect(tierCapText(word)).toBe(text);
});

describe("normalizeTier", () => {
  test.each([
    ["hi_res", "high_resolution"],
    ["high", "high_resolution"],
    ["standard", "standard"],
    ["high_resolution", "high_resolution"],
    ["maximum", "maximum"],
    ["original", "original"],
    ["Maximum", "standard"],
    ["max", "standard"],
    ["originals", "standard"],
    ["constructor", "standard"],
    ["", "standard"],
    [null, "standard"],
    [undefined, "standard"],
  ])("%s gives %s", (word, tier) => {
    expect(normalizeTier(word)).toBe(tier);
  });
});
