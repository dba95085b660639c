// What this start of the application has to tell the user once, over whatever screen shows
// (sign-in included): a damaged job history that was set aside and where its file now is.
import { X } from "lucide-react";

export function StartNotice({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div className="start-notice" role="alert">
      <span className="start-notice-text">{text}</span>
      <button type="button" className="blocked-tab-close" title="Dismiss" aria-label="Dismiss" onClick={onDismiss}>
        <X size={14} />
      </button>
    </div>
  );
}
