import type { Tone } from "../format";

/** A small round status light in one of the shared tones. */
export function Dot({ tone, pulse = false }: { tone: Tone; pulse?: boolean }) {
  return <span className={`vorn-dot vorn-tone-${tone}${pulse ? " vorn-dot--pulse" : ""}`} aria-hidden="true" />;
}
