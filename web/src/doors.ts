// The two ways the page reaches the application: the desktop window's message handler, or the
// loopback server's HTTP routes. Screens never see which one is in use; they talk to `backend`.

export type Unsubscribe = () => void;

/** Files dragged over the window, reduced to what a screen needs. */
export type DragDrop = { type: "over" } | { type: "leave" } | { type: "drop"; paths: string[] };

export interface Door {
  invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
  listen(event: string, callback: (payload: unknown) => void): Promise<Unsubscribe>;
  assetUrl(path: string): string;
  /** The shell's folder picker for one folder: its path, or null when the user cancels. */
  pickFolder(title: string): Promise<string | null>;
  /** Shows a file or folder in the desktop's file manager. */
  reveal(path: string): Promise<void>;
  /** Drag and drop of files onto the window; a door that cannot see dropped paths never calls back. */
  onDragDrop(callback: (drop: DragDrop) => void): Promise<Unsubscribe>;
}

// Neither door carries the folder picker or the file manager yet; a screen shows these sentences
// like any failed command.
const NO_PICKER = "This window can't open a folder picker. Type or paste the folder's path instead.";
const NO_REVEAL = "This window can't show files in their folder.";
const noDragDrop = async (): Promise<Unsubscribe> => () => {};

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

  return {
    invoke<T>(command: string, args: Record<string, unknown>) {
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        handler.postMessage(JSON.stringify({ id, cmd: command, args }));
      });
    },
    async listen(event, callback) {
      return listeners.add(event, callback);
    },
    assetUrl(path) {
      return `asset://localhost/${encodeURIComponent(path)}`;
    },
    pickFolder: () => Promise.reject(NO_PICKER),
    reveal: () => Promise.reject(NO_REVEAL),
    onDragDrop: noDragDrop,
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
  throw new Error("Open the address that tarnwick --serve printed; it carries the access token.");
}

/** What the page says, in place of everything else, when the door refuses its token. */
export const EXPIRED_ADDRESS = "This page's address has expired. Open the address that tarnwick --serve printed.";

/**
 * `onRefused` runs once when the application refuses the page's token (a 401: the address is
 * from an earlier run, or was mistyped); every refused call then rejects with EXPIRED_ADDRESS.
 */
export function loopbackDoor(onRefused: () => void = () => {}): Door {
  const token = loopbackToken();
  let refused = false;
  const listeners = new Listeners();
  let source: EventSource | null = null;
  let opened: Promise<void> | null = null;

  function stream(): EventSource {
    if (!source) {
      const es = new EventSource(`/events?token=${encodeURIComponent(token)}`);
      // Subscribing resolves once the stream is open, so an event emitted after it is not missed.
      opened = new Promise<void>((resolve) => es.addEventListener("open", () => resolve(), { once: true }));
      source = es;
    }
    return source;
  }

  return {
    async invoke<T>(command: string, args: Record<string, unknown>) {
      const response = await fetch(`/ipc/${command}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tarnwick-Token": token },
        body: JSON.stringify(args),
      });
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
      const es = stream();
      const unsubscribe = listeners.add(event, callback, () => {
        es.addEventListener(event, (e) => listeners.dispatch(event, JSON.parse((e as MessageEvent).data)));
      });
      await opened;
      return unsubscribe;
    },
    assetUrl(path) {
      return `/asset/${encodeURIComponent(path)}?token=${encodeURIComponent(token)}`;
    },
    // A browser never learns the paths of dropped files, so drops cannot reach the screens here.
    pickFolder: () => Promise.reject(NO_PICKER),
    reveal: () => Promise.reject(NO_REVEAL),
    onDragDrop: noDragDrop,
  };
}
