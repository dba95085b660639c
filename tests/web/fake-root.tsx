// The root view over a scripted stand-in of the bridge, for the tab, header and banner rules that
// need jobs the real application would have to run first. The test sets window.__fakeSetup
// before this script runs and drives the page through window.fake.
import "../../web/src/style.css";
import { createRoot } from "react-dom/client";
import { App } from "../../web/src/App";
import type { Backend } from "../../web/src/bridge";

type Setup = {
  account: unknown;
  running?: string[];
  snapshots?: Record<string, unknown>;
  update?: unknown;
  history?: unknown[];
  disconnectFails?: string;
  installFails?: string;
  /** Answers given one per call, in order, before any other answer; scripted like `answers`. */
  sequences?: Record<string, unknown[]>;
  // Answers by method name for the commands a screen needs, scripted as `scripted` below says.
  answers?: Record<string, unknown>;
  // The folder picker's answers, in turn; { held: key } keeps the chooser open until released.
  folders?: (string | null | { held: string })[];
};

declare global {
  interface Window {
    __fakeSetup: Setup;
    fake: {
      calls: string[];
      args: Record<string, unknown[][]>;
      emit(event: string, payload: unknown): void;
      release(key: string, answer: unknown): void;
      refuse(key: string, error: string): void;
    };
  }
}

const setup = window.__fakeSetup;
const calls: string[] = [];
const args: Record<string, unknown[][]> = {};
const listeners: Record<string, Set<(p: unknown) => void>> = {};

const answers: Record<string, (...args: any[]) => Promise<unknown>> = {
  getAccount: async () => setup.account,
  refreshGalleries: async () => setup.account,
  updateStatus: async () => setup.update ?? { state: "idle" },
  runningJobs: async () => setup.running ?? [],
  // A job without a scripted snapshot never answers: the tab must live on what it has heard.
  getSnapshot: (jobId: string) => (setup.snapshots?.[jobId] ? Promise.resolve(setup.snapshots[jobId]) : new Promise(() => {})),
  jobHistory: async () => setup.history ?? [],
  appInfo: async () => ({ version: "0.2.7", build: "1", os: "Linux · x86_64", updatesConfigured: true, autoUpdate: true, startNotice: null }),
  disconnect: async () => {
    if (setup.disconnectFails) throw setup.disconnectFails;
    return null;
  },
  installUpdate: async () => {
    if (setup.installFails) throw setup.installFails;
    return null;
  },
};

const subscriptions: Record<string, string> = {
  onProgress: "job-progress",
  onUpdateStatus: "update-status",
  onCardsChanged: "cards-changed",
  onScanProgress: "scan-progress",
  onSearchStatus: "search-status",
  onDragDrop: "drag-drop",
};

// Events whose callbacks take the payload's fields rather than the payload.
const spread: Record<string, [string, (callback: (...a: any[]) => void) => (p: any) => void]> = {
  onJobError: ["job-error", (cb) => (p) => cb(p.jobId, p.message)],
  onCullProgress: ["cull-progress", (cb) => (p) => cb(p.jobId)],
  onKeyringAsks: ["keyring-asks", (cb) => (p) => cb(p.asking === true)],
};

// A scripted answer: { reject } fails with its text, { pending: true } never answers (a request
// still in flight), { held: key } answers when the test calls window.fake.release(key, answer)
// or fails when it calls window.fake.refuse(key, error), anything else is the answer.
const held: Record<string, (answer: unknown) => void> = {};
const refusals: Record<string, (error: string) => void> = {};
function scripted(value: unknown): Promise<unknown> {
  if (value && typeof value === "object" && "reject" in value) return Promise.reject((value as { reject: string }).reject);
  const keys = value && typeof value === "object" ? Object.keys(value).join() : "";
  if (keys === "pending") return new Promise(() => {});
  if (keys === "held") {
    const key = (value as { held: string }).held;
    return new Promise((resolve, reject) => {
      held[key] = resolve;
      refusals[key] = reject;
    });
  }
  return Promise.resolve(value);
}

const made: Record<string, unknown> = {};
const backend = new Proxy({} as Backend, {
  get(_, name: string) {
    if (!(name in made)) {
      if (name in spread) {
        const [event, adapt] = spread[name];
        made[name] = async (callback: (...a: unknown[]) => void) => {
          const l = adapt(callback);
          (listeners[event] ??= new Set()).add(l);
          return () => listeners[event].delete(l);
        };
      } else if (name in subscriptions) {
        const event = subscriptions[name];
        made[name] = async (callback: (p: unknown) => void) => {
          (listeners[event] ??= new Set()).add(callback);
          return () => listeners[event].delete(callback);
        };
      } else {
        made[name] = (...given: unknown[]) => {
          calls.push(name);
          (args[name] ??= []).push(given);
          if (name === "pickFolder") {
            const next = setup.folders?.shift() ?? null;
            return typeof next === "object" && next !== null ? scripted(next) : Promise.resolve(next);
          }
          // A picture's address is made at once, as the real bridge makes it.
          if (name === "previewSrc") return `/asset${given[0]}${given[1] === undefined ? "" : `?v=${given[1]}`}`;
          const next = setup.sequences?.[name];
          if (next && next.length > 0) return scripted(next.shift());
          if (setup.answers && name in setup.answers) return scripted(setup.answers[name]);
          const answer = answers[name];
          return answer ? answer(...given) : Promise.reject(`Command ${name} not found`);
        };
      }
    }
    return made[name];
  },
});

window.fake = {
  calls,
  args,
  emit(event, payload) {
    for (const l of listeners[event] ?? []) l(payload);
  },
  release(key, answer) {
    held[key]?.(answer);
  },
  refuse(key, error) {
    refusals[key]?.(error);
  },
};

createRoot(document.getElementById("root")!).render(<App backend={backend} />);
