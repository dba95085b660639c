// The events dialog: which events, which stretch of capture time and which camera bodies of the
// card the job takes. It edits a copy of the choice and hands back the filter parts on "Use these".
import { useEffect, useState } from "react";
import type { Backend } from "../bridge";
import { Button } from "../controls/Button";
import { Modal } from "../controls/Modal";
import { Select } from "../controls/Select";
import {
  EVENT_GAPS,
  cameraName,
  camerasShown,
  cardLines,
  dialogFooter,
  dialogResult,
  fieldLimits,
  openingChoice,
  rangeError,
  undatedNote,
  type DialogChoice,
  type FilterParts,
  type SourceEvents,
} from "../events";
import { formatCaptureSpan, formatCount } from "../format";
import type { Filters } from "../newJob";
import { DateTimeField } from "./DateTimeField";
import { EventThumb } from "./EventThumb";
import "./events.css";

export function EventsDialog({
  backend,
  source,
  events,
  filters,
  onGap,
  onUse,
  onClose,
}: {
  backend: Backend;
  source: string;
  events: SourceEvents;
  filters: Filters;
  /** Groups the card again with another break between events. */
  onGap: (gapSecs: number) => void;
  onUse: (parts: FilterParts) => void;
  onClose: () => void;
}) {
  const [choice, setChoice] = useState<DialogChoice>(() => openingChoice(events, filters));
  // Events grouped again with another gap are new events: the ticks start over from the filter.
  useEffect(() => {
    setChoice((c) => ({ ...c, ticked: openingChoice(events, filters).ticked }));
    // The filter is read as it is when the new events arrive, not followed afterwards.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [events]);

  const n = events.events.length;
  const limits = fieldLimits(events);
  const error = rangeError(choice.from, choice.to);
  const result = dialogResult(events, choice);
  const tick = (id: number, on: boolean) => setChoice({ ...choice, ticked: toggled(choice.ticked, id, on) });
  const tickCamera = (name: string, on: boolean) => setChoice({ ...choice, cameras: toggled(choice.cameras, name, on) });
  const undated = undatedNote(events);

  return (
    <Modal
      title={n > 1 ? `${n} events on this card` : "Capture date"}
      description="Grouped by capture time. Only ticked events are copied and published."
      onClose={onClose}
      width={640}
    >
      <div className="events-dialog">
        <Select
          label="New event after a break of"
          value={String(events.gapSecs)}
          options={EVENT_GAPS.map((g) => ({ value: String(g.secs), label: g.label }))}
          onChange={(v) => {
            // The events filter is cleared with the new grouping: every event is kept again.
            setChoice({ ...choice, ticked: new Set(events.events.map((e) => e.id)) });
            onGap(Number(v));
          }}
        />
        {n > 1 && (
          <div className="events-dialog-links">
            <button type="button" className="vorn-link" onClick={() => setChoice({ ...choice, ticked: new Set(events.events.map((e) => e.id)) })}>
              Tick all
            </button>
            <button type="button" className="vorn-link" onClick={() => setChoice({ ...choice, ticked: new Set() })}>
              Untick all
            </button>
          </div>
        )}
        <ul className="events-dialog-list">
          {events.events.map((e) => {
            const { lines, undated: undatedLine } = cardLines(e);
            const span = formatCaptureSpan(e.start, e.end);
            return (
              <li key={e.id}>
                <label className={choice.ticked.has(e.id) ? "event-card is-ticked" : "event-card"}>
                  <input type="checkbox" checked={choice.ticked.has(e.id)} onChange={(x) => tick(e.id, x.target.checked)} aria-label={span} />
                  <div className="event-card-thumbs">
                    {e.thumbs.map((t) => (
                      <EventThumb key={t} backend={backend} source={source} relPath={t} />
                    ))}
                  </div>
                  <div className="events-row-text">
                    <span className="vorn-label">{span}</span>
                    {lines.map((line) => (
                      <span key={line} className="caption">
                        {line}
                      </span>
                    ))}
                    {undatedLine && (
                      <span
                        className="caption events-warning"
                        title="These files have no capture time in their metadata; the file’s modified date is used."
                      >
                        {undatedLine}
                      </span>
                    )}
                  </div>
                </label>
              </li>
            );
          })}
        </ul>
        <fieldset className="events-dialog-range">
          <legend className="vorn-label">Capture date and time (optional)</legend>
          <div className="events-dialog-fields">
            <DateTimeField
              label="From"
              placeholder="First photo"
              defaultTime="00:00"
              value={choice.from}
              onChange={(from) => setChoice({ ...choice, from })}
              min={limits?.min}
              max={limits?.max}
            />
            <DateTimeField
              label="To"
              placeholder="Last photo"
              defaultTime="23:59"
              value={choice.to}
              onChange={(to) => setChoice({ ...choice, to })}
              min={limits?.min}
              max={limits?.max}
              openOn={choice.from || null}
            />
          </div>
          {error && (
            <p className="caption events-error" role="alert">
              {error}
            </p>
          )}
        </fieldset>
        {camerasShown(events) && (
          <fieldset className="events-dialog-cameras">
            <legend className="vorn-label">Camera body</legend>
            {events.cameras.map((c) => (
              <label key={c.name} className={choice.cameras.has(c.name) ? "camera-chip is-ticked" : "camera-chip"}>
                <input type="checkbox" checked={choice.cameras.has(c.name)} onChange={(x) => tickCamera(c.name, x.target.checked)} />
                {cameraName(c.name)} <span className="caption">{formatCount(c.files)}</span>
              </label>
            ))}
          </fieldset>
        )}
        {undated && (
          <p className="caption events-warning" title={events.undatedFiles.join("\n")}>
            {undated}
          </p>
        )}
        <div className="events-dialog-foot">
          <span className="caption">{dialogFooter(events, choice.ticked)}</span>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" disabled={result === null} onClick={() => result && onUse(result)}>
            Use these
          </Button>
        </div>
      </div>
    </Modal>
  );
}

function toggled<T>(set: ReadonlySet<T>, item: T, on: boolean): Set<T> {
  const next = new Set(set);
  if (on) next.add(item);
  else next.delete(item);
  return next;
}
