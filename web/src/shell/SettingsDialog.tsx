import { Dialog } from "../components/ui";

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  return <Dialog title="Settings" onClose={onClose} closeOnBackdrop />;
}
