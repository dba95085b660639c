// `backend`: the one object through which screens call commands and hear events. One method per
// command (lower camel case of its name, arguments in the order of its keys) and one
// subscription per event. A failed command rejects with its sentence, shown unchanged.
import type { Door, Unsubscribe } from "./doors";

export interface AppInfo {
  version: string;
  build: string;
  os: string;
  updatesConfigured: boolean;
  autoUpdate: boolean;
}

export interface PeopleSettings {
  detection: boolean;
  autoScan: boolean;
}

export interface Card {
  path: string;
  label: string;
}

export interface ScanProgress {
  stage: string;
  done: number;
  total: number;
}

export function createBackend(door: Door) {
  const call = <T>(command: string, args: Record<string, unknown> = {}) => door.invoke<T>(command, args);
  const on =
    <T>(event: string) =>
    (callback: (payload: T) => void): Promise<Unsubscribe> =>
      door.listen(event, (payload) => callback(payload as T));

  return {
    appInfo: () => call<AppInfo>("app_info"),
    setAutoUpdate: (enabled: boolean) => call<null>("set_auto_update", { enabled }),
    peopleSettings: () => call<PeopleSettings>("people_settings"),
    setPeopleSettings: (settings: PeopleSettings) => call<null>("set_people_settings", { settings }),
    cullDefault: () => call<boolean>("cull_default"),
    setCullDefault: (enabled: boolean) => call<null>("set_cull_default", { enabled }),
    isFolder: (path: string) => call<boolean>("is_folder", { path }),

    onCardsChanged: on<Card[]>("cards-changed"),
    onScanProgress: on<ScanProgress>("scan-progress"),
    onProgress: on<unknown>("job-progress"),
    onCullProgress: (callback: (jobId: string) => void) =>
      door.listen("cull-progress", (p) => callback((p as { jobId: string }).jobId)),
    onJobError: (callback: (jobId: string, message: string) => void) =>
      door.listen("job-error", (p) => {
        const { jobId, message } = p as { jobId: string; message: string };
        callback(jobId, message);
      }),
    onSearchStatus: on<unknown>("search-status"),
    onUpdateStatus: on<unknown>("update-status"),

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
