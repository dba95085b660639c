// A dialog over the whole window. It shows only while its view is on screen (see viewActive):
// a dialog wanted on a hidden tab waits and appears when the tab comes back.
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";
import { useViewActive } from "./viewActive";

export interface ModalProps {
  title: ReactNode;
  description?: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  width?: number;
}

export function Modal({ title, description, onClose, children, width = 480 }: ModalProps) {
  const active = useViewActive();
  const titleId = useId();
  const descriptionId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!active) return;
    const before = document.activeElement as HTMLElement | null;
    // Focus goes to the dialog's own content first: the close button is the way out, not in.
    const body = panel.current?.querySelector(".vorn-modal-body");
    const first = body?.querySelector<HTMLElement>("[autofocus], input, select, textarea, button:not([disabled])");
    (first ?? panel.current)?.focus();
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        closeRef.current();
      }
    };
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("keydown", key);
      before?.focus?.();
    };
  }, [active]);

  if (!active) return null;
  return createPortal(
    <div className="vorn-modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={panel}
        className="vorn-modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        style={{ width }}
      >
        <div className="vorn-modal-head">
          <div>
            <h2 id={titleId} className="vorn-modal-title">
              {title}
            </h2>
            {description && (
              <p id={descriptionId} className="vorn-modal-description">
                {description}
              </p>
            )}
          </div>
          <button type="button" className="vorn-button vorn-button--icon vorn-button--small" aria-label="Close dialog" title="Close dialog" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div className="vorn-modal-body">{children}</div>
      </div>
    </div>,
    document.body,
  );
}
