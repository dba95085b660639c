// The panel shown while the browser sign-in waits for approval, and once it is approved. The
// approval code is there so the photographer can check that the page in the browser belongs to
// this computer's request before approving it.
import { useEffect, useRef, useState } from "react";
import { Check, Copy, Monitor } from "lucide-react";
import type { Account, BrowserSignIn } from "../bridge";
import { Button } from "../controls/Button";
import { OwnIcon } from "../controls/icons";
import { Mark, ServiceNameMark } from "../brand";

export interface BrowserApprovalProps {
  session: BrowserSignIn;
  approved: Account | null;
  onReopen: () => void;
  onCancel: () => void;
  onStart: () => void;
}

export function BrowserApproval({ session, approved, onReopen, onCancel, onStart }: BrowserApprovalProps) {
  const [copied, setCopied] = useState(false);
  const start = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (approved) start.current?.focus();
  }, [approved]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = () => {
    navigator.clipboard?.writeText(session.userCode).then(
      () => setCopied(true),
      () => {},
    );
  };

  const studio = approved?.workspace.name ?? "";

  return (
    <section className={`approval-panel${approved ? " is-approved" : ""}`} aria-labelledby="approval-title">
      <p className="approval-eyebrow">{approved ? "Connected to Plumeris" : "Connecting to Plumeris"}</p>

      <div className="approval-diagram" aria-hidden="true">
        <div className="approval-end">
          <span className="approval-mark">
            <Mark size={56} />
            <span className="approval-badge">
              <Monitor size={11} strokeWidth={2.25} />
            </span>
          </span>
          <span className="approval-end-name">Tarnwick</span>
        </div>
        <div className="approval-line">
          <span className="approval-track" />
          <span className="approval-packet" />
          <span className="approval-packet" />
          <span className="approval-packet" />
          <span className="approval-hub">{approved && <OwnIcon name="check" size={12} strokeWidth={2.5} />}</span>
        </div>
        <div className="approval-end">
          <span className="approval-mark">
            <Mark size={56} />
          </span>
          <ServiceNameMark />
        </div>
      </div>

      {approved ? (
        <>
          <h1 id="approval-title" className="approval-title">
            You are connected
          </h1>
          <p className="approval-line-text">Tarnwick can now publish into {studio}.</p>
          <p className="approval-status is-approved" role="status">
            <OwnIcon name="check" size={14} />
            Approved in your browser · studio {studio}
          </p>
          <Button ref={start} variant="primary" size="large" fullWidth onClick={onStart}>
            Start ingesting
          </Button>
        </>
      ) : (
        <>
          <h1 id="approval-title" className="approval-title">
            Continue in your browser
          </h1>
          <p className="approval-line-text">Sign in with Google in the browser window that just opened, then approve Tarnwick.</p>
          <div className="approval-code">
            <span className="approval-code-label" id="approval-code-label">
              Approval code
            </span>
            <button
              type="button"
              className="approval-code-chip"
              aria-describedby="approval-code-label"
              title="Copy the approval code"
              onClick={copy}
            >
              <code>{session.userCode}</code>
              {copied ? <Check size={14} aria-label="Copied" /> : <Copy size={14} aria-hidden="true" />}
            </button>
          </div>
          <p className="approval-hint">Check it matches the code on the approval page in your browser.</p>
          <p className="approval-status" role="status">
            Waiting for approval
            <span className="approval-dots" aria-hidden="true">
              <span />
              <span />
              <span />
            </span>
          </p>
          <div className="approval-actions">
            <Button variant="primary" size="large" fullWidth icon={<OwnIcon name="external" size={16} />} onClick={onReopen}>
              Reopen browser
            </Button>
            <Button variant="ghost" fullWidth onClick={onCancel}>
              Cancel
            </Button>
          </div>
        </>
      )}
    </section>
  );
}
