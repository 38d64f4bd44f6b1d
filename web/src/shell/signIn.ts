import type { SignInResult } from "../bridge/types";
import { trimWhiteSpace } from "../components/text";

export const COUNTRY_PREFIX = "+91";

export const NO_ACCOUNT_HINT =
  "No account uses this email. New here? Sign up with your phone number.";

export const MOBILE_DIGITS = 10;

// A number written with its country code or its trunk zero: the ten digits after that prefix
// are the number. Taking the first ten would keep the prefix and sign in someone else.
const WITH_PREFIX = /^(?:91(\d{10})|0(\d{10}))$/;

/**
 * The ten-digit mobile number in what was typed or pasted: its digits, without a leading "91" of
 * twelve digits or "0" of eleven; otherwise the first ten of them.
 */
export function mobileDigits(text: string): string {
  const digits = text.replace(/[^0-9]/g, "");
  const prefixed = WITH_PREFIX.exec(digits);
  if (prefixed) return prefixed[1] ?? prefixed[2];
  return digits.slice(0, MOBILE_DIGITS);
}

export function isValidMobile(digits: string): boolean {
  return /^[6-9]\d{9}$/.test(digits);
}

export function emailIdentifier(text: string): string {
  return trimWhiteSpace(text);
}

export function isValidEmail(identifier: string): boolean {
  return /^\S+@\S+\.\S+$/.test(identifier);
}

/** The name to sign in under: the account's own name when it has one, else the identifier. */
export function displayName(result: SignInResult, identifier: string): string {
  const user = result.user;
  if (user && typeof user === "object" && !Array.isArray(user)) {
    const name = (user as { name?: unknown }).name;
    if (typeof name === "string" && name !== "") return name;
  }
  return identifier;
}
