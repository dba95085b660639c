// The frame every overlay shares: its title and line, a close button, its contents and a footer
// whose "Done" closes it. Each panel's own styles live beside it in this folder.
import type { ReactNode } from "react";
import { X } from "lucide-react";
import { Button } from "../../controls/Button";
import "./panels.css";

export function Panel({
  title,
  lede,
  footer,
  onClose,
  children,
}: {
  title: string;
  lede?: ReactNode;
  /** What the footer says before "Done". */
  footer?: ReactNode;
  onClose: () => void;
  children?: ReactNode;
}) {
  return (
    <section className="panel" aria-label={title}>
      <div className="panel-head">
        <h1 className="page-title">{title}</h1>
        <button type="button" className="vorn-button vorn-button--icon" title="Close" aria-label="Close" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      {lede && <p className="page-lede">{lede}</p>}
      <div className="panel-body">{children}</div>
      <footer className="panel-foot">
        <span className="panel-foot-text">{footer}</span>
        <Button variant="primary" onClick={onClose}>
          Done
        </Button>
      </footer>
    </section>
  );
}
