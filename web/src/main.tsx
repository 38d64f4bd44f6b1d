import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./index.css";
import { loadProtectedToken } from "./lib/settings";

// The token is read before the first render so that every later read of the settings is instant.
void loadProtectedToken().then(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
