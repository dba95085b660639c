// "Settings and help": the version and updates, people, cloud connections, help and the report.
import { useEffect, useState } from "react";
import type { Account, AppInfo, Backend, UpdateStatus } from "../../bridge";
import { errorText } from "../../errors";
import { Panel } from "./Panel";

export function SettingsPanel({
  backend,
  onClose,
}: {
  backend: Backend;
  account: Account | null;
  update: UpdateStatus;
  jobActive: boolean;
  onClose: () => void;
}) {
  const [about, setAbout] = useState("Loading…");
  useEffect(() => {
    let live = true;
    backend.appInfo().then(
      (info: AppInfo) => live && setAbout(`Version ${info.version} · ${info.os}`),
      (e) => live && setAbout(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [backend]);
  return (
    <Panel title="Settings and help" onClose={onClose}>
      <p className="page-lede">{about}</p>
    </Panel>
  );
}

