// Values fixed when the page is built; the demo build points both addresses at the stand-in service.

export const BUILT_IN_BASE_URL: string =
  import.meta.env.VITE_SNAPVALE_BASE_URL || "https://api.snapvale.app";

export const DASHBOARD_URL: string =
  import.meta.env.VITE_SNAPVALE_DASHBOARD_URL || "https://snapvale.app";

/** Whether Settings may change the base URL: only a build that sets the switch to "1". */
export function baseUrlEditable(): boolean {
  return import.meta.env.VITE_SNAPVALE_BASE_URL_EDITABLE === "1";
}
