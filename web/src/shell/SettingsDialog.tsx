import { useRef, useState, type ClipboardEvent } from "react";
import { otpRequest, otpVerify } from "../bridge/commands";
import { BridgeFailure, errorText, NO_ACCOUNT } from "../bridge/failure";
import { enterPresses } from "../components/keys";
import { Dialog, Field } from "../components/ui";
import { useEngine } from "../engine";
import { baseUrlEditable } from "../lib/config";
import { hasToken, loadSettings, saveSettings, type Settings } from "../lib/settings";
import {
  COUNTRY_PREFIX,
  displayName,
  emailIdentifier,
  isValidEmail,
  isValidMobile,
  MOBILE_DIGITS,
  mobileDigits,
  NO_ACCOUNT_HINT,
} from "./signIn";

type Mode = "phone" | "email";

const MIN_CODE_CHARACTERS = 4;

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const { events, loadingEvents, refreshEvents } = useEngine();
  // The working copy of the settings record; the ref lets a sign-in that completes after the
  // dialog closed still merge into what was last saved.
  const [settings, setSettings] = useState<Settings>(loadSettings);
  const working = useRef(settings);
  const [mode, setMode] = useState<Mode>("phone");
  const [digits, setDigits] = useState("");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [signUp, setSignUp] = useState(false);

  const merge = (patch: Partial<Settings>) => {
    const next = { ...working.current, ...patch };
    working.current = next;
    saveSettings(next);
    setSettings(next);
  };

  const identifier = mode === "phone" ? `${COUNTRY_PREFIX}${digits}` : emailIdentifier(email);
  const identifierValid = mode === "phone" ? isValidMobile(digits) : isValidEmail(identifier);

  const showError = (e: unknown) => {
    if (e instanceof BridgeFailure && e.code === NO_ACCOUNT) {
      setMessage(NO_ACCOUNT_HINT);
      setSignUp(true);
    } else {
      setMessage(errorText(e));
      setSignUp(false);
    }
  };

  const switchMode = (next: Mode) => {
    setMode(next);
    setSent(false);
    setCode("");
    setMessage("");
    setSignUp(false);
  };

  const sendCode = async () => {
    setBusy(true);
    setMessage("");
    setSignUp(false);
    try {
      await otpRequest(working.current.baseUrl, identifier);
      setSent(true);
      setMessage(mode === "phone" ? "Code sent on WhatsApp." : "Code sent. Enter it below.");
    } catch (e) {
      showError(e);
    } finally {
      setBusy(false);
    }
  };

  const verify = async () => {
    setBusy(true);
    setMessage("");
    setSignUp(false);
    try {
      const result = await otpVerify(working.current.baseUrl, identifier, code);
      const name = displayName(result, identifier);
      merge({ token: result.token, userName: name });
      setMessage(`Signed in as ${name}.`);
      setSent(false);
      setCode("");
      await refreshEvents();
    } catch (e) {
      showError(e);
    } finally {
      setBusy(false);
    }
  };

  const signOut = () => {
    merge({ token: null, userName: null });
    setMessage("Signed out.");
    void refreshEvents();
  };

  // The field holds at most ten characters, which would cut a pasted number with its country
  // code or blanks before its digits are picked out; so a paste is filtered whole.
  const onPastePhone = (e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const input = e.currentTarget;
    const start = input.selectionStart ?? input.value.length;
    const end = input.selectionEnd ?? start;
    const pasted = e.clipboardData.getData("text");
    setDigits(mobileDigits(input.value.slice(0, start) + pasted + input.value.slice(end)));
  };

  const signedIn = hasToken(settings);
  const maySend = !busy && identifierValid;
  const mayVerify = !busy && [...code].length >= MIN_CODE_CHARACTERS;

  return (
    <Dialog title="Settings" onClose={onClose} closeOnBackdrop>
      <div className="fields">
        {baseUrlEditable() && (
          <Field label="API base URL">
            <input
              type="text"
              aria-label="API base URL"
              value={settings.baseUrl}
              onChange={(e) => merge({ baseUrl: e.target.value })}
            />
          </Field>
        )}
        <Field label="Account">
          {signedIn ? (
            <div className="account-line">
              <span className="signed-in">
                {settings.userName ? `Signed in as ${settings.userName}` : "Signed in"}
              </span>
              <button type="button" className="btn btn-ghost btn-small" onClick={signOut}>
                Sign out
              </button>
            </div>
          ) : (
            <div className="sign-in-form">
              {mode === "phone" ? (
                <>
                  <div className="phone-row">
                    <span className="phone-prefix">{COUNTRY_PREFIX}</span>
                    <input
                      type="text"
                      aria-label="Mobile number"
                      placeholder="10-digit mobile number"
                      inputMode="numeric"
                      maxLength={MOBILE_DIGITS}
                      disabled={sent}
                      value={digits}
                      onChange={(e) => setDigits(mobileDigits(e.target.value))}
                      onPaste={onPastePhone}
                      onKeyDown={enterPresses(() => void sendCode(), maySend && !sent)}
                    />
                  </div>
                  {digits.length === MOBILE_DIGITS && !isValidMobile(digits) && (
                    <div className="err-text small">Enter a valid Indian mobile number.</div>
                  )}
                </>
              ) : (
                <input
                  type="email"
                  aria-label="Email"
                  placeholder="Email"
                  disabled={sent}
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                  onKeyDown={enterPresses(() => void sendCode(), maySend && !sent)}
                />
              )}
              {!sent ? (
                <button
                  type="button"
                  className="btn btn-ghost"
                  disabled={!maySend}
                  onClick={sendCode}
                >
                  {mode === "phone" ? "Send code on WhatsApp" : "Send code"}
                </button>
              ) : (
                <>
                  {mode === "phone" && (
                    <div className="muted">{`Enter the code we sent on WhatsApp to ${COUNTRY_PREFIX} ${digits}`}</div>
                  )}
                  <div className="code-row">
                    <input
                      type="text"
                      className="code-input"
                      placeholder="OTP"
                      aria-label="OTP"
                      value={code}
                      onChange={(e) => setCode(e.target.value)}
                      onKeyDown={enterPresses(() => void verify(), mayVerify)}
                    />
                    <button
                      type="button"
                      className="btn btn-primary"
                      disabled={!mayVerify}
                      onClick={verify}
                    >
                      Verify
                    </button>
                  </div>
                </>
              )}
              <button
                type="button"
                className="btn btn-ghost btn-small"
                onClick={() => switchMode(mode === "phone" ? "email" : "phone")}
              >
                {mode === "phone"
                  ? "Have an account with email? Use email"
                  : "Use phone number instead"}
              </button>
            </div>
          )}
        </Field>
        {signedIn && (
          <Field label="Events">
            <div className="account-line">
              <span>{loadingEvents ? "Loading…" : `${events.length} event(s) available`}</span>
              <button
                type="button"
                className="btn btn-ghost btn-small"
                onClick={() => void refreshEvents()}
              >
                Refresh
              </button>
            </div>
          </Field>
        )}
        {message && <p className="dialog-message">{message}</p>}
        {signUp && (
          <button type="button" className="btn btn-primary" onClick={() => switchMode("phone")}>
            Sign up with your phone number
          </button>
        )}
      </div>
    </Dialog>
  );
}
