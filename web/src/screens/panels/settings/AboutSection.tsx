// About and updates: the version, the plan, the software update and people settings.
import { useEffect, useState } from "react";
import type { AppInfo } from "../../../bridge";
import { errorText } from "../../../errors";
import type { SettingsProps } from "../SettingsPanel";

export function AboutSection({ backend }: SettingsProps) {
  const [about, setAbout] = useState("Reading version…");
  useEffect(() => {
    let live = true;
    backend.appInfo().then(
      (info: AppInfo) => live && setAbout(`Version ${info.version} · build ${info.build}`),
      (e) => live && setAbout(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [backend]);
  return <p className="page-lede">{about}</p>;
}
