// The two ways the page reaches the application: the desktop window's message handler, or the
// loopback server's HTTP routes. Screens never see which one is in use; they talk to `backend`.

import type { FolderListing } from "./bridge";

export type Unsubscribe = () => void;

/**
 * Files dragged over the window, reduced to what a screen needs: "over" again each time the
 * pointer moves, and the pointer's place (x, y) in the page's CSS pixels from the top left of
 * the viewport, so a screen can tell which of its areas the drop falls on.
 */
export type DragDrop =
  | { type: "over"; x: number; y: number }
  | { type: "leave" }
  | { type: "drop"; paths: string[]; x: number; y: number };

export interface Door {
  /**
   * Calls a command. Once `abandoned` is aborted the caller no longer waits: the door lets the
   * request go, and whatever it settles with afterwards is not heard.
   */
  invoke<T>(command: string, args: Record<string, unknown>, abandoned?: AbortSignal): Promise<T>;
  listen(event: string, callback: (payload: unknown) => void): Promise<Unsubscribe>;
  assetUrl(path: string): string;
  /**
   * The shell's folder picker for one folder: its path, or null when the user cancels. A door
   * that draws the page's own chooser lists folders through `list`.
   */
  pickFolder(title: string, list: (path: string) => Promise<FolderListing>): Promise<string | null>;
  /** Shows a file or folder in the desktop's file manager. */
  reveal(path: string): Promise<void>;
  /** Drag and drop of files onto the window; a door that cannot see dropped paths never calls back. */
  onDragDrop(callback: (drop: DragDrop) => void): Promise<Unsubscribe>;
}

// The loopback door does not carry the file manager yet, and one given no chooser has no folder
// picker; a screen shows these sentences like any failed command.
const NO_PICKER = "This window can't open a folder picker. Type or paste the folder's path instead.";
const NO_REVEAL = "This window can't show files in their folder.";
const noDragDrop = async (): Promise<Unsubscribe> => () => {};

// The window answers these itself: its native folder chooser, the desktop's file manager, and
// drags of files from outside.
const PICK_FOLDER_CALL = "shell.pick_folder";
const REVEAL_CALL = "shell.reveal";
const DRAG_DROP_EVENT = "shell.drag-drop";

/** A folder chooser drawn by the page, given the way to list a folder ("" for the home folder). */
export type FolderChooser = (title: string, list: (path: string) => Promise<FolderListing>) => Promise<string | null>;

export interface ShellGlobals {
  door: "window" | "loopback";
  testHooks: boolean;
}

type Receiver = (message: ShellMessage) => void;
type ShellMessage =
  | { kind: "reply"; id: number; ok: true; value: unknown }
  | { kind: "reply"; id: number; ok: false; error: string }
  | { kind: "event"; name: string; payload: unknown };

declare global {
  interface Window {
    __TARNWICK_SHELL__?: ShellGlobals;
    __tarnwickReceive?: Receiver;
    webkit?: { messageHandlers: Record<string, { postMessage(message: string): void }> };
  }
}

class Listeners {
  private byEvent = new Map<string, Set<(payload: unknown) => void>>();

  add(event: string, callback: (payload: unknown) => void, onFirst?: () => void): Unsubscribe {
    let set = this.byEvent.get(event);
    if (!set) {
      set = new Set();
      this.byEvent.set(event, set);
      onFirst?.();
    }
    // A wrapper per subscription, so the same callback can be subscribed twice and undone once.
    const entry = (payload: unknown) => callback(payload);
    set.add(entry);
    return () => {
      set?.delete(entry);
    };
  }

  dispatch(event: string, payload: unknown): void {
    for (const callback of this.byEvent.get(event) ?? []) callback(payload);
  }
}

export function windowDoor(): Door {
  const handler = window.webkit?.messageHandlers?.tarnwick;
  if (!handler) throw new Error("The desktop window's command channel is missing.");
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  const listeners = new Listeners();
  let nextId = 1;

  window.__tarnwickReceive = (message) => {
    if (message.kind === "event") {
      listeners.dispatch(message.name, message.payload);
      return;
    }
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
  };

  function invoke<T>(command: string, args: Record<string, unknown>, abandoned?: AbortSignal) {
    const id = nextId++;
    return new Promise<T>((resolve, reject) => {
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      // A reply that comes after the caller gave up finds no entry and is dropped.
      abandoned?.addEventListener("abort", () => pending.delete(id) && reject(abandoned.reason));
      handler!.postMessage(JSON.stringify({ id, cmd: command, args }));
    });
  }

  return {
    invoke,
    async listen(event, callback) {
      return listeners.add(event, callback);
    },
    assetUrl(path) {
      return `asset://localhost/${encodeURIComponent(path)}`;
    },
    pickFolder: (title) => invoke<string | null>(PICK_FOLDER_CALL, { title }),
    reveal: async (path) => {
      await invoke<null>(REVEAL_CALL, { path });
    },
    async onDragDrop(callback) {
      return listeners.add(DRAG_DROP_EVENT, (payload) => callback(payload as DragDrop));
    },
  };
}

