import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The window shell serves the page from app://localhost/ and embeds exactly what lands in dist/,
// so assets are addressed from the root and carry the build's content hash in their names.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    unstubEnvs: true,
  },
});
