// What the cloud destinations editor decides without drawing anything: which providers it may
// offer, which destinations survive a new list of connections, what a pick in the folder picker
// does to the list, and the texts that depend on the provider.
import { CLOUD_DISPLAY_NAMES, CLOUD_ROOT_IDS, type CloudFolder, type CloudProviderValue } from "./format";
import { isUnknownCommand } from "./jobScreen";

/** One row of `cloud_connections`; the editor reads only the provider and whether it is connected. */
export interface CloudConnection {
  provider: CloudProviderValue;
  name?: string;
  available?: boolean;
  connected: boolean;
  account?: string | null;
  connectedAt?: string | null;
}

/**
 * What the editor knows about connections: nothing yet, the providers connected in the last list
 * read, or that this build of the application cannot back up online at all.
 */
export type Connections =
  | { state: "reading" }
  | { state: "listed"; providers: CloudProviderValue[] }
  | { state: "unavailable" };

const PROVIDERS = Object.keys(CLOUD_ROOT_IDS) as CloudProviderValue[];

/** The connected providers of an answer of `cloud_connections`, in the answer's order. */
export function connectedProviders(answer: unknown): CloudProviderValue[] {
  if (!Array.isArray(answer)) return [];
  const out: CloudProviderValue[] = [];
  for (const row of answer as Partial<CloudConnection>[]) {
    const provider = row?.provider as CloudProviderValue;
    if (row?.connected === true && PROVIDERS.includes(provider) && !out.includes(provider)) out.push(provider);
  }
  return out;
}

/**
 * A failed read counts as no connections, so the menu points to Settings. An application whose
 * command table has no `cloud_connections` cannot connect a provider either, and pointing to
 * Settings would send the photographer looking for a switch that is not there.
 */
export function connectionsAfterFailure(error: string): Connections {
  return isUnknownCommand(error) ? { state: "unavailable" } : { state: "listed", providers: [] };
}

/**
 * The destinations left after a list of connections arrived: a non-empty list removes the folders
 * of providers not connected in it; an empty list (or a failed read) proves nothing and keeps them.
 */
export function keepConnected(clouds: CloudFolder[], answer: unknown): CloudFolder[] {
  if (!Array.isArray(answer) || answer.length === 0) return clouds;
  const connected = connectedProviders(answer);
  const kept = clouds.filter((c) => connected.includes(c.provider));
  return kept.length === clouds.length ? clouds : kept;
}

/** Two cloud destinations are the same folder when provider and folder id are equal. */
export function sameCloudFolder(a: CloudFolder, b: CloudFolder): boolean {
  return a.provider === b.provider && a.folderId === b.folderId;
}

/**
 * The destinations after "Back up here": a new pick is added unless the folder is already there;
 * a changed destination is replaced by the pick, or removed when the pick is another destination
 * already, so the same folder never receives the job twice.
 */
export function applyCloudPick(clouds: CloudFolder[], pick: CloudFolder, changing: number | null): CloudFolder[] {
  if (changing === null || changing < 0 || changing >= clouds.length) {
    return clouds.some((c) => sameCloudFolder(c, pick)) ? clouds : [...clouds, pick];
  }
  if (clouds.some((c, i) => i !== changing && sameCloudFolder(c, pick))) return clouds.filter((_, i) => i !== changing);
  return clouds.map((c, i) => (i === changing ? pick : c));
}

/** One step of the folder picker's path; the first is the provider's top folder. */
export interface Crumb {
  id: string;
  name: string;
}

/** The path the picker starts on: the provider's top folder, named after the provider. */
export function rootCrumbs(provider: CloudProviderValue): Crumb[] {
  return [{ id: CLOUD_ROOT_IDS[provider], name: CLOUD_DISPLAY_NAMES[provider] }];
}

/** The label a picked folder keeps: the names after the top folder joined by "/", empty at the top. */
export function crumbsLabel(crumbs: Crumb[]): string {
  return crumbs
    .slice(1)
    .map((c) => c.name)
    .join("/");
}

/** The folder shown by the picker, as the destination "Back up here" makes of it. */
export function pickOf(provider: CloudProviderValue, crumbs: Crumb[]): CloudFolder {
  return { provider, folderId: crumbs[crumbs.length - 1].id, label: crumbsLabel(crumbs) };
}

const CHECKS: Record<CloudProviderValue, string> = { dropbox: "content hash", box: "SHA-1", googleDrive: "MD5" };

/** "Verified by content hash after upload": how each provider's copy is checked. */
export function verifiedBy(provider: CloudProviderValue): string {
  return `Verified by ${CHECKS[provider]} after upload`;
}

/** The picker's description; Google Drive shows an app only the folders it made itself. */
export function pickerDescription(provider: CloudProviderValue): string {
  const each = "Each job gets its own folder inside the one you choose.";
  return provider === "googleDrive" ? `${each} Tarnwick sees only folders it created in your Drive.` : each;
}
