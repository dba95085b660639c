// Shown when the browser blocked a tab the application opened: the address as a link, which a
// click opens, since a click is what popup blockers let through.
import { X } from "lucide-react";
import { openable } from "../openAddress";

export function BlockedTab({ url, onDismiss }: { url: string; onDismiss: () => void }) {
  if (!openable(url)) return null;
  return (
    <div className="blocked-tab" role="status">
      <span className="blocked-tab-text">
        Your browser blocked a new tab. Open it here:{" "}
        <a className="vorn-link" href={url} target="_blank" rel="noopener" onClick={onDismiss}>
          {url}
        </a>
      </span>
      <button type="button" className="blocked-tab-close" title="Dismiss" aria-label="Dismiss" onClick={onDismiss}>
        <X size={14} />
      </button>
    </div>
  );
}
