// The people filter under the source: photos with people, without, or all, counted on this
// computer by the face search.
import type { ScanProgress } from "../bridge";
import { ViewSwitch } from "../controls/ViewSwitch";
import { peopleStatus, runningStage, type PeopleChoice } from "../events";
import { StageBar } from "./StageBar";
import "./events.css";

export function PeopleRow({
  people,
  onPeople,
  scanProgress,
  facesUnknown,
  autoScan,
}: {
  people: PeopleChoice;
  onPeople: (people: PeopleChoice) => void;
  scanProgress: ScanProgress | null;
  facesUnknown: number;
  autoScan: boolean;
}) {
  const looking = runningStage(scanProgress, "people");
  const status = looking ? `Looking for faces on this computer… ${looking.done} / ${looking.total}` : peopleStatus(people, facesUnknown, autoScan);
  return (
    <section className="people-row" aria-label="People">
      <span className="vorn-label">People</span>
      <ViewSwitch
        label="People"
        value={people}
        onChange={onPeople}
        options={[
          { value: "all", label: "All" },
          { value: "with", label: "With people", short: "With" },
          { value: "without", label: "Without people", short: "Without" },
        ]}
      />
      {looking && <StageBar label="Looking for faces" done={looking.done} total={looking.total} />}
      {status && <p className="caption people-row-status">{status}</p>}
    </section>
  );
}
