import type { EventSummary } from "../bridge/types";
import { DASHBOARD_URL } from "../lib/config";
import { openUrl } from "../shell/services";

/** Events whose free-plan notice the user answered with "Continue on free", for this run. */
export const freePlanAcknowledged = new Set<string>();

export function isFreePlanEvent(event: EventSummary | null | undefined): boolean {
  return !!event && event.free_mark === true;
}

export function needsFreePlanNotice(event: EventSummary | null | undefined): boolean {
  return isFreePlanEvent(event) && !freePlanAcknowledged.has(event!.id);
}

export function acknowledgeFreePlan(eventId: string): void {
  freePlanAcknowledged.add(eventId);
}

export function plansPageUrl(eventId: string): string {
  return `${DASHBOARD_URL}/plans?event=${encodeURIComponent(eventId)}&from=upload`;
}

/** Opens the plans page in the system browser; a failure is not the user's concern. */
export function openPlansPage(eventId: string): void {
  openUrl(plansPageUrl(eventId)).catch(() => {});
}
