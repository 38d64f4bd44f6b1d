import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  extractClientFavourites,
  favouritesDest,
  fetchClientFavorites,
  parseFavoritesCsv,
} from "../../bridge/commands";
import { errorText } from "../../bridge/failure";
import type { ClientFavorites, ExtractResult } from "../../bridge/types";
import { Picker, type PickerOption } from "../../components/Picker";
import { Banner } from "../../components/ui";
import { useEngine } from "../../engine";
import { FavoritesEventPicker } from "../../events/EventPickers";
import { baseName } from "../../lib/files";
import { formatBytes } from "../../lib/format";
import { hasToken, loadSettings } from "../../lib/settings";
import { openFilesDialog, openFolderDialog, revealItemInDir } from "../../shell/services";
import "./favorites.css";
import { PathLabel } from "./PathLabel";
import {
  ALL_PICKS,
  BROWSE_FOLDER,
  haveNames,
  missingList,
  namesToCopy,
  subFolderClient,
} from "./picks";
import { ToggleCheck } from "./ToggleCheck";

export const SHOOT_FOLDER_TITLE = "Folder holding the full-res shoot";
export const NO_FAVOURITES_TEXT = "No favourites marked for this event yet.";

function Step({
  n,
  title,
  dim,
  children,
}: {
  n: number;
  title: string;
  dim: boolean;
  children: ReactNode;
}) {
  return (
    <section className={dim ? "fav-step dim" : "fav-step"} aria-label={title}>
      <h3 className="fav-step-head">
        <span className="fav-step-num">{n}</span>
        {title}
      </h3>
      {children}
    </section>
  );
}

