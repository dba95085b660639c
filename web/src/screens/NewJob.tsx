// The "New job" tab. The source, destination and gallery columns come with the job set-up work;
// until then the tab says what a job will do, in the signed-in studio's name.
import type { Account, Backend } from "../bridge";
import { Mark } from "../brand";
import { OwnIcon } from "../controls/icons";

export interface NewJobProps {
  backend: Backend;
  account: Account;
  setAccount: (account: Account) => void;
  onStarted: (jobId: string) => void;
  busySources: string[];
  openJobCount: number;
  settingsOpen: boolean;
}

export function NewJob({ account }: NewJobProps) {
  return (
    <main className="page newjob">
      <h1 className="page-title">New ingest job</h1>
      <p className="page-lede">Copy a card to every backup, check each copy by reading it back, and publish to {account.workspace.name} while it copies.</p>
      <div className="newjob-steps">
        <section className="newjob-step">
          <span className="newjob-step-icon">
            <OwnIcon name="card" size={20} />
          </span>
          <h2 className="card-title">Source</h2>
          <p className="newjob-step-text">Insert a memory card, or choose a folder.</p>
        </section>
        <section className="newjob-step">
          <span className="newjob-step-icon">
            <OwnIcon name="drive" size={20} />
          </span>
          <h2 className="card-title">Backups</h2>
          <p className="newjob-step-text">Every file lands on each drive, verified.</p>
        </section>
        <section className="newjob-step">
          <span className="newjob-step-icon">
            <Mark size={20} />
          </span>
          <h2 className="card-title">Gallery</h2>
          <p className="newjob-step-text">
            {account.galleries.length === 1 ? "1 gallery" : `${account.galleries.length} galleries`} in {account.workspace.name}.
          </p>
        </section>
      </div>
    </main>
  );
}
