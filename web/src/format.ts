// How every screen writes numbers, sizes, times and places. One module, so a byte count or a
// capture time reads the same on the new-job screen, the job screen and in history.

const numberFormat = new Intl.NumberFormat(undefined);

/** A count grouped by the locale's number format ("12,480"). */
export function formatCount(n: number): string {
  return numberFormat.format(n);
}

const BYTE_UNITS = ["KB", "MB", "GB", "TB"] as const;

/**
 * Sizes in units of 1,000, as their labels say and as drives are sold and file managers count:
 * "512 B", "1.5 KB", "148 MB", "2.0 TB"; no decimals from 100 up. Every size and rate on the page
 * goes through here, so a card, a drive's free space and a download read alike.
 */
export function formatBytes(bytes: number): string {
  if (!(Math.abs(bytes) >= 999.5)) return `${Math.round(bytes || 0)} B`;
  let value = bytes / 1000;
  let unit = 0;
  for (;;) {
    const text = Math.abs(value) >= 99.95 ? value.toFixed(0) : value.toFixed(1);
    // A value that rounds to 1000 of one unit reads as 1.0 of the next.
    if (Math.abs(Number(text)) < 1000 || unit === BYTE_UNITS.length - 1) return `${text} ${BYTE_UNITS[unit]}`;
    value /= 1000;
    unit++;
  }
}

