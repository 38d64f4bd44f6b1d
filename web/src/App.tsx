import { EngineProvider } from "./engine";
import { AppShell } from "./shell/AppShell";

export function App() {
  return (
    <EngineProvider>
      <AppShell />
    </EngineProvider>
  );
}
