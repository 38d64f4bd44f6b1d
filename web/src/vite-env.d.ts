/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_SNAPVALE_BASE_URL?: string;
  readonly VITE_SNAPVALE_DASHBOARD_URL?: string;
  readonly VITE_SNAPVALE_BASE_URL_EDITABLE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
