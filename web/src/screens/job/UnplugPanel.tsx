// "Unplug safely": the card and the destination drives that can be ejected, one row per volume.
import { useEffect, useState } from "react";
import type { Backend, JobSummary } from "../../bridge";
import { cardWarning, unplugDrives, type DriveInfo } from "../../jobScreen";
import { errorText } from "../../errors";
import { Button } from "../../controls/Button";

type EjectState = { kind: "idle" } | { kind: "ejecting" } | { kind: "done" } | { kind: "failed"; text: string };

export function UnplugPanel({ snapshot: s, backend }: { snapshot: JobSummary; backend: Backend }) {
  const [infos, setInfos] = useState<Map<string, DriveInfo>>(new Map());
  const [states, setStates] = useState<Record<string, EjectState>>({});
  const paths = [s.source, ...s.destinations.map((d) => d.path)];
  const key = paths.join("\n");

  useEffect(() => {
    let live = true;
    const found = new Map<string, DriveInfo>();
    // A drive whose look-up fails is left out rather than guessed at.
    Promise.all(
      key.split("\n").map((p) =>
        backend.driveInfo(p).then(
          (info) => void found.set(p, info as DriveInfo),
          () => {},
        ),
      ),
    ).then(() => live && setInfos(found));
    return () => {
      live = false;
    };
  }, [backend, key]);

  const drives = unplugDrives(s, infos);
  if (drives.length === 0) return null;
  const stateOf = (path: string): EjectState => states[path] ?? { kind: "idle" };
  const busy = drives.some((d) => stateOf(d.path).kind === "ejecting");

  const eject = async (path: string) => {
    setStates((m) => ({ ...m, [path]: { kind: "ejecting" } }));
    try {
      await backend.ejectVolume(path);
      setStates((m) => ({ ...m, [path]: { kind: "done" } }));
    } catch (e) {
      setStates((m) => ({ ...m, [path]: { kind: "failed", text: errorText(e) } }));
    }
  };
  const pending = drives.filter((d) => stateOf(d.path).kind !== "done");
  const ejectAll = async () => {
    for (const d of pending) await eject(d.path);
  };
  const warning = cardWarning(s);

  return (
    <section className="job-card job-unplug" aria-label="Unplug safely">
      <header className="job-card-head">
        <h2>Unplug safely</h2>
        {pending.length > 1 && (
          <Button disabled={busy} onClick={ejectAll}>
            Eject all
          </Button>
        )}
      </header>
      <ul className="job-unplug-rows">
        {drives.map((d) => {
          const st = stateOf(d.path);
          return (
            <li key={d.path} className="job-unplug-row">
              <span className="job-unplug-name">{d.name}</span>
              {d.card && warning && st.kind !== "done" && <span className="vorn-tone-warning job-unplug-warning">{warning}</span>}
              {st.kind === "done" ? (
                <span className="vorn-chip vorn-tone-success">Safe to remove</span>
              ) : st.kind === "failed" ? (
                <>
                  <span className="vorn-tone-danger">{st.text}</span>
                  <Button size="small" disabled={busy} onClick={() => eject(d.path)}>
                    Try again
                  </Button>
                </>
              ) : (
                <Button size="small" disabled={busy} onClick={() => eject(d.path)}>
                  {st.kind === "ejecting" ? "Ejecting…" : "Eject"}
                </Button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
