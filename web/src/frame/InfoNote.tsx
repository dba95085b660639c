// A note that informs rather than warns (where the sign-in is kept, the desktop's keyring asking
// for its password), in the page's flow under the header, so that it covers nothing of what the
// header or the screen shows.
import { Info, X } from "lucide-react";

export function InfoNote({ text, onDismiss }: { text: string; onDismiss?: () => void }) {
  return (
    <div className="info-note" role="status">
      <Info size={14} aria-hidden="true" />
      <span className="info-note-text">{text}</span>
      {onDismiss && (
        <button type="button" className="blocked-tab-close" title="Dismiss" aria-label="Dismiss" onClick={onDismiss}>
          <X size={14} />
        </button>
      )}
    </div>
  );
}

/** What the page says while a call of the keyring waits on the desktop's own prompt. */
export const KEYRING_ASKS =
  "Your desktop's keyring is asking for a password in a window of its own, which may be behind this one. Tarnwick keeps your sign-in there once you answer it.";
