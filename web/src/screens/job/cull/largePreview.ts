// Large previews shared by every card and viewer of the page: one request per job, file, edge
// and rotation, a kept path once it arrives, and nothing kept after a failure so a later look
// asks again.
import { useEffect, useRef, useState, type RefObject } from "react";
import type { Backend } from "../../../bridge";

export const LARGE_EDGE = 2560;

const paths = new Map<string, string>();
const inFlight = new Map<string, Promise<string | null>>();

export function previewKey(jobId: string, fileId: number, edge: number, rotate: number): string {
  return `${jobId}:${fileId}:${edge}:${((rotate % 4) + 4) % 4}`;
}

export function largePreview(backend: Backend, jobId: string, fileId: number, edge: number, rotate: number): Promise<string | null> {
  const key = previewKey(jobId, fileId, edge, rotate);
  const known = paths.get(key);
  if (known !== undefined) return Promise.resolve(known);
  let pending = inFlight.get(key);
  if (!pending) {
    pending = backend
      .cullLargePreview(jobId, fileId, edge)
      .then(
        (path) => {
          paths.set(key, path);
          return path;
        },
        () => null,
      )
      .finally(() => inFlight.delete(key));
    inFlight.set(key, pending);
  }
  return pending;
}

/** The edge a card of this size needs, or null when its thumbnail is sharp enough. */
export function edgeFor(longSide: number, ratio: number): number | null {
  const px = longSide * ratio;
  if (px <= 560) return null;
  return px <= 1280 ? 1280 : LARGE_EDGE;
}

/** A card's large preview, asked for only while the card is within 300 px of the visible area. */
export function useCardPreview(
  backend: Backend,
  jobId: string,
  fileId: number,
  rotate: number,
  box: RefObject<HTMLElement | null>,
): string | null {
  const [path, setPath] = useState<string | null>(null);
  const [edge, setEdge] = useState<number | null>(null);
  const [near, setNear] = useState(false);
  const key = useRef("");

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = new ResizeObserver(([entry]) => {
      const r = entry.contentRect;
      setEdge(edgeFor(Math.max(r.width, r.height), window.devicePixelRatio || 1));
    });
    const seen = new IntersectionObserver(([entry]) => setNear(entry.isIntersecting), { rootMargin: "300px" });
    measure.observe(el);
    seen.observe(el);
    return () => {
      measure.disconnect();
      seen.disconnect();
    };
  }, [box]);

  useEffect(() => {
    if (edge === null || !near) return;
    const k = previewKey(jobId, fileId, edge, rotate);
    key.current = k;
    let live = true;
    largePreview(backend, jobId, fileId, edge, rotate).then((p) => live && key.current === k && setPath(p));
    return () => {
      live = false;
    };
  }, [backend, jobId, fileId, rotate, edge, near]);

  return path;
}
