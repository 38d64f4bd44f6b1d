export type TabKey = "folders" | "favorites" | "compress" | "rename";

export const TABS: readonly { key: TabKey; label: string }[] = [
  { key: "folders", label: "Watched Folders" },
  { key: "favorites", label: "Client Favourites" },
  { key: "compress", label: "Compress & Upload" },
  { key: "rename", label: "Rename" },
];
