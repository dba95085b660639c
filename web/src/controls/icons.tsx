// Tarnwick's own stroke icons, drawn on a 24-unit grid to sit beside the outline icon library:
// the shapes a photographer meets on cards, drives and jobs. Everything else comes from lucide.
import type { SVGProps } from "react";

const SHAPES = {
  card: ["M7 3h8l4 4v13a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z", "M9.5 3v3.5", "M12.5 3v3.5", "M15.5 4v2.5", "M9 15h7"],
  drive: ["M3 13l2.6-7.1A1.5 1.5 0 0 1 7 5h10a1.5 1.5 0 0 1 1.4.9L21 13", "M3 13h18v5a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z", "M7 16h.01", "M10.5 16h.01"],
  folder: ["M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"],
  plus: ["M12 5v14", "M5 12h14"],
  close: ["M6 6l12 12", "M18 6L6 18"],
  rotate: ["M20 11a8 8 0 1 0-2.3 5.7", "M20 4.5V11h-6.5"],
  level: ["M3 12h5", "M16 12h5", "M8 12a4 4 0 0 0 8 0 4 4 0 0 0-8 0", "M12 4v2", "M12 18v2"],
  arrows: ["M8 20V5", "M4.5 8.5L8 5l3.5 3.5", "M16 4v15", "M12.5 15.5L16 19l3.5-3.5"],
  gauge: ["M4.2 17a9 9 0 1 1 15.6 0", "M12 14l4-5", "M12 14h.01"],
  trash: ["M4 7h16", "M9.5 7V4.5h5V7", "M6.5 7l.9 12a1.5 1.5 0 0 0 1.5 1.4h6.2a1.5 1.5 0 0 0 1.5-1.4l.9-12", "M10 11v5.5", "M14 11v5.5"],
  chevron: ["M6 9l6 6 6-6"],
  check: ["M5 12.5l4.5 4.5L19 7.5"],
  similar: ["M8 8V5a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-3", "M4 9a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1z"],
  shield: ["M12 3l7.5 3v5.5c0 4.6-3.2 8.2-7.5 9.5-4.3-1.3-7.5-4.9-7.5-9.5V6z", "M8.8 12l2.3 2.3 4.3-4.6"],
  play: ["M7 4.8v14.4a.8.8 0 0 0 1.2.7l11.3-7.2a.8.8 0 0 0 0-1.4L8.2 4.1a.8.8 0 0 0-1.2.7z"],
  pause: ["M8 5v14", "M16 5v14"],
  stop: ["M6 7a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1z"],
  warning: ["M10.3 4.2L2.8 17.5A2 2 0 0 0 4.5 20.5h15a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0z", "M12 9.5v4", "M12 17h.01"],
  external: ["M14 4h6v6", "M20 4l-9 9", "M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10"],
  image: ["M4 6a2 2 0 0 1 2-2h12a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z", "M4 16l4.5-4.5 3.5 3.5 2.5-2.5L20 18", "M15.5 8.5h.01"],
  retry: ["M4 12a8 8 0 0 1 13.7-5.6L20 8.5", "M20 4v4.5h-4.5", "M20 12a8 8 0 0 1-13.7 5.6L4 15.5", "M4 20v-4.5h4.5"],
  eye: ["M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z", "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z"],
  link: ["M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1", "M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1"],
  lock: ["M5 11.5a1.5 1.5 0 0 1 1.5-1.5h11a1.5 1.5 0 0 1 1.5 1.5v7a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 5 18.5z", "M8 10V7.5a4 4 0 0 1 8 0V10"],
  logout: ["M10 4H5.5A1.5 1.5 0 0 0 4 5.5v13A1.5 1.5 0 0 0 5.5 20H10", "M14.5 8l4 4-4 4", "M18.5 12H9"],
} as const;

export type OwnIconName = keyof typeof SHAPES;

export interface OwnIconProps extends Omit<SVGProps<SVGSVGElement>, "name"> {
  name: OwnIconName;
  size?: number;
}

export function OwnIcon({ name, size = 16, strokeWidth = 1.75, ...rest }: OwnIconProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      {...rest}
    >
      {SHAPES[name].map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}

/** The four-colour "G" of the Google sign-in button, drawn as four arcs and the bar. */
export function GoogleMark({ size = 18 }: { size?: number }) {
  // Arcs of a circle of radius 7 around (12, 12), stroked 3.6 wide.
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <g fill="none" strokeWidth="3.6">
        <path d="M17.6 7.4A7.6 7.6 0 0 0 6.6 6.4" stroke="#EA4335" />
        <path d="M6.6 6.4A7.6 7.6 0 0 0 6.6 17.6" stroke="#FBBC05" />
        <path d="M6.6 17.6A7.6 7.6 0 0 0 18.9 15.4" stroke="#34A853" />
        <path d="M18.9 15.4A7.6 7.6 0 0 0 19.6 12H12.2" stroke="#4285F4" />
      </g>
    </svg>
  );
}
