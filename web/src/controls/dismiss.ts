// Popovers, menus and open lists close when the pointer goes down outside them or Escape is
// pressed; every one of them uses this hook so they all behave alike.
import { useEffect, type RefObject } from "react";

export function useDismiss(
  open: boolean,
  inside: ReadonlyArray<RefObject<HTMLElement | null>>,
  onDismiss: (reason: "outside" | "escape") => void,
): void {
  useEffect(() => {
    if (!open) return;
    const down = (e: PointerEvent | MouseEvent) => {
      const target = e.target as Node | null;
      if (target && inside.some((r) => r.current?.contains(target))) return;
      onDismiss("outside");
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onDismiss("escape");
    };
    document.addEventListener("mousedown", down, true);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", down, true);
      document.removeEventListener("keydown", key);
    };
  });
}
