// The tab row: "New job" first, then every open job in the order it was opened.
import type { Tabs } from "../jobs";
import { canClose, tabState } from "../jobs";
import { Dot } from "../controls/Dot";
import { OwnIcon } from "../controls/icons";

export function JobTabs({
  tabs,
  afterWork = {},
  onSelect,
  onClose,
}: {
  tabs: Tabs;
  /** What still works after each job's run, by job id (see tabState). */
  afterWork?: Readonly<Record<string, string | null>>;
  onSelect: (tab: string) => void;
  onClose: (jobId: string) => void;
}) {
  return (
    <div className="tabs" role="tablist" aria-label="Jobs">
      <button
        type="button"
        role="tab"
        className="tab tab--new"
        aria-selected={tabs.current === "new"}
        onClick={() => onSelect("new")}
      >
        <OwnIcon name="plus" size={14} />
        <span className="tab-name">New job</span>
      </button>
      {tabs.open.map((id) => {
        const snapshot = tabs.snapshots[id];
        const state = tabState(snapshot, afterWork[id] ?? null);
        return (
          <div key={id} className={`tab-slot${tabs.current === id ? " is-current" : ""}${canClose(snapshot) ? " has-close" : ""}`}>
            <button
              type="button"
              role="tab"
              className="tab"
              aria-selected={tabs.current === id}
              title={state.name}
              data-job-id={id}
              onClick={() => onSelect(id)}
            >
              {snapshot && <Dot tone={state.tone} pulse={state.pulse} />}
              <span className="tab-name">{state.name}</span>
              {state.text && <span className={`tab-state vorn-tone-${state.tone}`}>{state.text}</span>}
            </button>
            {canClose(snapshot) && (
              <button type="button" className="tab-close" title="Close job" aria-label="Close job" onClick={() => onClose(id)}>
                <OwnIcon name="close" size={12} />
              </button>
            )}
            {state.bar !== null && (
              <span className="tab-bar" aria-hidden="true">
                <span style={{ width: `${state.bar}%` }} />
              </span>
            )}
          </div>
        );
      })}
    </div>
  );
}
