import type { Write } from "./serverData";

// A write's refusal in the route's words, beside the control that sent it.
export function Refusal({ write, block = false }: { write: Write; block?: boolean }) {
  if (!write.error) return null;
  return block ? (
    <p className="zx-error" role="alert">
      {write.error}
    </p>
  ) : (
    <span className="zx-error" role="alert">
      {write.error}
    </span>
  );
}
