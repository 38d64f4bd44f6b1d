/** The last component, after the last "/" or "\", whichever comes later. */
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

/** The name without its extension; a name whose only dot is its first character stays whole. */
export function stemOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** The folder part of a relative path ("/"-separated), or null when there is none. */
export function folderOf(relPath: string): string | null {
  const cut = relPath.lastIndexOf("/");
  return cut > 0 ? relPath.slice(0, cut) : null;
}

const CONTENT_TYPES: ReadonlyMap<string, string> = new Map([
  ["jpg", "image/jpeg"],
  ["jpeg", "image/jpeg"],
  ["png", "image/png"],
  ["webp", "image/webp"],
  ["heic", "image/heic"],
  ["heif", "image/heic"],
  ["tif", "image/tiff"],
  ["tiff", "image/tiff"],
  ["avif", "image/avif"],
  ["gif", "image/gif"],
  ["bmp", "image/bmp"],
]);

export function contentTypeFor(name: string): string {
  const ext = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  return CONTENT_TYPES.get(ext) ?? "application/octet-stream";
}
