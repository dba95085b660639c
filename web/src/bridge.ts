// `backend`: the one object through which screens call commands and hear events. One method per
// command (lower camel case of its name, arguments in the order of its keys) and one
// subscription per event. A failed command rejects with its sentence, shown unchanged; a command
// the application does not know rejects with "Command {name} not found", like any other failure.
import type { Door, DragDrop, Unsubscribe } from "./doors";

// ---- Records the screens read

export interface AppInfo {
  version: string;
  build: string;
  os: string;
  updatesConfigured: boolean;
  autoUpdate: boolean;
  /** What this start must tell the user once (a damaged job history set aside), or null. */
  startNotice: string | null;
  /** Where the Plumeris sign-in had to be kept outside the desktop's keyring, the sentence that says so, or null. */
  signInNotice: string | null;
}

export interface PeopleSettings {
  detection: boolean;
  autoScan: boolean;
}

export interface Card {
  path: string;
  label: string;
}

/** One folder as the page's own folder chooser shows it (`list_folders`). */
export interface FolderListing {
  path: string;
  parent: string | null;
  folders: string[];
  /** Subfolders left out because their names are not valid text. */
  unreadableNames: number;
  /** Mount points of the mounted drives. */
  drives: string[];
}

export interface ScanProgress {
  stage: string;
  done: number;
  total: number;
}

export interface Workspace {
  id: string;
  name: string;
}

export interface Gallery {
  id: string;
  title: string;
  photoCount?: number | null;
}

export interface Plan {
  id?: string;
  name: string;
  raw: boolean;
  video?: boolean;
}

export interface Storage {
  usedBytes: number;
  totalBytes: number;
}

export interface Profile {
  name: string;
  email: string;
  avatar?: string | null;
  capabilities?: string[];
  plan?: Plan | null;
  storage?: Storage | null;
}

export interface Account {
  server: string;
  workspace: Workspace;
  galleries: Gallery[];
  profile?: Profile | null;
  offline: boolean;
  /** Plumeris answered, and no longer knows this computer's sign-in. */
  signInEnded?: boolean;
  /** Plumeris answered, in a form that could not be read: what the page says about it. */
  serviceProblem?: string;
  manage?: boolean;
  plan?: Plan | null;
}

export interface SignInResult {
  account: Account | null;
  workspaces?: Workspace[];
}

export interface BrowserSignIn {
  deviceCode: string;
  userCode: string;
  expiresAt: string;
}

export interface SpeedTestResult {
  downloadMbps: number;
  uploadMbps: number;
  pingMs: number;
}

export interface UpdateStatus {
  state: "notConfigured" | "idle" | "checking" | "upToDate" | "available" | "downloading" | "ready" | "failed";
  checkedAt?: string | null;
  version?: string | null;
  notes?: string | null;
  downloaded?: number | null;
  total?: number | null;
  message?: string | null;
}

/** The search model, as `search_status` and the "search-status" event give it. */
export type SearchModelState =
  | { state: "notInstalled"; size?: number | null }
  | { state: "downloading"; done: number; total: number }
  | { state: "ready" }
  | { state: "failed"; message: string };

export type IndexState =
  | { state: "idle"; skipped?: number }
  | { state: "scanning" }
  | { state: "indexing"; done: number; total: number; perPhotoMs: number }
  | { state: "paused"; done: number; total: number }
  | { state: "failed"; message: string };

export interface FolderStats {
  id: number;
  path: string;
  photos: number;
  indexed: number;
  failed: number;
}

export interface SearchStatus {
  model: SearchModelState;
  index: IndexState;
  folders: FolderStats[];
  /** The selects of culled jobs, searched beside the folders; left out while there are none. */
  selects?: { photos: number; searchable: number };
  /** Set once search.db was found damaged in this run: the index was rebuilt from the folders. */
  notice?: string;
}

/** One photo found: a folder photo, or a select of a culled job (then with its job). */
export interface SearchHit {
  id: number;
  name: string;
  path: string;
  score?: number | null;
  thumb: string | null;
  thumbVersion: string | null;
  weak: boolean;
  jobId?: string;
  jobName?: string;
  moment?: string;
}

