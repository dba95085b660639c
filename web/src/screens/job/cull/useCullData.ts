// The cull state of one job, fetched while the view is seen: one fetch at a time, ordinary
// fetches held back within 4 s of the last start and 1.2 s of scrolling, and a forced fetch
// just after that window so the last change always shows.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import type { Backend } from "../../../bridge";
import { errorText } from "../../../errors";
import { mergeCull, type CullData } from "./model";

export const FETCH_GAP_MS = 4000;
export const SCROLL_QUIET_MS = 1200;
export const FORCED_AFTER_MS = 50;

/** Whether the view is on screen: the document is visible and no hidden part of the page holds it. */
export function isShowing(el: HTMLElement | null): boolean {
  if (document.visibilityState === "hidden" || !el) return false;
  return el.offsetParent !== null || el.getClientRects().length > 0;
}

export interface CullLoad {
  data: CullData | null;
  setData: (next: CullData | null) => void;
  /** The latest data set, before React has drawn it: what a key pressed right now acts on. */
  current: () => CullData | null;
  error: string | null;
  /** Puts an answer in place, keeping unchanged photos and stacks. */
  accept: (raw: unknown) => void;
  /** A decision or turn was sent: a fetch begun before it answers with older state. */
  /** Marks a decision or turn sent; call the returned function when its answer arrives. */
  changed: () => () => void;
  refetch: () => void;
}

export function useCullData(backend: Backend, jobId: string, changes: unknown[], root: RefObject<HTMLElement | null>): CullLoad {
  const [data, setShown] = useState<CullData | null>(null);
  // Kept apart from the drawn state so a press that comes between an answer and the next draw
  // acts on that answer, not on what was drawn before it.
  const latest = useRef<CullData | null>(null);
  const setData = useCallback((next: CullData | null) => {
    latest.current = next;
    setShown(next);
  }, []);
  const current = useCallback(() => latest.current, []);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const lastStart = useRef(-Infinity);
  const lastScroll = useRef(-Infinity);
  const forcedTimer = useRef<number | undefined>(undefined);
  // A forced fetch asked for while one runs follows it, so its change is not lost.
  const forcedAfter = useRef(false);

  const epoch = useRef(0);
  // Decisions and turns sent and not yet answered. A fetch begun while one is in flight may read
  // the application before it stores that change and, answering after the change's own answer,
  // would put the old state back; so fetches wait until every change has answered.
  const inFlight = useRef(0);
  const fetchWhenSettled = useRef(false);
  const again = useRef<(forced: boolean) => void>(() => {});
  const accept = useCallback((raw: unknown) => {
    setData(mergeCull(latest.current, raw as CullData));
  }, [setData]);

  const fetchNow = useCallback(
    (forced: boolean) => {
      if (!isShowing(root.current)) return;
      if (inFlight.current > 0) {
        fetchWhenSettled.current = true;
        return;
      }
      if (running.current) {
        if (forced) forcedAfter.current = true;
        return;
      }
      const now = performance.now();
      if (!forced && (now - lastStart.current < FETCH_GAP_MS || now - lastScroll.current < SCROLL_QUIET_MS)) return;
      running.current = true;
      lastStart.current = now;
      const begun = epoch.current;
      backend
        .cullView(jobId)
        .then(
          (raw) => {
            // An answer begun before a decision or turn would put the old state back over the
            // newer one that decision's own answer brought; a fresh fetch follows instead.
            if (begun !== epoch.current) {
              forcedAfter.current = true;
              return;
            }
            accept(raw);
            setError(null);
          },
          (e) => {
            setError(errorText(e));
            // A finished job brings no further changes that would fetch again: try once more
            // after the window, so a passing failure does not stay on screen for good.
            window.clearTimeout(forcedTimer.current);
            forcedTimer.current = window.setTimeout(() => again.current(true), FETCH_GAP_MS);
          },
        )
        .finally(() => {
          running.current = false;
          if (forcedAfter.current) {
            forcedAfter.current = false;
            again.current(true);
          }
        });
    },
    [backend, jobId, accept, root],
  );

  again.current = fetchNow;

  // Each change of the snapshot or the cull tick: an ordinary fetch now, and a forced one just
  // after the window it may have fallen in.
  useEffect(() => {
    fetchNow(false);
    window.clearTimeout(forcedTimer.current);
    const wait = Math.max(0, lastStart.current + FETCH_GAP_MS - performance.now()) + FORCED_AFTER_MS;
    forcedTimer.current = window.setTimeout(() => fetchNow(true), wait);
  }, [fetchNow, ...changes]);

  useEffect(() => () => window.clearTimeout(forcedTimer.current), []);

  useEffect(() => {
    const scrolled = () => {
      lastScroll.current = performance.now();
    };
    const seen = () => fetchNow(true);
    const visible = () => document.visibilityState === "visible" && fetchNow(true);
    window.addEventListener("scroll", scrolled, { capture: true, passive: true });
    window.addEventListener("focus", seen);
    document.addEventListener("visibilitychange", visible);
    let watcher: IntersectionObserver | undefined;
    if (root.current) {
      watcher = new IntersectionObserver(([entry]) => entry.isIntersecting && fetchNow(true));
      watcher.observe(root.current);
    }
    return () => {
      window.removeEventListener("scroll", scrolled, { capture: true });
      window.removeEventListener("focus", seen);
      document.removeEventListener("visibilitychange", visible);
      watcher?.disconnect();
    };
  }, [fetchNow, root]);

  // Marks a change sent to the application; the answer calls what it returns, once.
  const changed = useCallback(() => {
    epoch.current++;
    inFlight.current++;
    let open = true;
    return () => {
      if (!open) return;
      open = false;
      epoch.current++;
      inFlight.current--;
      if (inFlight.current === 0 && fetchWhenSettled.current) {
        fetchWhenSettled.current = false;
        again.current(true);
      }
    };
  }, []);

  return { data, setData, current, error, accept, changed, refetch: () => fetchNow(true) };
}
