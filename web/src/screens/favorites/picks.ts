import type { ClientFavorites } from "../../bridge/types";

/** "Whose picks" for everyone's picks together. */
export const ALL_PICKS = "__all__";
/** The shoot-folder picker's entry that opens the folder dialog. */
export const BROWSE_FOLDER = "__browse__";

/** Where the names come from: a CSV file's list, or the favourites from the service. */
export interface NameSources {
  csvNames: string[] | null;
  favorites: ClientFavorites | null;
  whose: string;
}

/** The names to copy: the CSV's when loaded (even none), else everyone's or one client's picks. */
export function namesToCopy({ csvNames, favorites, whose }: NameSources): string[] {
  if (csvNames) return csvNames;
  if (!favorites) return [];
  if (whose === ALL_PICKS) return favorites.all;
  return favorites.groups.find((g) => g.client === whose)?.filenames ?? [];
}

/** Whether a source of names is there, even one that yields no name. */
export function haveNames({ csvNames, favorites }: NameSources): boolean {
  return csvNames !== null || favorites !== null;
}

/** The client whose sub-folder receives the copies, or null for the favourites folder itself. */
export function subFolderClient(whose: string, subFolder: boolean): string | null {
  return subFolder && whose !== ALL_PICKS ? whose : null;
}

export const MISSING_SHOWN = 8;

/** The names that matched nothing, the first eight of them, and " +{m} more" for the rest. */
export function missingList(missing: string[]): string {
  const shown = missing.slice(0, MISSING_SHOWN).join(", ");
  const more = missing.length - MISSING_SHOWN;
  return more > 0 ? `${shown} +${more} more` : shown;
}