export interface DestinationProgress {
  idx: number;
  path: string;
  role: "full" | "selects";
  verified: number;
  failed: number;
  /** Of `failed`: the copies whose read-back did not hold what was written. */
  readBackFailed?: number;
  /** What keeps the whole destination from taking copies (a full or gone drive), in one sentence. */
  problem?: string | null;
  total: number;
  /** Every copy it owes is verified, and it owes at least one. */
  complete: boolean;
  /** The card's bytes whose copies to it are verified. */
  verifiedBytes?: number;
  bytesLeft: number;
  /** The pace at which its copies get done, writing and reading back: what the drive does. */
  bytesPerSec: number;
  /** At that pace, the time its copies still need; null while there is no pace to go by. */
  secondsLeft?: number | null;
  /** Its copies go now: false while the job is paused or the drive waits for Retry (then no rate). */
  moving?: boolean;
}

export interface JobCounts {
  photos: number;
  totalFiles: number;
  paired: number;
  previewsDone: number;
  previewsFailed: number;
  uploadsDone: number;
  uploadsFailed: number;
  reviewWaiting: number;
  planHeld: number;
  videosHeld: number;
  videos: number;
  videosReady: number;
  videosProcessing: number;
  videosFailed: number;
  videoBytes: number;
  videoBytesSent: number;
  unsupported: number;
  /** Photos the cull couldn't score. */
  cullFailed?: number;
}

export interface OriginalsProgress {
  mode: string;
  total: number;
  uploaded: number;
  failed: number;
  held: number;
  message?: string | null;
}

export interface AttentionItem {
  stage: string;
  fileId: number;
  destIdx: number | null;
  relPath: string;
  reason: string;
  upgradeUrl: string | null;
  previewLive: boolean;
}

export interface VideoProgress {
  fileId: number;
  relPath: string;
  status: string;
  bytes: number;
  sent: number;
}

/** One job of `job_history`, newest first; `destinations` counts the full backups only. */
export interface HistoryEntry {
  id: string;
  createdAt: string;
  sourceLabel: string;
  /** Empty for a backup-only job. */
  galleryId: string;
  galleryTitle: string;
  status: string;
  jobNumber: string | null;
  jobName: string | null;
  files: number;
  /** The full backup destinations. */
  destinations: number;
  /** The drives they are on: folders on one filesystem count once. */
  drives?: number;
  /** The files verified on every full drive. */
  verified: number;
  /** Each full drive's own verified count, named by its first folder, in the job's order. */
  verifiedByDrive?: { path: string; verified: number }[];
  published: number;
  /** Every failure the job lists among its problems; `failedBy` names their steps. */
  failed: number;
  failedBy?: FailedBy;
}

/** A job's failures by the step that failed, as its problems list them ("backup": a copy to a drive). */
export interface FailedBy {
  backup: number;
  preview: number;
  upload: number;
  video: number;
  cull: number;
  originals: number;
}

/** The progress snapshot of one job: the answer of `get_snapshot` and the "job-progress" payload. */
export interface JobSummary {
  jobId: string;
  status: string;
  running: boolean;
  paused: boolean;
  /**
   * On the way to a pause or a stop: asked for, and a copy still writes to a drive (a stop also
   * while its run still goes); null once the writing has stopped.
   */
  halting?: "pausing" | "stopping" | null;
  offline: boolean;
  /** The job's photos wait for a new sign-in. */
  signInEnded?: boolean;
  /** The job's number and name as the photographer gave them, when given. */
  jobNumber?: string | null;
  jobName?: string | null;
  review?: boolean;
  cull?: boolean;
  selectFirst?: boolean;
  source: string;
  sourceLabel?: string | null;
  galleryId?: string | null;
  galleryTitle?: string | null;
  createdAt?: string;
  folderName?: string | null;
  uploadsEnabled: boolean;
  uploadBytesPerSec: number;
  firstVisibleAt?: string | null;
  recentPreviews?: unknown[];
  activeSeconds?: number;
  /** The copies' own time (publishing aside) over every run; null while this run's copies still work. */
  copySeconds?: number | null;
  totalBytes?: number;
  /** The card's bytes verified on a full destination: the most any of them holds. */
  copiedBytes?: number;
  backupComplete?: boolean;
  /** Things on the card the job could not take (unreadable folders, links leading outside it). */
  leftBehind?: number;
  /** A select-first job whose selects are not yet all verified on the selects drives. */
  selectsCopyOwed?: boolean;
  videoNotice?: string | null;
  attentionTotal?: number;
  counts: JobCounts;
  destinations: DestinationProgress[];
  originals?: OriginalsProgress | null;
  attention?: AttentionItem[];
  videos?: VideoProgress[];
}

