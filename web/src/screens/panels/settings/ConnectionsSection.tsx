// The settings panel's connections section.
import type { SettingsProps } from "../SettingsPanel";

export function ConnectionsSection(_: SettingsProps) {
  return null;
}
