import { useState, type ReactNode } from "react";
import { useEngine } from "../engine";
import { hasToken, loadSettings } from "../lib/settings";
import { CompressTab } from "../screens/compress/CompressTab";
import { FavoritesTab } from "../screens/favorites/FavoritesTab";
import { FoldersTab } from "../screens/folders/FoldersTab";
import { RenameTab } from "../screens/rename/RenameTab";
import { SettingsDialog } from "./SettingsDialog";
import { TABS, type TabKey } from "./tabs";

// Only the current tab's screen exists: switching tabs drops the previous screen and its state.
function screenOf(tab: TabKey): ReactNode {
  switch (tab) {
    case "folders":
      return <FoldersTab />;
    case "favorites":
      return <FavoritesTab />;
    case "compress":
      return <CompressTab />;
    case "rename":
      return <RenameTab />;
  }
}

function accountText(): string {
  const settings = loadSettings();
  if (!hasToken(settings)) return "Sign in · Settings";
  return `● ${settings.userName || "account"} · Settings`;
}

export function AppShell() {
  const { live } = useEngine();
  const [tab, setTab] = useState<TabKey>("folders");
  const [settingsOpen, setSettingsOpen] = useState(false);

  return (
    <div className="app">
      <header className="topbar">
        <div className="brand-line">
          <div className="brand">
            <span className="brand-dot" aria-hidden="true" />
            <span>Snapvale</span>
            <span className="brand-sub">Uploader</span>
          </div>
          {live.length > 0 && (
            <span className="pill pill-saved">{`● ${live.length} watching`}</span>
          )}
          <button
            type="button"
            className="btn btn-ghost btn-small account-button"
            onClick={() => setSettingsOpen(true)}
          >
            {accountText()}
          </button>
        </div>
        <nav className="tab-row" role="tablist" aria-label="Screens">
          {TABS.map((t) => (
            <button
              key={t.key}
              type="button"
              role="tab"
              id={`tab-${t.key}`}
              aria-selected={t.key === tab}
              aria-controls="tab-panel"
              className="tab"
              onClick={() => setTab(t.key)}
            >
              {t.label}
            </button>
          ))}
        </nav>
      </header>
      <main className="panel" role="tabpanel" id="tab-panel" aria-labelledby={`tab-${tab}`}>
        {screenOf(tab)}
      </main>
      {settingsOpen && <SettingsDialog onClose={() => setSettingsOpen(false)} />}
    </div>
  );
}
