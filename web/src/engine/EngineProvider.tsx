import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { ReactNode } from "react";
import { hasToken, loadSettings } from "../lib/settings";
import { Engine } from "./engine";
import type { EngineValue } from "./types";

const EngineContext = createContext<EngineValue | null>(null);

export function EngineProvider({ children }: { children?: ReactNode }) {
  const [engine] = useState(() => new Engine());
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  useEffect(() => engine.mount(), [engine]);
  const signedIn = hasToken(loadSettings());
  const value = useMemo<EngineValue>(
    () => ({
      ...state,
      signedIn,
      refreshEvents: engine.refreshEvents,
      createEvent: engine.createEvent,
      reloadLinks: engine.reloadLinks,
      addFolder: engine.addFolder,
      patchLink: engine.patchLink,
      dropFolder: engine.dropFolder,
      syncNow: engine.syncNow,
      syncAll: engine.syncAll,
      clearLog: engine.clearLog,
    }),
    [engine, state, signedIn],
  );
  return <EngineContext.Provider value={value}>{children}</EngineContext.Provider>;
}

export function useEngine(): EngineValue {
  const value = useContext(EngineContext);
  if (!value) throw new Error("useEngine outside <EngineProvider>");
  return value;
}
