// A job as `job_history` answers it: a finished, backup-only job of twelve verified files, with
// the fields a test cares about given in `over`.
// A job's destinations are each on a drive of their own unless `over` says how many drives.
export const historyEntry = (id, over = {}) => ({
  id,
  createdAt: "2025-06-14T10:00:00Z",
  sourceLabel: "EOS_DIGITAL",
  galleryId: "",
  galleryTitle: "",
  status: "complete",
  jobNumber: null,
  jobName: null,
  files: 12,
  destinations: 1,
  verified: 12,
  published: 0,
  failed: 0,
  drives: over.destinations ?? 1,
  ...over,
});
