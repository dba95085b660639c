// The settings panel's report section.
import type { SettingsProps } from "../SettingsPanel";

export function ReportSection(_: SettingsProps) {
  return null;
}
