// "Share link": the gallery's client link as the service reports it. Every address here comes
// from the service, so none is a link of the page: the studio pages go to the application's
// opener (which checks them) and the client link is text to copy.
import { useEffect, useRef, useState } from "react";
import { Share2 } from "lucide-react";
import type { Backend } from "../../bridge";
import { errorText } from "../../errors";
import { Button } from "../../controls/Button";
import { useDismiss } from "../../controls/dismiss";

interface ShareAnswer {
  status: string;
  url?: string | null;
  studioUrl?: string | null;
  passwordProtected?: boolean;
  expiresAt?: string | null;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function expiryText(expiresAt: string | null | undefined): string {
  const d = expiresAt ? new Date(expiresAt) : null;
  if (!d || Number.isNaN(d.getTime())) return "No expiry date";
  return `Expires ${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

type Reading = { kind: "reading" } | { kind: "answer"; answer: ShareAnswer } | { kind: "failed"; text: string };

export function ShareButton({ backend, galleryId, onError }: { backend: Backend; galleryId: string; onError: (text: string) => void }) {
  const [open, setOpen] = useState(false);
  const [reading, setReading] = useState<Reading>({ kind: "reading" });
  const [copied, setCopied] = useState<"no" | "yes" | "failed">("no");
  const box = useRef<HTMLDivElement>(null);
  const copyButton = useRef<HTMLButtonElement>(null);
  useDismiss(open, [box], () => setOpen(false));

  const ask = () => {
    setReading({ kind: "reading" });
    backend.galleryShare(galleryId).then(
      (a) => setReading({ kind: "answer", answer: a as ShareAnswer }),
      (e) => setReading({ kind: "failed", text: errorText(e) }),
    );
  };
  useEffect(() => {
    if (reading.kind === "answer" && reading.answer.status === "link") copyButton.current?.focus();
  }, [reading]);
  useEffect(() => {
    if (copied !== "yes") return;
    const t = setTimeout(() => setCopied("no"), 1500);
    return () => clearTimeout(t);
  }, [copied]);

  const studio = (url: string | null | undefined) => {
    if (url) backend.openStudioPage(url).catch((e) => onError(errorText(e)));
  };
  const openGallery = (
    <Button variant="ghost" onClick={() => backend.openGallery(galleryId).catch((e) => onError(errorText(e)))}>
      Open in Plumeris
    </Button>
  );

  let body;
  if (reading.kind === "reading") body = <p className="job-muted">Reading the link from Plumeris…</p>;
  else if (reading.kind === "failed") {
    body = (
      <>
        <strong>Could not read the share link</strong>
        <p>{reading.text}</p>
        <Button onClick={ask}>Try again</Button>
        {openGallery}
      </>
    );
  } else if (reading.answer.status === "link") {
    const a = reading.answer;
    const copy = async () => {
      try {
        await navigator.clipboard.writeText(a.url ?? "");
        setCopied("yes");
      } catch {
        setCopied("failed");
      }
    };
    body = (
      <>
        <div className="job-share-head">
          <strong>Client link</strong>
          <Button variant="ghost" size="small" onClick={() => studio(a.studioUrl)}>
            Link settings
          </Button>
        </div>
        <input className="job-share-url" readOnly value={a.url ?? ""} aria-label="Client link" onFocus={(e) => e.currentTarget.select()} />
        <p className="job-muted">
          {a.passwordProtected && <>Password protected · </>}
          {expiryText(a.expiresAt)}
        </p>
        {copied === "failed" && <p className="vorn-tone-danger">Could not copy the link. Select it and copy it instead.</p>}
        <Button ref={copyButton} variant="primary" onClick={copy}>
          {copied === "yes" ? "Copied" : "Copy link"}
        </Button>
        {openGallery}
      </>
    );
  } else if (reading.answer.status === "off") {
    const a = reading.answer;
    body = (
      <>
        <strong>Sharing is off for this gallery</strong>
        <p>Turn on sharing in Plumeris to get a link for your client.</p>
        <Button onClick={() => studio(a.studioUrl)}>Turn on sharing</Button>
        {openGallery}
      </>
    );
  } else {
    body = (
      <>
        <strong>Reconnect to enable share links</strong>
        <p>This computer was connected to Plumeris before share links existed. Sign out and connect again after this job to copy links here.</p>
        {openGallery}
      </>
    );
  }

  return (
    <div className="job-share" ref={box}>
      <Button
        icon={<Share2 size={16} />}
        aria-expanded={open}
        onClick={() => {
          if (!open) {
            setCopied("no");
            ask();
          }
          setOpen(!open);
        }}
      >
        Share link
      </Button>
      {open && (
        <div className="job-share-panel" role="dialog" aria-label="Share link">
          {body}
        </div>
      )}
    </div>
  );
}
