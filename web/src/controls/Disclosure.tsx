// A panel that slides open under its toggle. While closed its content is inert, so Tab never
// walks into controls nobody can see.
import { useId, type ReactNode } from "react";
import { OwnIcon } from "./icons";

export function Disclosure({
  label,
  open,
  onToggle,
  children,
}: {
  label: ReactNode;
  open: boolean;
  onToggle: (open: boolean) => void;
  children: ReactNode;
}) {
  const id = useId();
  return (
    <div className={`vorn-disclosure${open ? " is-open" : ""}`}>
      <button type="button" className="vorn-disclosure-toggle" aria-expanded={open} aria-controls={id} onClick={() => onToggle(!open)}>
        <OwnIcon name="chevron" size={14} className="vorn-disclosure-chevron" />
        {label}
      </button>
      <div id={id} className="vorn-disclosure-panel" inert={!open} aria-hidden={!open}>
        <div className="vorn-disclosure-inner">{children}</div>
      </div>
    </div>
  );
}
