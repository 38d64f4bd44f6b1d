/**
 * A path shown by its last piece in bold, after "…/" and the piece before it. Only "/" splits, so a
 * path written with "\" shows whole.
 */
export function PathLabel({ path }: { path: string }) {
  const pieces = path.replace(/\/+$/, "").split("/");
  const last = pieces[pieces.length - 1];
  const before = pieces.length > 1 ? pieces[pieces.length - 2] : "";
  return (
    <span className="path-label" title={path}>
      {before ? <span className="path-label-parent">…/{before}/</span> : null}
      <b>{last}</b>
    </span>
  );
}
