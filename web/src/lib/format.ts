const KB = 1024;
const MB = 1024 * KB;
const GB = 1024 * MB;

// Rounded in whole units of the last decimal: the divisors are powers of two, so the quotient is
// exact and Math.round sends a tie up.
function fixed(n: number, unit: number, decimals: number): string {
  const scale = 10 ** decimals;
  const units = Math.round((n * scale) / unit);
  if (decimals === 0) return String(units);
  const whole = Math.floor(units / scale);
  const frac = String(units - whole * scale).padStart(decimals, "0");
  return `${whole}.${frac}`;
}

export function formatBytes(n: number): string {
  if (n < KB) return `${n} B`;
  if (n < MB) return `${fixed(n, KB, 0)} KB`;
  if (n < GB) return `${fixed(n, MB, 1)} MB`;
  return `${fixed(n, GB, 2)} GB`;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function timeAgo(ms?: number | null): string {
  if (!ms) return "never";
  const d = Date.now() - ms;
  if (d < MINUTE) return "just now";
  if (d < HOUR) return `${Math.floor(d / MINUTE)} min ago`;
  if (d < DAY) return `${Math.floor(d / HOUR)} h ago`;
  return new Date(ms).toLocaleDateString();
}
