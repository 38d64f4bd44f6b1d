import { invoke } from "../bridge/client";

// The window shell's own dialogs and opener, reached by their "shell:" names.

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** One path, or nothing when the dialog answered nothing or more than one path. */
export function singlePath(answer: unknown): string | null {
  if (typeof answer === "string") return answer;
  if (Array.isArray(answer) && answer.length === 1 && typeof answer[0] === "string")
    return answer[0];
  return null;
}

/** The folder dialog: the chosen folder, or null when cancelled. */
export async function openFolderDialog(
  title: string,
  defaultPath?: string | null,
): Promise<string | null> {
  const answer = await invoke<unknown>("shell:open_folder", {
    title,
    defaultPath: defaultPath ?? null,
  });
  return singlePath(answer);
}

/** The file dialog: the chosen paths (one path counts as a list of one), or null when cancelled. */
export async function openFilesDialog(options: {
  title?: string;
  multiple: boolean;
  filters: FileFilter[];
}): Promise<string[] | null> {
  const answer = await invoke<unknown>("shell:open_files", { ...options });
  if (typeof answer === "string") return [answer];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === "string");
  return null;
}

/** Opens an http, https, mailto or tel address in the system browser. */
export function openUrl(url: string): Promise<null> {
  return invoke<null>("shell:open_url", { url });
}

/** Shows a file or folder in the system file manager. */
export function revealItemInDir(path: string): Promise<null> {
  return invoke<null>("shell:reveal_item_in_dir", { path });
}