const TOKEN_KEY = "tarnwick.token";

// The token arrives in the address's fragment (never sent to the server, so it stays out of
// logs); it is kept for the tab's life so a reload still works, and removed from the address bar.
function loopbackToken(): string {
  const match = /(?:^#|&)token=([0-9a-f]+)/.exec(window.location.hash);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    history.replaceState(null, "", window.location.pathname + window.location.search);
    return match[1];
  }
  const saved = sessionStorage.getItem(TOKEN_KEY);
  if (saved) return saved;
  throw new Error(`Open the address that ${STARTED_BY} printed; it carries the access token.`);
}

// What the user ran to start the application here: both print the page's address.
const STARTED_BY = "tarnwick --serve (or tools/start)";

/** What the page says, in place of everything else, when the door refuses its token. */
export const EXPIRED_ADDRESS = `This page's address is out of date or mistyped: Tarnwick gives a new one each time it starts. Open the address that ${STARTED_BY} printed last.`;

/** What the page says, in place of everything else, while nothing answers at the address. */
export const APP_STOPPED = "Tarnwick has stopped. Start it again; this page reconnects by itself when it can.";

/**
 * What it says while the application takes the page's requests but answers none in time: it is
 * still there (frozen, or stopped by a debugger), and the page comes back once it answers.
 */
export const APP_NOT_ANSWERING = "Tarnwick is not answering. This page comes back by itself as soon as it answers again.";

/**
 * `onRefused` runs once when the application refuses the page's token (a 401: the address is
 * from an earlier run, or was mistyped); every refused call then rejects with EXPIRED_ADDRESS.
 */
// How long the page waits before it asks again for an event stream the application refused.
const STREAM_RETRY_MS = 1000;
// How often the page asks, while the application does not answer, whether it answers again.
const PROBE_MS = 1000;
// How long the door's own questions (is the application there, which asset token) wait: an
// application that takes longer to say it is there does not answer, whatever its socket does.
const PROBE_WAIT_MS = 10_000;
// How long the page goes without hearing from the application before it asks whether it is still
// there. A frozen application keeps its socket and its event stream open, so only a question
// that goes unanswered tells: without one the page would say "Connected" for as long as it stays
// frozen.
const HEARTBEAT_MS = 3000;

/** Why the application does not answer: nothing at the address, or something that takes the page's requests and answers none. */
export type Lost = "stopped" | "silent";

/**
 * While the application does not answer (its event stream dropped, a request went unanswered,
 * or the page heard nothing for a while, and a probe then gets no answer), `onLost` runs, and
 * again when the reason changes; `onBack` runs once the same run answers again. A run started
 * since refuses the token: that is `onRefused`.
 */
export interface Reachability {
  onLost: (why: Lost) => void;
  onBack: () => void;
}

