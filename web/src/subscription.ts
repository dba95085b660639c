// Event subscriptions resolve only once the door has the stream open; a screen may be gone by
// then. Every subscription goes through here so that a late one is undone the moment it arrives.
import { useEffect, useRef } from "react";
import type { Unsubscribe } from "./doors";

/** Returns the undo for a subscription that may not have resolved yet. Safe to call twice. */
export function holdSubscription(pending: Promise<Unsubscribe>, onReady?: () => void): () => void {
  let undo: Unsubscribe | null = null;
  let released = false;
  pending.then(
    (unsubscribe) => {
      if (released) unsubscribe();
      else {
        undo = unsubscribe;
        onReady?.();
      }
    },
    () => {
      if (!released) onReady?.();
    },
  );
  return () => {
    if (released) return;
    released = true;
    undo?.();
    undo = null;
  };
}

/**
 * Subscribes for as long as the component lives; `onReady` runs once the stream is open (or
 * could not be), which is when a first read of what the events report can no longer miss one. The latest callback is always the one called,
 * so it may read the component's current state without subscribing again.
 */
export function useSubscription<A extends unknown[]>(
  subscribe: (callback: (...args: A) => void) => Promise<Unsubscribe>,
  callback: (...args: A) => void,
  onReady?: () => void,
): void {
  const latest = useRef(callback);
  latest.current = callback;
  const ready = useRef(onReady);
  ready.current = onReady;
  useEffect(
    () => holdSubscription(subscribe((...args: A) => latest.current(...args)), () => ready.current?.()),
    [subscribe],
  );
}
