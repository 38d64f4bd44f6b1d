import type { SignInResult } from "../bridge/types";
import { trimWhiteSpace } from "../components/text";

export const COUNTRY_PREFIX = "+91";

export const NO_ACCOUNT = "no_account";

export const NO_ACCOUNT_HINT =
  "No account uses this email. New here? Sign up with your phone number.";

export const MOBILE_DIGITS = 10;

/** The digits of what was typed or pasted, the first ten of them. */
export function mobileDigits(text: string): string {
  return text.replace(/[^0-9]/g, "").slice(0, MOBILE_DIGITS);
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
