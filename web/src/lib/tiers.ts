import type { QualityTier } from "../bridge/types";

export const TIERS: readonly QualityTier[] = ["standard", "high_resolution", "maximum", "original"];

export const DEFAULT_TIER: QualityTier = "standard";

export const TIER_LABELS: Readonly<Record<QualityTier, string>> = {
  standard: "Standard",
  high_resolution: "High Resolution",
  maximum: "Maximum",
  original: "Original",
};

/** Byte caps of the capped tiers; "original" has none. */
export const TIER_CAPS: Readonly<Record<QualityTier, number | null>> = {
  standard: 600 * 1024,
  high_resolution: 2.5 * 1024 * 1024,
  maximum: 10 * 1024 * 1024,
  original: null,
};

const MB = 1024 * 1024;

/** The cap text of a tier word; other words read as the tier the alias rule gives them. */
export function tierCapText(tier: string): string {
  const cap = TIER_CAPS[normalizeTier(tier)];
  if (cap == null) return "no limit";
  if (cap < MB) return `≤ ${Math.round(cap / 1024)} KB`;
  return `≤ ${(cap / MB).toFixed(1).replace(/\.0$/, "")} MB`;
}

const ALIASES: ReadonlyMap<string, QualityTier> = new Map<string, QualityTier>([
  ["high", "high_resolution"],
  ["hi_res", "high_resolution"],
  ...TIERS.map((t): [string, QualityTier] => [t, t]),
]);

/** The page's alias rule: exact words only, anything else is the default tier. */
export function normalizeTier(word?: string | null): QualityTier {
  return (word != null && ALIASES.get(word)) || DEFAULT_TIER;
}