export function loopbackDoor(
  onRefused: () => void = () => {},
  chooseFolder?: FolderChooser,
  reach: Reachability = { onLost: () => {}, onBack: () => {} },
): Door {
  const token = loopbackToken();
  let lost: Lost | null = null;
  let probing = false;
  // When the application last answered anything (a command, the door, an event).
  let heard = Date.now();
  const hear = () => {
    heard = Date.now();
  };
  // Whether the application answers this page's token: yes, no (refused: another run), or not
  // at all: nothing at the address, or no answer in time. A page that says "Connected" while
  // nothing answers would be the worst kind of wrong.
  async function probe(): Promise<"yes" | "refused" | Lost> {
    try {
      const response = await fetch("/door/asset-token", {
        headers: { "X-Tarnwick-Token": token },
        cache: "no-store",
        signal: AbortSignal.timeout(PROBE_WAIT_MS),
      });
      if (response.status === 401) return "refused";
      return response.ok ? "yes" : "stopped";
    } catch (e) {
      return e instanceof DOMException && e.name === "TimeoutError" ? "silent" : "stopped";
    }
  }
  function lookAgain(): void {
    if (probing || refused) return;
    probing = true;
    void (async () => {
      for (;;) {
        const answer = await probe();
        if (answer === "refused") {
          probing = false;
          if (!refused) {
            refused = true;
            onRefused();
          }
          return;
        }
        if (answer === "yes") {
          probing = false;
          hear();
          if (lost) {
            lost = null;
            reach.onBack();
          }
          return;
        }
        if (lost !== answer) {
          lost = answer;
          reach.onLost(answer);
        }
        await new Promise((resolve) => window.setTimeout(resolve, PROBE_MS));
      }
    })();
  }
  window.setInterval(() => {
    if (lost === null && Date.now() - heard >= HEARTBEAT_MS) lookAgain();
  }, HEARTBEAT_MS);
  // The event stream and the assets take a token of their own, which opens nothing else: an
  // image address copied from the page must not carry the token every command takes. It is asked
  // for once, with the command token, before the first command and the first stream; an ask that
  // brought none back (no answer in time, say) is made again by the next command or stream, so a
  // moment's stall at the start does not leave every later command waiting on it.
  let assetToken = "";
  let asking: Promise<void> | null = null;
  function assetTokenAsked(): Promise<void> {
    if (assetToken !== "") return Promise.resolve();
    asking ??= fetch("/door/asset-token", { headers: { "X-Tarnwick-Token": token }, signal: AbortSignal.timeout(PROBE_WAIT_MS) })
      .then(async (response) => {
        if (!response.ok) return;
        const body = (await response.json().catch(() => null)) as { assetToken?: unknown } | null;
        if (typeof body?.assetToken === "string") assetToken = body.assetToken;
      })
      .catch(() => {})
      .finally(() => {
        asking = null;
      });
    return asking;
  }
  const testHooks = window.__TARNWICK_SHELL__?.testHooks === true;
  let refused = false;
  const listeners = new Listeners();
  // The event names the page listens for, so a new stream can be told them all again.
  const events = new Set<string>();
  let source: EventSource | null = null;
  let open = false;
  let waiting: (() => void)[] = [];

  function attach(es: EventSource, event: string) {
    es.addEventListener(event, (e) => {
      hear();
      listeners.dispatch(event, JSON.parse((e as MessageEvent).data));
    });
  }

  function stream(): EventSource {
    if (!source) {
      const es = new EventSource(`/events?token=${encodeURIComponent(assetToken)}`);
      for (const event of events) attach(es, event);
      es.addEventListener("open", () => {
        hear();
        open = true;
        for (const resolve of waiting.splice(0)) resolve();
      });
      es.addEventListener("error", () => {
        open = false;
        // A dropped stream may be the application gone: the page finds out at once.
        lookAgain();
        // The browser tries again by itself after a dropped connection, but a stream refused with
        // an error status (too many open while closed windows' streams are still being noticed,
        // or the application starting again) is closed for good: without a new one the page would
        // never hear another event.
        if (es.readyState === EventSource.CLOSED && source === es && !refused) {
          source = null;
          // The stream does not say why it was refused. A token the application no longer knows
          // (it was started again, on the same port) is told by a command's answer; the page then
          // says its address is out of date instead of waiting for events that never come.
          void door.invoke("app_info", {}).catch(() => {});
          window.setTimeout(() => {
            if (!refused) void assetTokenAsked().then(() => !refused && stream());
          }, STREAM_RETRY_MS);
        }
      });
      source = es;
    }
    return source;
  }

  // Resolves once the stream is open, so an event emitted after it is not missed.
  function opened(): Promise<void> {
    return open ? Promise.resolve() : new Promise((resolve) => waiting.push(resolve));
  }

  // Under the test switch a test may have queued the picker's next answers; one that waits is
  // the answer, and no chooser opens.
  async function queuedPick(): Promise<{ queued: boolean; path: string | null }> {
    if (!testHooks) return { queued: false, path: null };
    const response = await fetch("/test/pick-folder/next", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tarnwick-Token": token },
      body: "{}",
    });
    if (!response.ok) return { queued: false, path: null };
    return (await response.json()) as { queued: boolean; path: string | null };
  }

  const door: Door = {
    async invoke<T>(command: string, args: Record<string, unknown>, abandoned?: AbortSignal) {
      await assetTokenAsked();
      let response: Response;
      try {
        response = await fetch(`/ipc/${command}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Tarnwick-Token": token },
          body: JSON.stringify(args),
          signal: abandoned,
        });
      } catch (e) {
        // Given up waiting, or nothing answered: either may be the application gone, and the page
        // finds out. One that is still there and only slow to answer this request leaves the
        // page as it is, and the caller says its request failed.
        lookAgain();
        if (abandoned?.aborted) throw e;
        // The browser's own words ("Failed to fetch") say nothing a person can act on.
        throw APP_STOPPED;
      }
      hear();
      // The door's own refusal, not a command's: no screen can do anything with it, and its
      // sentence would read like a wrong password on the sign-in form.
      if (response.status === 401) {
        if (!refused) {
          refused = true;
          onRefused();
        }
        throw EXPIRED_ADDRESS;
      }
      const body = await response.json().catch(() => null);
      if (response.ok) return body as T;
      throw typeof body?.error === "string" ? body.error : `Tarnwick refused the request (HTTP ${response.status}).`;
    },
    async listen(event, callback) {
      await assetTokenAsked();
      const es = stream();
      const unsubscribe = listeners.add(event, callback, () => {
        events.add(event);
        attach(es, event);
      });
      await opened();
      return unsubscribe;
    },
    assetUrl(path) {
      return `/asset/${encodeURIComponent(path)}?token=${encodeURIComponent(assetToken)}`;
    },
    // A browser cannot name a folder on this computer: the page draws its own chooser over
    // list_folders.
    async pickFolder(title, list) {
      const queued = await queuedPick();
      if (queued.queued) return queued.path;
      if (!chooseFolder) throw NO_PICKER;
      return chooseFolder(title, list);
    },
    reveal: () => Promise.reject(NO_REVEAL),
    // A browser never learns the paths of dropped files, so drops cannot reach the screens here.
    onDragDrop: noDragDrop,
  };
  return door;
}
