// Pieces the cull view shares with its stack viewer: the shortcuts popover, the large image of
// one photo, and the test for keys typed into a text field.
import { useEffect, useRef, useState } from "react";
import { Keyboard } from "lucide-react";
import type { Backend } from "../../../bridge";
import { Button } from "../../../controls/Button";
import { useDismiss } from "../../../controls/dismiss";
import { largePreview, LARGE_EDGE } from "./largePreview";
import type { CullPhoto } from "./model";

export function isTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.isContentEditable || el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT";
}

export function ShortcutList({ rows }: { rows: ReadonlyArray<[string, string]> }) {
  return (
    <dl className="cull-shortcuts-list">
      {rows.map(([k, what]) => (
        <div key={k}>
          <dt>
            <kbd>{k}</kbd>
          </dt>
          <dd>{what}</dd>
        </div>
      ))}
    </dl>
  );
}

export function ShortcutsButton({ open, setOpen, rows }: { open: boolean; setOpen: (o: boolean) => void; rows: ReadonlyArray<[string, string]> }) {
  const box = useRef<HTMLSpanElement>(null);
  useDismiss(open, [box], () => setOpen(false));
  return (
    <span className="cull-shortcuts" ref={box}>
      <Button
        variant="icon"
        size="small"
        aria-label="Keyboard shortcuts (?)"
        title="Keyboard shortcuts (?)"
        aria-expanded={open}
        icon={<Keyboard size={16} />}
        onClick={() => setOpen(!open)}
      />
      {open && (
        <div className="cull-shortcuts-pop" role="dialog" aria-label="Keyboard shortcuts">
          <h3>Keyboard shortcuts</h3>
          <ShortcutList rows={rows} />
        </div>
      )}
    </span>
  );
}

/** The image of a photo large: its 2560 px preview once decoded, its thumbnail until then. */
export function LargeImage({ backend, jobId, photo }: { backend: Backend; jobId: string; photo: CullPhoto }) {
  const [shown, setShown] = useState<{ id: number; rotate: number; src: string; baked: boolean } | null>(null);
  useEffect(() => {
    let live = true;
    const thumb = photo.thumb ? backend.previewSrc(photo.thumb) : null;
    const show = (src: string, baked: boolean) => {
      // The shown image changes only once the next one is decoded.
      const img = new Image();
      img.src = src;
      img
        .decode()
        .catch(() => undefined)
        .then(() => live && setShown({ id: photo.id, rotate: photo.rotate, src, baked }));
    };
    if (thumb) show(thumb, false);
    largePreview(backend, jobId, photo.id, LARGE_EDGE, photo.rotate).then((p) => p && live && show(backend.previewSrc(p), true));
    return () => {
      live = false;
    };
  }, [backend, jobId, photo.id, photo.rotate, photo.thumb]);
  if (!shown) return <span className="cull-large-empty" aria-hidden="true" />;
  // The large preview comes turned already; the thumbnail is turned on screen.
  return <img className={`cull-large${shown.baked ? "" : ` cull-rot-${shown.rotate & 3}`}`} src={shown.src} alt={photo.name} />;
}
