// Whether the view a control lives in is the one on screen: its tab is current and no overlay
// covers it. Dialogs ask this before they show, so a hidden tab never steals the screen.
import { createContext, useContext } from "react";

export const ViewActive = createContext(true);

export function useViewActive(): boolean {
  return useContext(ViewActive);
}
