// Report and feedback: a bug report or feedback written here and opened as a draft in the
// photographer's own email app, with the diagnostics they chose shown before anything leaves.
import { useEffect, useRef, useState } from "react";
import { Button } from "../../../controls/Button";
import { ViewSwitch } from "../../../controls/ViewSwitch";
import { errorText } from "../../../errors";
import { Toggle } from "../../../newjob/Toggle";
import type { SettingsProps } from "../SettingsPanel";
import "./settings.css";

type Kind = "bug" | "feedback";

const KINDS = [
  { value: "bug", label: "Report a bug" },
  { value: "feedback", label: "Send feedback" },
] as const;

const TEMPLATES: Record<Kind, string> = {
  bug: "What happened?\n\nWhat did you expect?\n\nSteps to reproduce:\n1. ",
  feedback: "",
};

const PLACEHOLDERS: Record<Kind, string> = {
  bug: "Describe the problem in a few words",
  feedback: "What is it about?",
};

const SUBJECT_KINDS: Record<Kind, string> = { bug: "Bug report", feedback: "Feedback" };

/** The text that goes out: the trimmed message and, after a "---" line, the diagnostics. */
export function reportDraft(message: string, diagnostics: string): string {
  const text = message.trim();
  return diagnostics === "" ? text : `${text}\n\n---\n${diagnostics}`;
}

/** What "Copy draft" puts on the clipboard; without a support address there is no "To:" line. */
export function copiedDraft(address: string | null, kind: Kind, subject: string, draft: string): string {
  const to = address ? `To: ${address}\n` : "";
  return `${to}Subject: Tarnwick ${SUBJECT_KINDS[kind]}: ${subject.trim()}\n\n${draft}`;
}

type Sent = { state: "idle" } | { state: "sending" } | { state: "sent" } | { state: "failed"; message: string };

export function ReportSection({ backend }: SettingsProps) {
  const [kind, setKind] = useState<Kind>("bug");
  const [subject, setSubject] = useState("");
  const [message, setMessage] = useState(TEMPLATES.bug);
  const [includeSystem, setIncludeSystem] = useState(false);
  const [includeErrors, setIncludeErrors] = useState(false);
  const [diagnostics, setDiagnostics] = useState("");
  // undefined until asked; null when this build names no support address.
  const [address, setAddress] = useState<string | null | undefined>(undefined);
  const [sent, setSent] = useState<Sent>({ state: "idle" });
  const [copied, setCopied] = useState<string | null>(null);
  const [copyError, setCopyError] = useState<string | null>(null);
  const live = useRef(true);
  const asked = useRef(0);

  useEffect(() => {
    live.current = true;
    backend.supportAddress().then(
      (a) => live.current && setAddress(typeof a === "string" && a !== "" ? a : null),
      () => live.current && setAddress(null),
    );
    return () => {
      live.current = false;
    };
  }, [backend]);

  // Asked again whenever a switch changes; only the newest answer counts, so quickly turning a
  // switch on and off never leaves the draft with diagnostics the photographer turned off.
  useEffect(() => {
    const mine = ++asked.current;
    backend.reportDiagnostics(includeSystem, includeErrors).then(
      (text) => live.current && mine === asked.current && setDiagnostics(typeof text === "string" ? text : ""),
      (e) => live.current && mine === asked.current && setDiagnostics(`(Diagnostics unavailable: ${errorText(e)})`),
    );
  }, [backend, includeSystem, includeErrors]);

  const changeKind = (next: Kind) => {
    // An edited message is the photographer's own words and stays; an untouched one follows the kind.
    if (message === TEMPLATES[kind]) setMessage(TEMPLATES[next]);
    setKind(next);
    setSent({ state: "idle" });
  };

  const draft = reportDraft(message, diagnostics);
  const ready = subject.trim() !== "" && message.trim() !== "";
  const copyText = copiedDraft(address ?? null, kind, subject, draft);

  const send = () => {
    setSent({ state: "sending" });
    backend.sendReport(kind, subject.trim(), draft).then(
      () => live.current && setSent({ state: "sent" }),
      (e) => live.current && setSent({ state: "failed", message: errorText(e) }),
    );
  };

  const copy = () => {
    setCopyError(null);
    const text = copyText;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(
        () => live.current && setCopied(text),
        (e) => live.current && setCopyError(`Couldn’t copy: ${errorText(e)}`),
      );
  };

  const goesTo = address
    ? `Goes to Plumeris support at ${address}. Your email app opens with this draft, so you can check it and send it from there.`
    : address === null
      ? "This build of Tarnwick names no support address. Your email app opens with this draft, so you can check it, address it and send it from there."
      : "Your email app opens with this draft, so you can check it and send it from there.";
  const yourself = address ? ` You can copy the draft and email it to ${address} yourself.` : " You can copy the draft and email it yourself.";

  return (
    <section className="settings-section" aria-label="Report and feedback">
      <ViewSwitch label="Report kind" options={KINDS} value={kind} onChange={changeKind} />
      <p className="caption">{goesTo}</p>
      <label className="vorn-field">
        <span className="vorn-label">Subject</span>
        <input
          className="vorn-input"
          maxLength={120}
          placeholder={PLACEHOLDERS[kind]}
          value={subject}
          onChange={(e) => setSubject(e.target.value)}
        />
      </label>
      <label className="vorn-field">
        <span className="vorn-label">Message</span>
        <textarea className="vorn-input report-message" rows={7} maxLength={4000} value={message} onChange={(e) => setMessage(e.target.value)} />
      </label>
      <div className="report-switches">
        <Toggle
          label="Include app version and system"
          hint="Version, build, the system (Linux and the processor type) and your Plumeris plan."
          checked={includeSystem}
          onChange={setIncludeSystem}
        />
        <Toggle
          label="Include recent problems from the last job"
          hint="Error messages and file names only. Folder paths, photos, your sign-in and gallery content are never included."
          checked={includeErrors}
          onChange={setIncludeErrors}
        />
      </div>
      <div className="report-draft-box">
        <span className="vorn-label">What will be sent</span>
        {message.trim() === "" ? (
          <p className="caption">Write a message to see the draft.</p>
        ) : (
          <pre className="report-draft" aria-label="Draft">
            {draft}
          </pre>
        )}
      </div>
      <div className="report-actions">
        <Button variant="primary" disabled={!ready} loading={sent.state === "sending"} onClick={send}>
          Open in email app
        </Button>
        <Button disabled={!ready} onClick={copy}>
          {copied !== null && copied === copyText ? "Copied" : "Copy draft"}
        </Button>
      </div>
      {sent.state === "sent" && (
        <p className="caption" role="status">
          Your email app opened with the draft. Send it from there to finish.
        </p>
      )}
      {sent.state === "failed" && (
        <p className="vorn-alert vorn-alert--danger" role="alert">
          {sent.message}
          {yourself}
        </p>
      )}
      {copyError && (
        <p className="vorn-alert vorn-alert--danger" role="alert">
          {copyError}
        </p>
      )}
      <p className="caption settings-note">Need an answer quickly? Include the steps that led to the problem.</p>
    </section>
  );
}
