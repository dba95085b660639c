// The events row under the source: how the card's captures group into events, which of them the
// filters keep, and the button that opens the events dialog.
import { CalendarDays } from "lucide-react";
import type { Backend, ScanProgress } from "../bridge";
import { Button } from "../controls/Button";
import { isKept, narrowed, rowDetails, rowHint, rowTitle, runningStage, type SourceEvents } from "../events";
import { formatCaptureSpan } from "../format";
import type { Filters } from "../newJob";
import { EventThumb } from "./EventThumb";
import { StageBar } from "./StageBar";
import "./events.css";

export function EventsRow({
  backend,
  source,
  events,
  filters,
  scanProgress,
  onOpen,
}: {
  backend: Backend;
  source: string;
  events: SourceEvents | null;
  filters: Filters;
  scanProgress: ScanProgress | null;
  onOpen: () => void;
}) {
  const title = rowTitle(events);
  const dates = events === null ? runningStage(scanProgress, "dates") : null;
  const list = events && events.events.length >= 1 && events.events.length <= 3 ? events.events : [];
  return (
    <section className="events-row" aria-label={title}>
      <div className="events-row-head">
        <CalendarDays className={narrowed(filters) ? "events-icon is-narrowed" : "events-icon"} size={18} aria-hidden="true" />
        <div className="events-row-text">
          <span className="vorn-label">{title}</span>
          <span className="caption events-row-hint">{rowHint(events, filters, scanProgress)}</span>
        </div>
        <Button size="small" disabled={events === null} onClick={onOpen}>
          {events && events.events.length > 1 ? "Choose" : "Refine"}
        </Button>
      </div>
      {dates && <StageBar label="Reading capture dates" done={dates.done} total={dates.total} />}
      {list.length > 0 && (
        <ul className="events-row-list">
          {list.map((e) => {
            const kept = isKept(e, filters);
            return (
              <li key={e.id} className={kept ? "events-row-event" : "events-row-event is-skipped"}>
                <EventThumb backend={backend} source={source} relPath={e.thumbs[0]} />
                <div className="events-row-text">
                  <span className="vorn-label">{formatCaptureSpan(e.start, e.end)}</span>
                  <span className="caption">{rowDetails(e)}</span>
                </div>
                {!kept && <span className="newjob-tag">Skipped</span>}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
