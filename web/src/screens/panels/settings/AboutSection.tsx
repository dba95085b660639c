// About and updates: the version, the plan, the software update and people settings.
import { useEffect, useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import type { PeopleSettings, UpdateStatus } from "../../../bridge";
import { Button } from "../../../controls/Button";
import { TryAgain } from "../../../controls/TryAgain";
import { errorText } from "../../../errors";
import { formatBytes, formatClock } from "../../../format";
import { useInstallUpdate } from "../../../frame/UpdateBanner";
import { Toggle } from "../../../newjob/Toggle";
import { accountPlan } from "../../../newJob";
import { useReading } from "../../../reading";
import type { SettingsProps } from "../SettingsPanel";
import "./settings.css";

/** The sentence that says where the software update stands. */
export function updateLine(status: UpdateStatus): string {
  const version = status.version ?? "";
  switch (status.state) {
    case "notConfigured":
      return "This build doesn’t update itself. Install new versions from Plumeris.";
    case "idle":
      return "Not checked yet.";
    case "checking":
      return "Checking for updates…";
    case "upToDate": {
      const at = status.checkedAt ? new Date(status.checkedAt) : null;
      return at && !Number.isNaN(at.getTime()) ? `You’re up to date · checked ${formatClock(at)}` : "You’re up to date";
    }
    case "available":
      return `Version ${version} is available.`;
    case "downloading": {
      const done = status.downloaded ?? 0;
      // A total of zero says nothing about progress; it would read as a percentage of nothing.
      const amount = status.total ? `${Math.round((done / status.total) * 100)}% of ${formatBytes(status.total)}` : formatBytes(done);
      return `Downloading ${version}… ${amount}`;
    }
    case "ready":
      return `Version ${version} is downloaded and verified.`;
    case "failed":
      return status.message ?? "";
  }
}

// What a switch starts from when the settings could not be read: the stored defaults.
const PEOPLE_UNREAD = { detection: false, autoScan: true } satisfies PeopleSettings;

export function AboutSection({ backend, account, update, jobActive }: SettingsProps) {
  const infoRead = useReading(backend.appInfo);
  const info = infoRead.value;
  const peopleRead = useReading(backend.peopleSettings);
  const people = peopleRead.value;
  const [autoUpdate, setAutoUpdate] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState<"check" | "download" | null>(null);

  // The root view hears every "update-status"; a command's own answer fills in only while no
  // newer event has arrived, so a late answer never puts an older state back.
  const [status, setStatus] = useState(update);
  const heard = useRef(0);
  useEffect(() => {
    heard.current++;
    setStatus(update);
  }, [update]);

  useEffect(() => {
    if (info) setAutoUpdate(info.autoUpdate);
  }, [info]);

  const { installing, install } = useInstallUpdate(backend, setError);

  const ask = async (what: "check" | "download") => {
    const before = heard.current;
    setAsking(what);
    setError(null);
    try {
      const answer = what === "check" ? await backend.checkForUpdates() : await backend.downloadUpdate();
      if (heard.current === before) setStatus(answer);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setAsking(null);
    }
  };

  const changeAutoUpdate = async (on: boolean) => {
    setError(null);
    try {
      await backend.setAutoUpdate(on);
      setAutoUpdate(on);
    } catch (e) {
      setError(errorText(e));
    }
  };

  // The settings last sent: a second switch pressed before the first one's answer sends both
  // changes, not the settings as they were read before the first.
  const peopleSent = useRef<PeopleSettings | null>(null);
  const changePeople = async (change: Partial<PeopleSettings>) => {
    const next = { ...(peopleSent.current ?? people ?? PEOPLE_UNREAD), ...change };
    peopleSent.current = next;
    setError(null);
    try {
      await backend.setPeopleSettings(next);
      if (peopleSent.current === next) peopleRead.take(next);
    } catch (e) {
      if (peopleSent.current === next) peopleSent.current = null;
      setError(errorText(e));
    }
  };

  const busy = status.state === "checking" || status.state === "downloading";
  let button = null;
  if (status.state === "available") {
    button = (
      <Button variant="primary" loading={asking === "download"} onClick={() => ask("download")}>
        Download
      </Button>
    );
  } else if (status.state === "ready") {
    button = (
      <Button variant="primary" loading={installing} disabled={jobActive} onClick={install}>
        Restart to update
      </Button>
    );
  } else if (status.state !== "notConfigured") {
    const label = status.state === "failed" ? "Try again" : status.state === "downloading" ? "Downloading" : "Check for updates";
    button = (
      <Button loading={busy || asking === "check"} onClick={() => ask("check")}>
        {label}
      </Button>
    );
  }

  const plan = accountPlan(account);
  const planLine = !plan
    ? "Plumeris didn’t report your plan, so the Free rules apply: RAW is backed up only."
    : plan.raw
      ? "RAW photos publish to your galleries."
      : "Supported photos publish. RAW is backed up only.";
  const detection = people?.detection ?? false;

  // A package refused for good turns the status to "failed" with the install's own sentence,
  // which the update line already says.
  const shownError = status.state === "failed" && error === status.message ? null : error;

  return (
    <div className="settings-section" aria-label="About and updates">
      {shownError && (
        <p className="vorn-field-error settings-error" role="alert">
          {shownError}
        </p>
      )}

      <section className="settings-group" aria-label="About">
        <h2 className="settings-heading">About</h2>
        <div className="settings-row">
          <span className="vorn-label">Tarnwick</span>
          <span className="settings-value">
            {info ? (
              `Version ${info.version} · build ${info.build}`
            ) : infoRead.failure ? (
              <TryAgain text={infoRead.failure} onRetry={infoRead.again} />
            ) : (
              "Reading version…"
            )}
          </span>
        </div>
        {info && (
          <div className="settings-row">
            <span className="vorn-label">System</span>
            <span className="settings-value">{info.os}</span>
          </div>
        )}
        {account && (
          <div className="settings-row">
            <span className="vorn-label">Plumeris plan · {plan?.name || "not reported"}</span>
            <span className="settings-value">
              {planLine}
              {!plan?.raw && (
                <>
                  {" "}
                  <button type="button" className="vorn-link" onClick={() => backend.openPlanPage().catch((e) => setError(errorText(e)))}>
                    Upgrade
                  </button>
                </>
              )}
            </span>
          </div>
        )}
      </section>

      <section className="settings-group" aria-label="Software update">
        <h2 className="settings-heading">Software update</h2>
        <div className="about-update">
          <RefreshCw size={16} aria-hidden="true" className={`about-update-icon${busy ? " vorn-spin" : ""}`} />
          <span className={`about-update-line${status.state === "failed" ? " vorn-tone-danger" : ""}`} role="status">
            {updateLine(status)}
          </span>
          {button}
        </div>
        {/* Release notes come from the feed: shown as text, never as markup. */}
        {status.state === "available" && status.notes && <p className="about-notes">{status.notes}</p>}
        {status.state === "ready" && jobActive && (
          <p className="caption">A job is open. The update installs when you restart after it finishes. Uploads are never interrupted.</p>
        )}
        {/* A build that doesn't update itself downloads nothing, whatever the stored switch says. */}
        <Toggle
          label="Download updates automatically"
          hint={
            info && !info.updatesConfigured
              ? "Off: this build doesn’t update itself. Install new versions from Plumeris."
              : "Checks a few times a day and downloads while no job is running. Installing always waits for you."
          }
          checked={autoUpdate && info?.updatesConfigured !== false}
          disabled={!info || !info.updatesConfigured}
          onChange={changeAutoUpdate}
        />
      </section>

      <section className="settings-group" aria-label="People">
        <h2 className="settings-heading">People</h2>
        {peopleRead.failure && <TryAgain text={peopleRead.failure} onRetry={peopleRead.again} />}
        <Toggle
          label="Find people in photos"
          hint="Lets a job keep only photos with or without people. Faces are counted on this computer; only the count is kept."
          checked={detection}
          disabled={!people}
          onChange={(on) => changePeople({ detection: on })}
        />
        <Toggle
          label="Start as soon as a card is inserted"
          hint={
            detection
              ? "Looks for faces right away, so With or Without answers instantly. Off: it starts only when you choose With or Without."
              : "Turn on Find people in photos first."
          }
          checked={detection && (people?.autoScan ?? false)}
          disabled={!people || !detection}
          onChange={(on) => changePeople({ autoScan: on })}
        />
      </section>
    </div>
  );
}
