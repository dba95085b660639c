// What the events row, the events dialog and the date-time field decide without drawing
// anything: which events the filters keep, the row's hint, the filter parts the dialog gives,
// the minute-precise capture-clock texts and the calendar's grid. Capture times are the
// camera's own clock counted as if it were UTC, so every conversion here is in UTC.
import { formatBytes, formatCaptureDay, formatCount } from "./format";
import type { Filters, TimeRange } from "./newJob";

// ---- What `source_events` answers

export interface SourceEvent {
  id: number;
  start: number;
  end: number;
  files: number;
  bytes: number;
  raw: number;
  jpeg: number;
  videos: number;
  undated: number;
  /** Paths of sample photos relative to the source: the first and the last. */
  thumbs: string[];
  cameras: string[];
}

export interface SourceCamera {
  /** Empty for files without a camera in their metadata. */
  name: string;
  files: number;
}

export interface SourceEvents {
  events: SourceEvent[];
  gapSecs: number;
  cameras: SourceCamera[];
  undated: number;
  undatedFiles: string[];
}

/** The first and last second of the years 1 and 9999: a range bound the user left open. */
export const OPEN_FROM = -62135596800;
export const OPEN_TO = 253402300799;

export const EVENT_GAPS: ReadonlyArray<{ secs: number; label: string }> = [
  { secs: 3600, label: "1 hour" },
  { secs: 10800, label: "3 hours" },
  { secs: 21600, label: "6 hours" },
  { secs: 43200, label: "12 hours" },
  { secs: 86400, label: "24 hours" },
];

const counted = (n: number, word: string) => `${formatCount(n)} ${word}${n === 1 ? "" : "s"}`;

// ---- Which events the filters keep

/** Kept when the filters name no events, or when one of their ranges holds the event whole. */
export function isKept(event: SourceEvent, filters: Pick<Filters, "events">): boolean {
  if (filters.events === null) return true;
  return filters.events.some((r) => r.from <= event.start && event.end <= r.to);
}

/** Whether the filters narrow the source by events, capture time or camera. */
export function narrowed(filters: Filters): boolean {
  return filters.events !== null || filters.range !== null || filters.cameras !== null;
}

export function rowTitle(events: SourceEvents | null): string {
  return events && events.events.length > 1 ? "Events on this card" : "Capture date";
}

export interface ProgressLike {
  stage: string;
  done: number;
  total: number;
}

/** A stage's progress while it still runs, else null. */
export function runningStage(progress: ProgressLike | null, stage: string): ProgressLike | null {
  return progress && progress.stage === stage && progress.done < progress.total ? progress : null;
}

/** The events row's hint. */
export function rowHint(events: SourceEvents | null, filters: Filters, progress: ProgressLike | null): string {
  if (events === null) {
    const dates = runningStage(progress, "dates");
    return dates ? `Reading capture dates… ${dates.done} / ${dates.total}` : "Reading capture dates…";
  }
  const all = events.events;
  const n = all.length;
  if (n === 0) return "No dated files";
  const kept = all.filter((e) => isKept(e, filters));
  const k = kept.length;
  const count = n === 1 ? "1 event" : k === n ? `All ${n} events` : `${k} of ${n} events`;
  let text: string;
  if (n <= 3) {
    text = `${count} · ${counted(kept.reduce((sum, e) => sum + e.files, 0), "file")}`;
  } else {
    const over = k === 0 ? all : kept;
    const first = formatCaptureDay(over[0].start);
    const last = formatCaptureDay(over[over.length - 1].end);
    text = `${count} · ${first === last ? first : `${first} – ${last}`}`;
  }
  if (filters.range !== null) text += " · date range";
  if (filters.cameras !== null) text += ` · ${counted(filters.cameras.length, "camera")}`;
  return text;
}

/** One event's line in the row's short list. */
export function rowDetails(e: SourceEvent): string {
  const parts = [counted(e.files, "file")];
  if (e.raw > 0 && e.jpeg > 0) parts.push(`${formatCount(e.raw)} RAW · ${formatCount(e.jpeg)} JPEG`);
  if (e.videos > 0) parts.push(counted(e.videos, "video"));
  if (e.cameras.length > 0) parts.push(e.cameras.join(", "));
  return parts.join(" · ");
}