/** What the web view reports while files are dragged over the window. */
export type { DragDrop };

type Json = unknown;

/** What a request says when its answer did not come within its command's wait. */
export const NO_ANSWER = "Tarnwick did not answer in time.";

// How long the page waits for a command's answer before the place that asked says it failed and
// offers to ask again. A command that reads or writes this computer's own state answers within
// moments, so a wait past this means its answer was lost or is stuck, not that the work is slow.
export const ANSWER_WAIT_MS = 15_000;
// Commands that wait on a party across the network (a resume or a retry first reads the plan from
// the gallery service) or on a model. The back end gives each of its requests a bound of its own
// (two minutes for the gallery service) and then answers with a sentence naming who did not
// answer, which says more than the page could; the page waits past it.
const SLOW_WAIT_MS = 180_000;
const SLOW = [
  "get_account", "refresh_galleries", "sign_in", "start_browser_sign_in", "poll_browser_sign_in", "create_gallery",
  "list_collections", "create_collection", "gallery_share", "speed_test", "upload_probe", "check_for_updates",
  "cloud_disconnect", "cloud_folders", "cloud_create_folder", "search_photos", "search_selects", "search_job_selects",
  "suggest_level", "cull_large_preview", "report_diagnostics", "resume_job", "retry_failed",
];
// Commands whose work grows with a card, a drive or a download (a scan and a job's start read
// every file, a sort moves every pick, an eject waits for the drive to take what is still cached),
// or that wait for the person in a browser (a cloud sign-in): each reports its progress or can be
// cancelled, and a bound short enough to catch a lost answer would cut off a big card's honest work.
const LONG_WAIT_MS = 30 * 60_000;
const LONG = [
  "scan_source", "source_events", "start_job", "source_speed", "drive_speed", "eject_volume", "sort_cull",
  "copy_selects", "send_to_lightroom", "cloud_connect", "download_update", "search_download_model", "search_add_folder",
];

/** The commands the page waits for longer than ANSWER_WAIT_MS, and how long. */
export const LONGER_WAITS: ReadonlyMap<string, number> = new Map([
  ...SLOW.map((command) => [command, SLOW_WAIT_MS] as const),
  ...LONG.map((command) => [command, LONG_WAIT_MS] as const),
]);

/** How long the page waits for an answer to `command`. */
export function answerWait(command: string): number {
  return LONGER_WAITS.get(command) ?? ANSWER_WAIT_MS;
}

