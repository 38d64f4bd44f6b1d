export const FoldersTab = () => <p className="muted">Watched Folders</p>;