export function FavoritesTab() {
  const { events, links, signedIn, refreshEvents } = useEngine();
  const [eventId, setEventId] = useState("");
  const [favorites, setFavorites] = useState<ClientFavorites | null>(null);
  const [whose, setWhose] = useState(ALL_PICKS);
  const [csvNames, setCsvNames] = useState<string[] | null>(null);
  const [csvFile, setCsvFile] = useState<string | null>(null);
  const [shootFolder, setShootFolder] = useState<string | null>(null);
  const [preview, setPreview] = useState("");
  const [matchByStem, setMatchByStem] = useState(true);
  const [subFolder, setSubFolder] = useState(false);
  const [result, setResult] = useState<ExtractResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The event chosen now, for answers that arrive after the user moved on to another one.
  const chosen = useRef(eventId);

  useEffect(() => {
    if (events.length === 0) void refreshEvents();
    // Once, when the tab is shown.
  }, []);

  const sources = { csvNames, favorites, whose };
  const names = namesToCopy(sources);
  const hasNames = haveNames(sources);
  const client = subFolderClient(whose, subFolder);
  const eventLinks = links.filter((l) => l.event_id === eventId);

  useEffect(() => {
    if (!shootFolder) {
      setPreview("");
      return;
    }
    let current = true;
    favouritesDest(shootFolder, client).then(
      (dest) => current && setPreview(dest),
      () => current && setPreview(""),
    );
    return () => {
      current = false;
    };
  }, [shootFolder, whose, subFolder]);

  const chooseEvent = (id: string) => {
    chosen.current = id;
    setEventId(id);
    setFavorites(null);
    setResult(null);
    setWhose(ALL_PICKS);
    const first = links.find((l) => l.event_id === id);
    if (first) setShootFolder(first.path);
  };

  const getFavourites = async () => {
    const settings = loadSettings();
    if (!hasToken(settings) || !eventId) return;
    const forEvent = eventId;
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      const answer = await fetchClientFavorites(settings.baseUrl, settings.token, forEvent);
      if (chosen.current === forEvent) {
        setFavorites(answer);
        setCsvNames(null);
        setCsvFile(null);
        if (answer.all.length === 0) setError(NO_FAVOURITES_TEXT);
      }
    } catch (e) {
      if (chosen.current === forEvent) setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const loadCsv = async () => {
    let paths: string[] | null;
    try {
      paths = await openFilesDialog({
        multiple: false,
        filters: [{ name: "CSV", extensions: ["csv", "txt"] }],
      });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (!paths || paths.length !== 1) return;
    const [path] = paths;
    setError(null);
    try {
      const list = await parseFavoritesCsv(path);
      setCsvFile(baseName(path));
      setCsvNames(list);
      setFavorites(null);
      setResult(null);
    } catch (e) {
      // Names and file name stay as they were: the pill never pairs a file with names it did not give.
      setError(errorText(e));
    }
  };

  const browse = async () => {
    let picked: string | null;
    try {
      picked = await openFolderDialog(SHOOT_FOLDER_TITLE);
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (!picked) return;
    setShootFolder(picked);
    setResult(null);
  };

  const copy = async () => {
    if (!shootFolder || names.length === 0) return;
    setBusy(true);
    setError(null);
    try {
      setResult(await extractClientFavourites(names, shootFolder, client, matchByStem));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const reveal = async (path: string) => {
    try {
      await revealItemInDir(path);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const whoseOptions: PickerOption[] = favorites
    ? [
        { value: ALL_PICKS, label: "Everyone's picks", hint: `${favorites.all.length} photos` },
        ...favorites.groups.map((g) => ({
          value: g.client,
          label: g.client,
          hint: `${g.count} photos`,
        })),
      ]
    : [];

  const linkPaths = eventLinks.map((l) => l.path);
  const folderOptions: PickerOption[] = [
    ...eventLinks.map((l) => ({ value: l.path, label: baseName(l.path), hint: "watched" })),
    { value: BROWSE_FOLDER, label: "Choose another folder…" },
  ];

  const copyLabel = busy ? "Copying…" : names.length > 0 ? `Copy ${names.length} photos` : "Copy";

  return (
    <div className="screen favorites-screen">
      <Step n={1} title="Whose picks" dim={false}>
        <div className="fav-row">
          <FavoritesEventPicker value={eventId} onChange={chooseEvent} />
          <button
            type="button"
            className="btn btn-primary btn-small"
            disabled={!eventId || busy || !signedIn}
            onClick={getFavourites}
          >
            {busy && !result ? "Loading…" : "Get favourites"}
          </button>
          <button type="button" className="btn btn-ghost btn-small" onClick={loadCsv}>
            Load a CSV
          </button>
        </div>
        {hasNames ? (
          <div className="fav-row">
            {csvNames ? (
              <span className="pill pill-teal">
                {csvFile} · {csvNames.length} names
              </span>
            ) : favorites && favorites.groups.length === 0 ? (
              <span className="pill pill-teal">{names.length} photos</span>
            ) : (
              <Picker
                ariaLabel="Whose picks"
                value={whose}
                options={whoseOptions}
                onChange={setWhose}
              />
            )}
          </div>
        ) : null}
      </Step>

      <Step n={2} title="The shoot folder" dim={!hasNames}>
        {eventLinks.length > 0 ? (
          <div className="fav-row">
            <Picker
              ariaLabel="Shoot folder"
              value={shootFolder && linkPaths.includes(shootFolder) ? shootFolder : ""}
              options={folderOptions}
              placeholder={shootFolder ? baseName(shootFolder) : "Choose the shoot folder…"}
              onChange={(value) => {
                if (value === BROWSE_FOLDER) void browse();
                else setShootFolder(value);
              }}
            />
            <button type="button" className="btn btn-ghost btn-small" onClick={browse}>
              Browse…
            </button>
          </div>
        ) : (
          <button type="button" className="fav-folder-button" onClick={browse}>
            {shootFolder ? (
              <span>{baseName(shootFolder)}</span>
            ) : (
              <span className="muted">Choose the shoot folder…</span>
            )}
            <span className="fav-browse">Browse</span>
          </button>
        )}
        {preview ? (
          <p className="fav-preview">
            creates <PathLabel path={preview} />
          </p>
        ) : null}
      </Step>

      <Step n={3} title="Copy" dim={!(hasNames && shootFolder)}>
        <ToggleCheck on={matchByStem} onChange={setMatchByStem}>
          bring the RAW alongside each JPEG
        </ToggleCheck>
        {whose !== ALL_PICKS ? (
          <ToggleCheck on={subFolder} onChange={setSubFolder}>
            put them in a sub-folder named after the client
          </ToggleCheck>
        ) : null}
        <button
          type="button"
          className="btn btn-primary"
          disabled={busy || !shootFolder || names.length === 0}
          onClick={copy}
        >
          {copyLabel}
        </button>
      </Step>

      {error ? <Banner tone="err">{error}</Banner> : null}

      {result ? (
        <section className="fav-result" aria-label="Result">
          <div className="fav-result-head">
            <span className="fav-result-count">{result.copied.length}</span>
            <div className="fav-result-text">
              <div>
                <b>copied</b> · {formatBytes(result.total_copied_bytes)}
              </div>
              <PathLabel path={result.dest_dir} />
            </div>
            <button
              type="button"
              className="btn btn-ghost btn-small"
              onClick={() => reveal(result.dest_dir)}
            >
              Show in Finder
            </button>
          </div>
          {result.missing.length > 0 ? (
            <p className="fav-missing">
              <b>{result.missing.length} not found</b> in this folder —{" "}
              {missingList(result.missing)}
            </p>
          ) : null}
        </section>
      ) : null}
    </div>
  );
}