export function createBackend(door: Door) {
  // A request past its wait is given up: the door lets its connection go (a browser has only a few
  // per address), a late answer is dropped, and the screen hears NO_ANSWER.
  const call = <T = Json>(command: string, args: Record<string, unknown> = {}) =>
    new Promise<T>((resolve, reject) => {
      const abandon = new AbortController();
      const timer = setTimeout(() => {
        abandon.abort();
        reject(NO_ANSWER);
      }, answerWait(command));
      door.invoke<T>(command, args, abandon.signal).then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        (e) => {
          clearTimeout(timer);
          reject(e);
        },
      );
    });
  const on =
    <T>(event: string) =>
    (callback: (payload: T) => void): Promise<Unsubscribe> =>
      door.listen(event, (payload) => callback(payload as T));

  return {
    // Application core
    appInfo: () => call<AppInfo>("app_info"),
    setAutoUpdate: (enabled: boolean) => call<null>("set_auto_update", { enabled }),
    peopleSettings: () => call<PeopleSettings>("people_settings"),
    setPeopleSettings: (settings: PeopleSettings) => call<null>("set_people_settings", { settings }),
    cullDefault: () => call<boolean>("cull_default"),
    setCullDefault: (enabled: boolean) => call<null>("set_cull_default", { enabled }),
    isFolder: (path: string) => call<boolean>("is_folder", { path }),
    listFolders: (path: string) => call<FolderListing>("list_folders", { path }),

    // Sources and cards
    listCards: () => call<Card[]>("list_cards"),
    scanSource: (path: string, filters?: Json) => call("scan_source", { path, filters: filters ?? null }),
    sourceEvents: (path: string, gapSecs?: number) => call("source_events", { path, gapSecs: gapSecs ?? null }),
    sourceThumb: (source: string, relPath: string) => call<string | null>("source_thumb", { source, relPath }),
    warmSource: (path: string | null) => call<null>("warm_source", { path }),
    driveInfo: (path: string) => call("drive_info", { path }),
    ejectVolume: (path: string) => call<null>("eject_volume", { path }),
    sourceSpeed: (path: string) => call("source_speed", { path }),
    driveSpeed: (path: string) => call("drive_speed", { path }),

    // Ingest jobs
    planJobFolder: (query: Json) => call("plan_job_folder", { query }),
    startJob: (request: Json) => call<string>("start_job", { request }),
    getSnapshot: (jobId: string) => call<JobSummary>("get_snapshot", { jobId }),
    unfinishedJobs: () => call<Json[]>("unfinished_jobs"),
    jobHistory: () => call<HistoryEntry[]>("job_history"),
    hideJob: (jobId: string) => call<null>("hide_job", { jobId }),
    runningJobs: () => call<string[]>("running_job_ids"),
    busySource: (source: string) => call<{ id: string; name: string } | null>("busy_source", { source }),
    resumeJob: (jobId: string) => call<null>("resume_job", { jobId }),
    discardJob: (jobId: string) => call<null>("discard_job", { jobId }),
    pauseJob: (jobId: string) => call<null>("pause_job", { jobId }),
    stopJob: (jobId: string) => call<null>("stop_job", { jobId }),
    retryFailed: (jobId: string) => call<null>("retry_failed", { jobId }),

    // Cull picks and review
    cullView: (jobId: string) => call("cull_view", { jobId }),
    setCullState: (jobId: string, fileId: number, state: string | null) =>
      call("set_cull_state", { jobId, fileId, state }),
    setCullRotate: (jobId: string, fileId: number, rotate: number) => call("set_cull_rotate", { jobId, fileId, rotate }),
    cullLargePreview: (jobId: string, fileId: number, edge: number) =>
      call<string>("cull_large_preview", { jobId, fileId, edge }),
    reviewItems: (jobId: string) => call("review_items", { jobId }),
    editPhoto: (jobId: string, fileId: number, rotate: number, straighten: number) =>
      call("edit_photo", { jobId, fileId, rotate, straighten }),
    approvePhotos: (jobId: string, fileIds: number[]) => call("approve_photos", { jobId, fileIds }),
    suggestLevel: (jobId: string, fileIds: number[]) => call("suggest_level", { jobId, fileIds }),

    // Selects hand-off
    cullHandoff: (jobId: string, opened?: boolean) => call("cull_handoff", { jobId, opened: opened ?? null }),
    sortCull: (jobId: string) => call("sort_cull", { jobId }),
    sendToLightroom: (jobId: string) => call("send_to_lightroom", { jobId }),
    copySelects: (jobId: string) => call("copy_selects", { jobId }),

    // Gallery service
    speedTest: () => call<SpeedTestResult>("speed_test"),
    uploadProbe: () => call<number>("upload_probe"),
    getAccount: () => call<Account | null>("get_account"),
    refreshGalleries: () => call<Account>("refresh_galleries"),
    signIn: (email: string, password: string, workspaceId: string | null) =>
      call<SignInResult>("sign_in", { email, password, workspaceId }),
    startBrowserSignIn: () => call<BrowserSignIn>("start_browser_sign_in"),
    pollBrowserSignIn: (deviceCode: string) => call<Account | null>("poll_browser_sign_in", { deviceCode }),
    reopenBrowserSignIn: (userCode: string) => call<null>("reopen_browser_sign_in", { userCode }),
    openAccountPage: (page: "forgot-password" | "signup" | "privacy" | "terms") =>
      call<null>("open_account_page", { page }),
    disconnect: () => call<null>("disconnect"),
    createGallery: (title: string) => call("create_gallery", { title }),
    listCollections: (galleryId: string) => call("list_collections", { galleryId }),
    createCollection: (galleryId: string, name: string) => call("create_collection", { galleryId, name }),
    galleryShare: (galleryId: string) => call("gallery_share", { galleryId }),
    openGallery: (galleryId: string) => call<null>("open_gallery", { galleryId }),
    openStudioPage: (url: string) => call<null>("open_studio_page", { url }),
    openPlanPage: () => call<null>("open_plan_page"),

    // Cloud connections
    cloudConnections: () => call("cloud_connections"),
    cloudConnect: (provider: string) => call("cloud_connect", { provider }),
    cloudCancelConnect: () => call<null>("cloud_cancel_connect"),
    cloudDisconnect: (provider: string) => call<null>("cloud_disconnect", { provider }),
    cloudFolders: (provider: string, parentId: string | null) => call("cloud_folders", { provider, parentId }),
    cloudCreateFolder: (provider: string, parentId: string | null, name: string) =>
      call("cloud_create_folder", { provider, parentId, name }),

    // Photo search
    searchStatus: () => call<SearchStatus>("search_status"),
    searchDownloadModel: () => call<null>("search_download_model"),
    searchAddFolder: (path: string) => call<SearchStatus>("search_add_folder", { path }),
    searchRemoveFolder: (id: number) => call<SearchStatus>("search_remove_folder", { id }),
    searchReindex: () => call<null>("search_reindex"),
    searchCancel: () => call<null>("search_cancel"),
    searchPhotos: (query: string) => call<SearchHit[]>("search_photos", { query }),
    searchSelects: (query: string) => call<SearchHit[]>("search_selects", { query }),
    searchJobSelects: (jobId: string, query: string) => call("search_job_selects", { jobId, query }),
    searchOpen: (id: number) => call<null>("search_open", { id }),
    searchReveal: (id: number) => call<null>("search_reveal", { id }),

    // Updates and support
    updateStatus: () => call<UpdateStatus>("update_status"),
    checkForUpdates: () => call<UpdateStatus>("check_for_updates"),
    downloadUpdate: () => call<UpdateStatus>("download_update"),
    installUpdate: () => call<null>("install_update"),
    // The address the report draft goes to; null when this build names none.
    supportAddress: () => call<string | null>("support_address"),
    sendReport: (kind: "bug" | "feedback", subject: string, body: string) =>
      call<null>("send_report", { kind, subject, body }),
    reportDiagnostics: (includeSystem: boolean, includeErrors: boolean) =>
      call<string>("report_diagnostics", { includeSystem, includeErrors }),

    // Events
    onCardsChanged: on<Card[]>("cards-changed"),
    onScanProgress: on<ScanProgress>("scan-progress"),
    onProgress: on<JobSummary>("job-progress"),
    onCullProgress: (callback: (jobId: string) => void) =>
      door.listen("cull-progress", (p) => callback((p as { jobId: string }).jobId)),
    onJobError: (callback: (jobId: string, message: string) => void) =>
      door.listen("job-error", (p) => {
        const { jobId, message } = p as { jobId: string; message: string };
        callback(jobId, message);
      }),
    onSearchStatus: on<SearchStatus>("search-status"),
    onUpdateStatus: on<UpdateStatus>("update-status"),
    // A call of the credential store waits on the desktop keyring's own prompt (true), or no longer (false).
    onKeyringAsks: (callback: (asking: boolean) => void) =>
      door.listen("keyring-asks", (p) => callback((p as { asking?: unknown }).asking === true)),
    // Loopback door only: an address for this browser to open (sign-in approval, account and
    // studio pages).
    onOpenAddress: (callback: (url: string) => void) =>
      door.listen("open-address", (p) => callback((p as { url: string }).url)),

    // Shell helpers
    pickFolder: (title: string) => door.pickFolder(title, (path) => call<FolderListing>("list_folders", { path })),
    onDragDrop: (callback: (drop: DragDrop) => void) => door.onDragDrop(callback),
    revealInFolder: (path: string) => door.reveal(path),
    // The address of a file in the cache folders; a version makes the web view load a file
    // that was rewritten under the same name again.
    previewSrc: (path: string, version?: string | number) => {
      const url = door.assetUrl(path);
      if (version === undefined) return url;
      return `${url}${url.includes("?") ? "&" : "?"}v=${encodeURIComponent(String(version))}`;
    },
  };
}

export type Backend = ReturnType<typeof createBackend>;