/** A transfer rate; a negative measurement (clock jitter) reads as nothing moving. */
export function formatRate(bytesPerSec: number): string {
  return `${formatBytes(Math.max(0, bytesPerSec))}/s`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Time spent on work that is done: "42 s", "3 min 07 s", "1 h 05 min". Never "0 s". */
export function formatDuration(seconds: number): string {
  const s = Math.max(1, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${two(s % 60)} s`;
  return `${Math.floor(s / 3600)} h ${two(Math.floor((s % 3600) / 60))} min`;
}

/** An estimate, so it is rounded to minutes and says so: "under a minute", "≈ 12 min", "≈ 2 h 05 min". */
export function formatTimeLeft(seconds: number): string {
  if (seconds < 60) return "under a minute";
  const minutes = Math.round(seconds / 60);
  if (minutes < 90) return `≈ ${minutes} min`;
  return `≈ ${Math.floor(minutes / 60)} h ${two(minutes % 60)} min`;
}

/** A moment on this computer's clock: "14:05", or "14:05:33" where the moment itself is the news. */
export function formatClock(date: Date, withSeconds = false): string {
  const hm = `${two(date.getHours())}:${two(date.getMinutes())}`;
  return withSeconds ? `${hm}:${two(date.getSeconds())}` : hm;
}

// Capture times hold the camera's own clock counted as if it were UTC, so they are read back in
// UTC: a photo taken at 14:03 reads 14:03 wherever the computer is.
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "14 Jun", or "14 Jun 2025" with the year. */
export function formatCaptureDay(seconds: number, withYear = false): string {
  const d = new Date(seconds * 1000);
  const day = `${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}`;
  return withYear ? `${day} ${d.getUTCFullYear()}` : day;
}

/** "14:05" on the camera's clock. */
export function formatCaptureTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
}

const captureDayKey = (seconds: number) => Math.floor(seconds / 86400);

/**
 * A span of captures: "14 Jun 2025 · 14:05" for one moment, "14 Jun 2025 · 14:05–16:30" within
 * one day, "14 Jun 22:10 – 15 Jun 01:30" over several days.
 */
export function formatCaptureSpan(start: number, end: number): string {
  if (captureDayKey(start) === captureDayKey(end)) {
    const day = formatCaptureDay(start, true);
    if (start === end) return `${day} · ${formatCaptureTime(start)}`;
    return `${day} · ${formatCaptureTime(start)}–${formatCaptureTime(end)}`;
  }
  return `${formatCaptureDay(start)} ${formatCaptureTime(start)} – ${formatCaptureDay(end)} ${formatCaptureTime(end)}`;
}

// ---- Places

/** The last segment of a path, trailing slashes ignored: "/media/ana/EOS_DIGITAL/" gives "EOS_DIGITAL". */
export function lastSegment(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  if (trimmed === "") return path;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

// Removable drives are mounted by the desktop under /media/USER/NAME or /run/media/USER/NAME;
// NAME is the volume's label, which is what a photographer knows the drive by.
const REMOVABLE = /^(?:\/run)?\/media\/[^/]+\/([^/]+)(\/.*)?$/;

/** The volume name of a path on a removable drive, and whether the path is that drive's top. */
export function volumeOf(path: string): { name: string; isTop: boolean } | null {
  const m = REMOVABLE.exec(path.replace(/\/+$/, ""));
  if (!m) return null;
  return { name: m[1], isTop: m[2] === undefined };
}

/** A drive's name: the volume name for a removable drive, else the last segment of its path. */
export function driveName(path: string): string {
  return volumeOf(path)?.name ?? lastSegment(path);
}

/**
 * How a destination is named: "Dropbox · Weddings" for a cloud folder, "SSD_2 · 2025" for a
 * folder on a removable drive, "SSD_2" for the drive itself, else the folder's own name.
 */
export function destinationLabel(destination: string): string {
  if (destination.startsWith("cloud:")) return cloudLabel(destination);
  const volume = volumeOf(destination);
  const folder = lastSegment(destination);
  if (!volume || volume.isTop || volume.name === folder) return folder;
  return `${volume.name} · ${folder}`;
}

// ---- Cloud destinations

export type CloudProviderValue = "dropbox" | "box" | "googleDrive";

export interface CloudFolder {
  provider: CloudProviderValue;
  folderId: string;
  label: string;
}

const PROVIDER_KEYS: Record<CloudProviderValue, string> = { dropbox: "dropbox", box: "box", googleDrive: "gdrive" };
const PROVIDER_NAMES: Record<string, string> = { dropbox: "Dropbox", box: "Box", gdrive: "Google Drive" };

/** The folder id of each provider's top folder. */
export const CLOUD_ROOT_IDS: Record<CloudProviderValue, string> = { dropbox: "", box: "0", googleDrive: "root" };

export const CLOUD_DISPLAY_NAMES: Record<CloudProviderValue, string> = {
  dropbox: "Dropbox",
  box: "Box",
  googleDrive: "Google Drive",
};

/** "cloud:gdrive?folder=1AbC&label=Weddings+2025", the form the job request carries. */
export function cloudDestination(folder: CloudFolder): string {
  const query = new URLSearchParams({ folder: folder.folderId, label: folder.label });
  return `cloud:${PROVIDER_KEYS[folder.provider]}?${query.toString()}`;
}

/** "Google Drive · Weddings 2025", or "Dropbox · Top folder" for a folder without a label. */
export function cloudLabel(destination: string): string {
  const rest = destination.slice("cloud:".length);
  const q = rest.indexOf("?");
  const key = q < 0 ? rest : rest.slice(0, q);
  const label = q < 0 ? "" : (new URLSearchParams(rest.slice(q + 1)).get("label") ?? "");
  return `${PROVIDER_NAMES[key] ?? key} · ${label === "" ? "Top folder" : label}`;
}

// ---- Connection speed and storage, shared by the header and the settings panel

export type Tone = "success" | "accent" | "warning" | "danger" | "neutral";

/** How a measured speed in megabits per second reads for someone about to upload a wedding. */
export function speedTone(mbps: number): { tone: Tone; label: string } {
  if (mbps >= 20) return { tone: "success", label: "Good for uploading" };
  if (mbps >= 5) return { tone: "warning", label: "Uploads will be slow" };
  return { tone: "danger", label: "Too slow for live uploads" };
}

/** "48", "7.5": whole numbers from 10 up. */
export function formatMbps(mbps: number): string {
  return mbps >= 10 ? mbps.toFixed(0) : mbps.toFixed(1);
}

/** Storage amounts as the service sells them, in decimal units: "12.9 GB", "215 GB", "1 TB". */
export function formatStorage(bytes: number): string {
  const [value, unit] = bytes >= 1e12 ? [bytes / 1e12, "TB"] : [bytes / 1e9, "GB"];
  const text = value >= 100 ? value.toFixed(0) : value.toFixed(1);
  return `${text.endsWith(".0") ? text.slice(0, -2) : text} ${unit}`;
}

export interface StorageBadge {
  tone: Tone;
  percent: number;
  label: string;
  title: string;
}

/** The header's storage badge, or null when the service reports no quota. */
export function storageBadge(
  storage: { usedBytes: number; totalBytes: number } | null | undefined,
  planName?: string | null,
): StorageBadge | null {
  if (!storage || !(storage.totalBytes > 0)) return null;
  const used = Math.max(0, storage.usedBytes);
  const percent = Math.min(100, (used / storage.totalBytes) * 100);
  const tone: Tone = percent > 95 ? "danger" : percent > 80 ? "warning" : "neutral";
  let title = `${formatCount(used)} of ${formatCount(storage.totalBytes)} bytes · ${percent.toFixed(1)}%`;
  if (planName) title += ` · ${planName} plan`;
  return {
    tone,
    percent,
    label: `Plumeris · ${formatStorage(used)} of ${formatStorage(storage.totalBytes)}`,
    title,
  };
}

/** Up to two initials from a name: "Ana María Ruiz" gives "AM". */
export function initials(name: string): string {
  return name
    .trim()
    .split(/\s+/)
    .slice(0, 2)
    .map((word) => Array.from(word)[0] ?? "")
    .join("")
    .toUpperCase();
}
