import { EngineProvider, useEngine } from "./engine";

// Stands in until the page shell with its tabs arrives: shows that the engine is up.
function Status() {
  const { links, live, signedIn } = useEngine();
  return (
    <main>
      <h1>Snapvale</h1>
      <p>
        {signedIn ? "Signed in" : "Signed out"} · {links.length} linked folder(s) ·{" "}
        {live.length} watching
      </p>
    </main>
  );
}

export function App() {
  return (
    <EngineProvider>
      <Status />
    </EngineProvider>
  );
}