/** One event's card in the dialog: its lines, the undated one last (or null). */
export function cardLines(e: SourceEvent): { lines: string[]; undated: string | null } {
  const lines = [`${counted(e.files, "file")} · ${formatBytes(e.bytes)}`];
  const kinds = [e.raw > 0 ? `${formatCount(e.raw)} RAW` : "", e.jpeg > 0 ? `${formatCount(e.jpeg)} JPEG` : ""].filter(Boolean);
  if (kinds.length > 0) lines.push(kinds.join(" · "));
  if (e.videos > 0) lines.push(counted(e.videos, "video"));
  if (e.cameras.length > 0) lines.push(e.cameras.join(", "));
  return { lines, undated: e.undated > 0 ? `${formatCount(e.undated)} dated by file modified time` : null };
}

/** The dialog's note on files without a capture time, or null when every file has one. */
export function undatedNote(events: SourceEvents): string | null {
  const n = events.undated;
  if (n <= 0) return null;
  return n === 1
    ? "1 file has no capture time; its modified date is used."
    : `${formatCount(n)} files have no capture time; their modified date is used.`;
}

export function cameraName(name: string): string {
  return name === "" ? "No camera info" : name;
}

// ---- The events dialog

export interface DialogChoice {
  /** Ids of the ticked events. */
  ticked: ReadonlySet<number>;
  /** Minute-precise capture-clock texts; empty leaves that end open. */
  from: string;
  to: string;
  /** Names of the ticked cameras. */
  cameras: ReadonlySet<string>;
}

/** What the dialog shows on opening: the kept events, the filter's range and cameras. */
export function openingChoice(events: SourceEvents, filters: Filters): DialogChoice {
  const range = filters.range;
  return {
    ticked: new Set(events.events.filter((e) => isKept(e, filters)).map((e) => e.id)),
    from: range && range.from !== OPEN_FROM ? secondsToText(range.from) : "",
    to: range && range.to !== OPEN_TO ? secondsToText(range.to) : "",
    cameras: new Set(filters.cameras ?? events.cameras.map((c) => c.name)),
  };
}

export const camerasShown = (events: SourceEvents) => events.cameras.length > 1;

/** "“From” must come before “To”." when both are set and out of order, else null. */
export function rangeError(from: string, to: string): string | null {
  if (from === "" || to === "") return null;
  return textToSeconds(from) > textToSeconds(to) ? "“From” must come before “To”." : null;
}

export function dialogFooter(events: SourceEvents, ticked: ReadonlySet<number>): string {
  const chosen = events.events.filter((e) => ticked.has(e.id));
  if (chosen.length === 0) return "Tick at least one event";
  const files = chosen.reduce((sum, e) => sum + e.files, 0);
  const bytes = chosen.reduce((sum, e) => sum + e.bytes, 0);
  return `${chosen.length} of ${events.events.length} · ${formatCount(files)} files · ${formatBytes(bytes)}`;
}

export type FilterParts = Pick<Filters, "events" | "range" | "cameras">;

/**
 * The filter parts "Use these" gives, or null while it is disabled (nothing ticked, "From" after
 * "To", or cameras shown and none ticked). A "To" of 10:30 reaches 10:30:59, the whole minute.
 */
export function dialogResult(events: SourceEvents, choice: DialogChoice): FilterParts | null {
  const chosen = events.events.filter((e) => choice.ticked.has(e.id));
  if (chosen.length === 0 || rangeError(choice.from, choice.to) !== null) return null;
  const shown = camerasShown(events);
  const cameraNames = events.cameras.map((c) => c.name).filter((name) => choice.cameras.has(name));
  if (shown && cameraNames.length === 0) return null;
  const range: TimeRange | null =
    choice.from === "" && choice.to === ""
      ? null
      : {
          from: choice.from === "" ? OPEN_FROM : textToSeconds(choice.from),
          to: choice.to === "" ? OPEN_TO : textToSeconds(choice.to) + 59,
        };
  return {
    events: chosen.length === events.events.length ? null : chosen.map((e) => ({ from: e.start, to: e.end })),
    range,
    cameras: !shown || cameraNames.length === events.cameras.length ? null : cameraNames,
  };
}

// ---- Minute-precise capture-clock texts: "2026-10-28T14:05"

const two = (n: number) => String(n).padStart(2, "0");

/** The minute a capture-clock second falls in. */
export function secondsToText(seconds: number): string {
  return new Date(Math.floor(seconds / 60) * 60 * 1000).toISOString().slice(0, 16);
}

export function textToSeconds(text: string): number {
  return Date.parse(`${text}:00Z`) / 1000;
}

const MONTH_NAMES = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** The field's face: "05 Oct 2026 · 14:05". */
export function fieldText(text: string): string {
  const [day, time] = text.split("T");
  const [y, m, d] = day.split("-");
  return `${d} ${MONTH_NAMES[Number(m) - 1]} ${y} · ${time}`;
}

