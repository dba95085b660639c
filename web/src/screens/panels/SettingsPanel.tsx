// "Settings and help": the version and updates, people, cloud connections, help and the report.
// Each section is its own component; switching sections keeps nothing but the panel open.
import { useState } from "react";
import type { Account, Backend, UpdateStatus } from "../../bridge";
import { ViewSwitch } from "../../controls/ViewSwitch";
import { Panel } from "./Panel";
import { AboutSection } from "./settings/AboutSection";
import { ConnectionsSection } from "./settings/ConnectionsSection";
import { HelpSection } from "./settings/HelpSection";
import { ReportSection } from "./settings/ReportSection";

type Section = "about" | "connections" | "help" | "report";

const SECTIONS = [
  { value: "about", label: "About and updates", short: "About" },
  { value: "connections", label: "Connections" },
  { value: "help", label: "Help" },
  { value: "report", label: "Report and feedback", short: "Feedback" },
] as const;

export interface SettingsProps {
  backend: Backend;
  account: Account | null;
  update: UpdateStatus;
  jobActive: boolean;
}

export function SettingsPanel({ onClose, ...props }: SettingsProps & { onClose: () => void }) {
  const [section, setSection] = useState<Section>("about");
  return (
    <Panel
      title="Settings and help"
      lede="Version, updates, connections, help and feedback."
      footer="Tarnwick is part of Plumeris."
      onClose={onClose}
    >
      <div className="settings-switch">
        <ViewSwitch label="Settings section" options={SECTIONS} value={section} onChange={setSection} />
      </div>
      {section === "about" && <AboutSection {...props} />}
      {section === "connections" && <ConnectionsSection {...props} />}
      {section === "help" && <HelpSection {...props} />}
      {section === "report" && <ReportSection {...props} />}
    </Panel>
  );
}
