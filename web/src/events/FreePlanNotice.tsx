import { Dialog } from "../components/ui";
import { acknowledgeFreePlan, openPlansPage } from "./freePlan";

/**
 * Warns before uploading into a free-plan event. "Continue on free" acknowledges the event for
 * this run and then calls `onContinue`, which carries out the held-back action; "See plans"
 * opens the plans page and calls `onClose`, leaving the event unacknowledged.
 */
export function FreePlanModal({
  eventId,
  onContinue,
  onClose,
}: {
  eventId: string;
  onContinue: () => void;
  onClose: () => void;
}) {
  return (
    <Dialog title="This gallery is on the free plan">
      <p className="dialog-body">
        Photos you upload here will carry a Snapvale watermark. Move to any paid plan whenever you
        like and it comes off every photo — including the ones already uploaded. Nothing to upload
        again.
      </p>
      <div className="dialog-actions">
        <button
          type="button"
          className="btn btn-ghost"
          onClick={() => {
            openPlansPage(eventId);
            onClose();
          }}
        >
          See plans
        </button>
        <button
          type="button"
          className="btn btn-primary"
          autoFocus
          onClick={() => {
            acknowledgeFreePlan(eventId);
            onContinue();
          }}
        >
          Continue on free
        </button>
      </div>
    </Dialog>
  );
}

export function FreePlanLine({ eventId }: { eventId: string }) {
  return (
    <div role="note" className="free-plan-line">
      Free plan — these photos will carry a Snapvale watermark.{" "}
      <button type="button" className="btn-link" onClick={() => openPlansPage(eventId)}>
        Remove it with a plan
      </button>
    </div>
  );
}
