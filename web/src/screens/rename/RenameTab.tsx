import { useState } from "react";
import { invoke } from "../../bridge/client";
import { errorText } from "../../bridge/failure";
import { FileRow, Field } from "../../components/ui";
import { baseName } from "../../lib/files";
import { openFolderDialog } from "../../shell/services";
import "./rename.css";
import { exampleName } from "./example";

/** One step of a renaming, as `plan_rename` answers it and `apply_rename` takes it back. */
export interface RenamePlan {
  from: string;
  to: string;
}

// An empty number input holds 0; anything the input holds goes to the planner as it is, so that
// the bridge's own refusal of a negative or fractional count reaches the user.
const numberOf = (text: string): number => (text.trim() === "" ? 0 : Number(text));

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
      picked = await openFolderDialog("");
    } catch (e) {
      window.alert(errorText(e));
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
      window.alert(errorText(e));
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
      // The plan stays so that the user sees what was meant; files may be left under temporary names.
      window.alert(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="screen rename-screen">
      <div className="rename-controls">
        <button type="button" className="btn btn-ghost" onClick={chooseFolder}>
          Folder
        </button>
        <Field label="Prefix">
          <input
            type="text"
            aria-label="Prefix"
            value={prefix}
            onChange={(e) => setPrefix(e.target.value)}
          />
        </Field>
        <Field label="Start">
          <input
            type="number"
            aria-label="Start"
            min={0}
            className="rename-start"
            value={start}
            onChange={(e) => setStart(e.target.value)}
          />
        </Field>
        <Field label="Digits">
          <input
            type="number"
            aria-label="Digits"
            min={0}
            className="rename-digits"
            value={digits}
            onChange={(e) => setDigits(e.target.value)}
          />
        </Field>
        <button
          type="button"
          className="btn btn-ghost"
          disabled={!folder || busy}
          onClick={preview}
        >
          Preview
        </button>
        <button
          type="button"
          className="btn btn-primary"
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
            <FileRow key={step.from} name={baseName(step.from)} status={`→ ${baseName(step.to)}`} />
          ))}
        </ul>
      ) : (
        <p className="muted">
          Pick a folder, then Preview. ABC.jpeg →{" "}
          <b className="rename-example">{exampleName(prefix, numberOf(start), numberOf(digits))}</b>
        </p>
      )}
    </div>
  );
}
