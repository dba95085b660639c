// Whether the card may be formatted: each destination's verified count, then the verdict.
import type { JobSummary } from "../../bridge";
import { backupRow, backupVerdict } from "../../jobScreen";
import { Dot } from "../../controls/Dot";

export function BackupSafety({ snapshot: s }: { snapshot: JobSummary }) {
  const verdict = backupVerdict(s);
  return (
    <section className="job-card job-backup" aria-label="Backup safety">
      <h2>Backup safety</h2>
      <ul className="job-backup-rows">
        {s.destinations.map((d) => {
          const row = backupRow(d);
          return (
            <li key={d.idx} title={d.path}>
              <Dot tone={row.tone} /> <span className="job-backup-label">{row.label}</span>{" "}
              <span className="job-muted">{row.text}</span>
            </li>
          );
        })}
      </ul>
      <div className={`job-callout vorn-tone-${verdict.tone}`} role="status">
        <strong>{verdict.title}</strong>
        <p>{verdict.text}</p>
      </div>
    </section>
  );
}
