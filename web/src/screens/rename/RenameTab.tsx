import { useState } from "react";
import { invoke } from "../../bridge/client";
import { baseName } from "../../lib/files";
import { exampleName } from "./example";

/** One step of a renaming, as `plan_rename` answers it and `apply_rename` takes it back. */
export interface RenamePlan {
  from: string;
  to: string;
}

// An empty number input holds 0; anything the input holds goes to the planner as it is, so that
// the bridge's own refusal of a negative or fractional count reaches the user.
const numberOf = (text: string): number => (text.trim() === "" ? 0 : Number(text));

const textOf = (e: unknown): string => (typeof e === "string" ? e : String(e));

export function RenameTab() {
  const [folder, setFolder] = useState<string | null>(null);
  const [prefix, setPrefix] = useState("wedding");
  const [start, setStart] = useState("1");
  const [digits, setDigits] = useState("4");
  const [plan, setPlan] = useState<RenamePlan[]>([]);
  const [busy, setBusy] = useState(false);

  const chooseFolder = async () => {
    let picked: string | null;
    try {
      picked = await invoke<string | null>("shell:open_folder", { title: "" });
    } catch (e) {
      window.alert(textOf(e));
      return;
    }
    if (!picked) return;
    setFolder(picked);
    setPlan([]);
  };

  const preview = async () => {
    if (!folder) return;
    setBusy(true);
    try {
      setPlan(
        await invoke<RenamePlan[]>("plan_rename", {
          dir: folder,
          prefix,
          start: numberOf(start),
          pad: numberOf(digits),
        }),
      );
    } catch (e) {
      window.alert(textOf(e));
    } finally {
      setBusy(false);
    }
  };

  const apply = async () => {
    if (plan.length === 0) return;
    setBusy(true);
    try {
      const n = await invoke<number>("apply_rename", { plan });
      window.alert(`Renamed ${n} files.`);
      setPlan([]);
    } catch (e) {
      // The plan stays, so that the user sees what was meant; files may be left under temporary names.
      window.alert(textOf(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="tab rename-tab">
      <div className="controls">
        <button type="button" className="btn ghost" onClick={chooseFolder}>
          Folder
        </button>
        <label className="field">
          <span>Prefix</span>
          <input type="text" value={prefix} onChange={(e) => setPrefix(e.target.value)} />
        </label>
        <label className="field">
          <span>Start</span>
          <input
            type="number"
            min={0}
            style={{ width: 70 }}
            value={start}
            onChange={(e) => setStart(e.target.value)}
          />
        </label>
        <label className="field">
          <span>Digits</span>
          <input
            type="number"
            min={0}
            style={{ width: 60 }}
            value={digits}
            onChange={(e) => setDigits(e.target.value)}
          />
        </label>
        <button type="button" className="btn ghost" disabled={!folder || busy} onClick={preview}>
          Preview
        </button>
        <button
          type="button"
          className="btn primary"
          disabled={plan.length === 0 || busy}
          onClick={apply}
        >
          Apply rename
        </button>
      </div>
      <p className="rename-folder">
        Folder: <b>{folder ?? "—"}</b>
      </p>
      {plan.length > 0 ? (
        <ul className="file-list" aria-label="New names">
          {plan.map((step) => (
            <li key={step.from} className="file-row">
              <span className="file-name">{baseName(step.from)}</span>
              <span className="file-status">→ {baseName(step.to)}</span>
            </li>
          ))}
        </ul>
      ) : (
        <p className="hint">
          Pick a folder, then Preview. ABC.jpeg →{" "}
          <b>{exampleName(prefix, numberOf(start), numberOf(digits))}</b>
        </p>
      )}
    </section>
  );
}
