// The settings panel's help section.
import type { SettingsProps } from "../SettingsPanel";

export function HelpSection(_: SettingsProps) {
  return null;
}