/** The days the fields allow: from the first event's start to the last event's end, whole days. */
export function fieldLimits(events: SourceEvents): { min: string; max: string } | null {
  const all = events.events;
  if (all.length === 0) return null;
  return {
    min: `${secondsToText(all[0].start).slice(0, 10)}T00:00`,
    max: `${secondsToText(all[all.length - 1].end).slice(0, 10)}T23:59`,
  };
}

/** "Photos 28 Oct – 2 Nov", from the limits' days. */
export function limitsText(min: string, max: string): string {
  return `Photos ${formatCaptureDay(textToSeconds(min))} – ${formatCaptureDay(textToSeconds(max))}`;
}

/** A value moved into the limits; the texts are fixed-width, so they compare as strings. */
export function clampText(text: string, min: string | null, max: string | null): string {
  if (min !== null && text < min) return min;
  if (max !== null && text > max) return max;
  return text;
}

/** An hour or minute as typed: digits only, the last two count, clamped to 0..max. */
export function typedNumber(typed: string, max: number): number {
  const digits = typed.replace(/\D/g, "").slice(-2);
  return Math.min(max, Number(digits || "0"));
}

/** A day and a time joined into a field text. */
export function joinText(day: string, hours: number, minutes: number): string {
  return `${day}T${two(hours)}:${two(minutes)}`;
}

// ---- The calendar

export interface Month {
  year: number;
  /** 0 for January. */
  month: number;
}

export interface CalendarDay {
  /** "2026-10-28" */
  day: string;
  date: number;
  inMonth: boolean;
}

function dayText(date: Date): string {
  return date.toISOString().slice(0, 10);
}

function utcDate(year: number, month: number, day: number): Date {
  // Date.UTC reads the years 0 to 99 as 1900 to 1999; setUTCFullYear does not.
  const d = new Date(0);
  d.setUTCFullYear(year, month, day);
  return d;
}

export function monthOf(text: string): Month {
  return { year: Number(text.slice(0, 4)), month: Number(text.slice(5, 7)) - 1 };
}

export function addMonths(m: Month, n: number): Month {
  const index = m.year * 12 + m.month + n;
  return { year: Math.floor(index / 12), month: ((index % 12) + 12) % 12 };
}

const monthIndex = (m: Month) => m.year * 12 + m.month;

/** Whether a month holds any allowed day. */
export function monthAllowed(m: Month, min: string | null, max: string | null): boolean {
  if (min !== null && monthIndex(m) < monthIndex(monthOf(min))) return false;
  if (max !== null && monthIndex(m) > monthIndex(monthOf(max))) return false;
  return true;
}

export function dayAllowed(day: string, min: string | null, max: string | null): boolean {
  return (min === null || day >= min.slice(0, 10)) && (max === null || day <= max.slice(0, 10));
}

/** Six weeks from the Monday on or before the month's first day. */
export function monthGrid(m: Month): CalendarDay[] {
  const first = utcDate(m.year, m.month, 1);
  const back = (first.getUTCDay() + 6) % 7;
  const days: CalendarDay[] = [];
  for (let i = 0; i < 42; i++) {
    const d = utcDate(m.year, m.month, 1 - back + i);
    days.push({ day: dayText(d), date: d.getUTCDate(), inMonth: d.getUTCMonth() === m.month });
  }
  return days;
}

export function monthTitle(m: Month): string {
  return `${["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"][m.month]} ${m.year}`;
}

/** Where the picker opens for a field at `rect`: under it unless only the space above fits. */
export function placePicker(
  rect: { left: number; top: number; bottom: number },
  viewport: { width: number; height: number },
): { left: number; top?: number; bottom?: number } {
  const left = Math.max(0, Math.min(rect.left, viewport.width - 300));
  const below = viewport.height - rect.bottom;
  if (below < 368 && rect.top > 360) return { left, bottom: viewport.height - rect.top + 4 };
  return { left, top: rect.bottom + 4 };
}

/** Today's local date as a day text. */
export function todayText(now: Date): string {
  return `${String(now.getFullYear()).padStart(4, "0")}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

// ---- The people row

export type PeopleChoice = Filters["people"];

/** The people row's status line, or null. */
export function peopleStatus(people: PeopleChoice, facesUnknown: number, autoScan: boolean): string | null {
  if (people !== "all") {
    let text = "Faces are counted on this computer; only the count is kept. Videos are always included.";
    if (facesUnknown > 0) {
      text += ` ${counted(facesUnknown, "photo")} couldn’t be checked and ${facesUnknown === 1 ? "is" : "are"} kept.`;
    }
    return text;
  }
  return autoScan ? null : "Faces are looked for when you choose With or Without.";
}
