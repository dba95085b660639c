// What a screen reads once it opens and shows when it is in: the last value read, why the latest
// read failed, and the way to read again. A read that fails (or gets no answer in time: the
// bridge gives every command a bound) ends as a failure, never as a wait without end.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "./errors";

export interface Reading<T> {
  /** The latest value read or taken; null until the first one. */
  value: T | null;
  /** Why the latest read failed; null while it is on its way and once it answered. */
  failure: string | null;
  /** Reads again; only the latest read's answer counts. Settles, never rejecting, once this read has. */
  again: () => Promise<void>;
  /** A value heard otherwise (an event, a command's answer): newer than a read still on its way, whose answer is dropped. */
  take: (next: T | ((old: T | null) => T)) => void;
}

/**
 * Reads with `read` when the component mounts and whenever `read` changes, so `read` keeps its
 * identity between renders: a method of `backend`, or a callback memoised on what it reads.
 */
export function useReading<T>(read: () => Promise<T>): Reading<T> {
  const [value, setValue] = useState<T | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const latest = useRef(0);
  const live = useRef(true);
  const current = useRef(read);
  current.current = read;

  const again = useCallback(() => {
    const mine = ++latest.current;
    setFailure(null);
    return current.current().then(
      (answer) => {
        if (live.current && mine === latest.current) setValue(answer);
      },
      (e) => {
        if (live.current && mine === latest.current) setFailure(errorText(e));
      },
    );
  }, []);

  const take = useCallback((next: T | ((old: T | null) => T)) => {
    latest.current++;
    setFailure(null);
    setValue(next as T | ((old: T | null) => T | null));
  }, []);

  useEffect(() => {
    live.current = true;
    void again();
    return () => {
      live.current = false;
    };
  }, [read, again]);

  return { value, failure, again, take };
}
