// One sample photo of an event, made small by the application; an empty tile while it is being
// made, when the event has none, or when it could not be made.
import { useEffect, useState } from "react";
import type { Backend } from "../bridge";

export function EventThumb({ backend, source, relPath }: { backend: Backend; source: string; relPath: string | undefined }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    setSrc(null);
    if (relPath === undefined) return;
    let live = true;
    backend.sourceThumb(source, relPath).then(
      (path) => live && setSrc(path ? backend.previewSrc(path) : null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [backend, source, relPath]);
  return <div className="event-thumb">{src && <img src={src} alt="" />}</div>;
}
