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

interface CardWatch {
  resized: (box: DOMRectReadOnly) => void;
  near: (near: boolean) => void;
}

// One observer of each kind for every card of the page: a grid of thousands of cards with two
// observers each costs more to set up than to draw.
const watched = new WeakMap<Element, CardWatch>();
let sizes: ResizeObserver | null = null;
let sight: IntersectionObserver | null = null;

function watchCard(el: Element, watch: CardWatch): () => void {
  sizes ??= new ResizeObserver((entries) => {
    for (const e of entries) watched.get(e.target)?.resized(e.contentRect);
  });
  sight ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) watched.get(e.target)?.near(e.isIntersecting);
    },
    { rootMargin: "300px" },
  );
  watched.set(el, watch);
  sizes.observe(el);
  sight.observe(el);
  return () => {
    watched.delete(el);
    sizes?.unobserve(el);
    sight?.unobserve(el);
  };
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
    return watchCard(el, {
      resized: (r) => setEdge(edgeFor(Math.max(r.width, r.height), window.devicePixelRatio || 1)),
      near: setNear,
    });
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
