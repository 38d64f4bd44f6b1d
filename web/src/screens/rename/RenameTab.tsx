export const RenameTab = () => <p className="muted">Rename</p>;
