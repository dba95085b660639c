// One banner per unfinished job, to resume it or to stop offering it.
import { useState } from "react";
import { Button } from "../controls/Button";
import { Modal } from "../controls/Modal";
import { formatClock, formatCount } from "../format";

export interface UnfinishedJob {
  id: string;
  sourceLabel: string;
  galleryTitle?: string | null;
  jobNumber?: string | null;
  jobName?: string | null;
  createdAt: string;
  /** How far it got (an older answer may lack these). */
  files?: number;
  destinations?: number;
  verified?: number;
  forGallery?: number;
  published?: number;
}

function jobTitle(job: UnfinishedJob): string {
  const named = [job.jobNumber, job.jobName].filter((p) => p && p.trim() !== "").join(" ");
  return named || job.galleryTitle || job.sourceLabel;
}

/** How far the job got before it was left: its copies, then its gallery. */
export function unfinishedProgress(job: UnfinishedJob): string[] {
  const parts: string[] = [];
  if (job.files !== undefined && (job.destinations ?? 0) > 0) {
    parts.push(`${formatCount(job.verified ?? 0)} of ${formatCount(job.files)} files copied and verified`);
  }
  if (job.forGallery) parts.push(`${formatCount(job.published ?? 0)} of ${formatCount(job.forGallery)} photos in the gallery`);
  return parts;
}

export function UnfinishedJobs({
  jobs,
  onResume,
  onDiscard,
}: {
  jobs: UnfinishedJob[];
  onResume: (id: string) => void;
  onDiscard: (id: string) => void;
}) {
  const [asking, setAsking] = useState<string | null>(null);
  return (
    <>
      {jobs.map((job) => (
        <div key={job.id} className="vorn-alert newjob-unfinished" role="status">
          <div>
            <p className="vorn-label">Unfinished job · {jobTitle(job)}</p>
            <p className="caption">
              {[job.sourceLabel, `started ${formatClock(new Date(job.createdAt))}`, ...unfinishedProgress(job), "verified copies and finished uploads are kept"].join(" · ")}
            </p>
          </div>
          <Button variant="ghost" onClick={() => setAsking(job.id)}>
            Discard
          </Button>
          <Button variant="primary" onClick={() => onResume(job.id)}>
            Resume
          </Button>
        </div>
      ))}
      {asking && (
        <Modal
          title="Discard this unfinished job?"
          description="It won't be offered for resuming again. Nothing is deleted: verified copies stay on your drives and published photos stay in the gallery."
          onClose={() => setAsking(null)}
        >
          <div className="approval-actions">
            <Button onClick={() => setAsking(null)}>Keep it</Button>
            <Button
              variant="primary"
              onClick={() => {
                const id = asking;
                setAsking(null);
                onDiscard(id);
              }}
            >
              Discard job
            </Button>
          </div>
        </Modal>
      )}
    </>
  );
}
