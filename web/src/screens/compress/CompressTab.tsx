export const CompressTab = () => <p className="muted">Compress & Upload</p>;
