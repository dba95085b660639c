// Help: four fixed topics. Where a topic depends on the account (the plan's RAW and video rules),
// it says what applies to this account and offers the upgrade only where one would change it.
import { useState, type ReactNode } from "react";
import { FileImage, HardDrive, KeyRound, RefreshCw } from "lucide-react";
import { errorText } from "../../../errors";
import { accountPlan, videoMode } from "../../../newJob";
import type { SettingsProps } from "../SettingsPanel";
import "./settings.css";

function Topic({ icon, title, children }: { icon: ReactNode; title: string; children: ReactNode }) {
  return (
    <section className="settings-group help-topic" aria-label={title}>
      <h2 className="settings-heading help-heading">
        {icon}
        {title}
      </h2>
      {children}
    </section>
  );
}

export function HelpSection({ backend, account }: SettingsProps) {
  const [error, setError] = useState<string | null>(null);
  const open = (opening: Promise<unknown>) => {
    setError(null);
    opening.catch((e) => setError(errorText(e)));
  };
  const upgrade = (
    <>
      {" "}
      <button type="button" className="vorn-link" onClick={() => open(backend.openPlanPage())}>
        Upgrade
      </button>
    </>
  );
  const pro = <span className="newjob-tag">PRO</span>;
  const plan = accountPlan(account);
  const video = videoMode(account);

  return (
    <div className="settings-section" aria-label="Help">
      {error && (
        <p className="vorn-field-error settings-error" role="alert">
          {error}
        </p>
      )}

      <Topic icon={<KeyRound size={16} aria-hidden="true" />} title="Signing in">
        <p>
          Sign in with your Plumeris email and password, or continue in your browser: Tarnwick shows a code, and you approve it on
          the Plumeris page that opens.
        </p>
        <p>
          Your password is never stored. Tarnwick keeps only the sign-in it receives, in this system’s keychain, so it stays signed
          in after a restart until you sign out.
        </p>
        <p>If your account belongs to more than one studio, you choose the studio while signing in; jobs publish to its galleries.</p>
        <p>
          Forgot your password?{" "}
          <button type="button" className="vorn-link" onClick={() => open(backend.openAccountPage("forgot-password"))}>
            Reset it in Plumeris
          </button>
        </p>
      </Topic>

      <Topic icon={<HardDrive size={16} aria-hidden="true" />} title="Backups and uploads">
        <p>
          Every file is copied to every backup drive of the job, and each copy is read back and checked against the card before it
          counts as verified.
        </p>
        <p>Previews are published to the gallery while the card is still copying, so clients see photos within minutes.</p>
        <p>The card is only read: Tarnwick never changes, renames or deletes anything on it.</p>
        <p>
          Without a connection the backups go on; publishing waits and continues when Plumeris can be reached again. After a restart,
          a stopped job offers Resume and carries on where it stopped: verified copies are never made again.
        </p>
        <p>With Approve before upload, photos are held until you approve them on the job screen.</p>
      </Topic>

      <Topic icon={<FileImage size={16} aria-hidden="true" />} title="File types and plan limits">
        <ul className="help-list">
          <li>
            <strong>JPEG</strong> photos publish on every plan.
          </li>
          <li>
            <strong>RAW</strong> (CR2, CR3, NEF, ARW, RAF, ORF, RW2, DNG and more) {pro} publishes on Pro and Studio, from the
            camera’s embedded preview. On Free, RAW files are backed up but held out of the gallery; a RAW+JPEG shot publishes its
            JPEG.
            {account && !plan?.raw && upgrade}
          </li>
          {video === "server" ? (
            <li>
              <strong>Video</strong> is backed up on every plan. Tarnwick doesn’t publish video yet, whatever your plan.
            </li>
          ) : (
            <li>
              <strong>Video</strong> (MP4, MOV, MTS and more) {pro} publishes on Pro and Studio after the backup, as the unchanged
              original. Uploads resume after interruptions, and Plumeris processes each video before clients can play it. On Free,
              videos are backed up only, as are proxy (.LRV) and 360° (.INSV) files and the videos of jobs with Approve before upload.
              {video === "plan" && upgrade}
            </li>
          )}
          <li>
            <strong>HEIC, PNG, TIFF</strong> and other formats are backed up and listed as skipped, without a preview.
          </li>
          <li>The Free plan includes up to 5 active galleries; Pro and Studio have no gallery limit. Storage depends on the plan.</li>
        </ul>
      </Topic>

      <Topic icon={<RefreshCw size={16} aria-hidden="true" />} title="Updating Tarnwick">
        <p>Check for a new version under About and updates.</p>
        <p>
          With Download updates automatically on, Tarnwick checks a few times a day and downloads a new version while no job is
          running.
        </p>
        <p>
          An update installs only when you choose Restart to update, never during a job: uploads and copies are never interrupted.
        </p>
      </Topic>
    </div>
  );
}
