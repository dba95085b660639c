// A capture-clock moment to the minute, picked from a month of days and typed hours and minutes.
// The value is a text such as "2026-10-28T14:05" (empty for none), read on the camera's clock.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import { ChevronLeft, ChevronRight, X } from "lucide-react";
import { useDismiss } from "../controls/dismiss";
import {
  addMonths,
  clampText,
  dayAllowed,
  fieldText,
  joinText,
  limitsText,
  monthAllowed,
  monthGrid,
  monthOf,
  monthTitle,
  placePicker,
  todayText,
  typedNumber,
  type Month,
} from "../events";
import "./events.css";

const WEEKDAYS = ["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"];
const two = (n: number) => String(n).padStart(2, "0");

export interface DateTimeFieldProps {
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  /** "00:00"-style time a picked day takes while the field has no value. */
  defaultTime?: string;
  min?: string | null;
  max?: string | null;
  /** The month to open on while the field has no value, as a field text. */
  openOn?: string | null;
}

export function DateTimeField({
  label,
  value,
  onChange,
  placeholder = "Any time",
  defaultTime = "00:00",
  min = null,
  max = null,
  openOn = null,
}: DateTimeFieldProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  return (
    <div className="datetime-field">
      <span className="vorn-label">{label}</span>
      <div className="datetime-face">
        <button
          ref={button}
          type="button"
          className={value ? "datetime-button" : "datetime-button is-empty"}
          aria-label={`${label}: ${value ? fieldText(value) : placeholder}`}
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        >
          {value ? fieldText(value) : placeholder}
        </button>
        {value && (
          <button type="button" className="vorn-button vorn-button--icon vorn-button--small" aria-label={`Clear ${label}`} onClick={() => onChange("")}>
            <X size={14} aria-hidden="true" />
          </button>
        )}
      </div>
      {open && (
        <Picker
          anchor={button}
          label={label}
          value={value}
          onChange={onChange}
          defaultTime={defaultTime}
          min={min}
          max={max}
          openOn={openOn}
          onClose={() => setOpen(false)}
        />
      )}
    </div>
  );
}

function Picker({
  anchor,
  label,
  value,
  onChange,
  defaultTime,
  min,
  max,
  openOn,
  onClose,
}: {
  anchor: RefObject<HTMLButtonElement | null>;
  label: string;
  value: string;
  onChange: (value: string) => void;
  defaultTime: string;
  min: string | null;
  max: string | null;
  openOn: string | null;
  onClose: () => void;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const today = todayText(new Date());
  const [shown, setShown] = useState<Month>(() => monthOf(value || openOn || min || `${today}T00:00`));
  // The time a picked day takes while the field is empty; with a value, the value's own time.
  const [time, setTime] = useState(() => (value || `x${defaultTime}`).slice(-5));
  const [place, setPlace] = useState<{ left: number; top?: number; bottom?: number }>({ left: 0, top: 0 });

  useLayoutEffect(() => {
    const rect = anchor.current?.getBoundingClientRect();
    if (rect) setPlace(placePicker(rect, { width: window.innerWidth, height: window.innerHeight }));
  }, [anchor]);
  useDismiss(true, [panel, anchor], onClose);
  // Escape closes the picker alone: caught before the dialog around the field hears it.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      closeRef.current();
      anchor.current?.focus();
    };
    document.addEventListener("keydown", key, true);
    return () => document.removeEventListener("keydown", key, true);
  }, [anchor]);

  const hours = Number(time.slice(0, 2));
  const minutes = Number(time.slice(3, 5));
  const set = (day: string, h: number, m: number) => onChange(clampText(joinText(day, h, m), min, max));
  const setClock = (h: number, m: number) => {
    setTime(`${two(h)}:${two(m)}`);
    if (value) set(value.slice(0, 10), h, m);
  };
  const pickDay = (day: string) => {
    set(day, hours, minutes);
    const m = monthOf(day);
    if (m.year !== shown.year || m.month !== shown.month) setShown(m);
  };
  const chosenDay = value ? value.slice(0, 10) : null;
  const previous = addMonths(shown, -1);
  const next = addMonths(shown, 1);

  return createPortal(
    <div ref={panel} className="datetime-picker" role="dialog" aria-label={`${label} date and time`} style={place}>
      <div className="datetime-month">
        <button
          type="button"
          className="vorn-button vorn-button--icon vorn-button--small"
          aria-label="Previous month"
          disabled={!monthAllowed(previous, min, max)}
          onClick={() => setShown(previous)}
        >
          <ChevronLeft size={16} aria-hidden="true" />
        </button>
        <span className="vorn-label">{monthTitle(shown)}</span>
        <button
          type="button"
          className="vorn-button vorn-button--icon vorn-button--small"
          aria-label="Next month"
          disabled={!monthAllowed(next, min, max)}
          onClick={() => setShown(next)}
        >
          <ChevronRight size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="datetime-grid" role="grid">
        {WEEKDAYS.map((d) => (
          <span key={d} className="datetime-weekday" role="columnheader">
            {d}
          </span>
        ))}
        {monthGrid(shown).map((d) => {
          const allowed = dayAllowed(d.day, min, max);
          const classes = ["datetime-day", d.inMonth ? "" : "is-outside", d.day === today ? "is-today" : ""].filter(Boolean).join(" ");
          return (
            <button
              key={d.day}
              type="button"
              className={classes}
              aria-label={d.day}
              aria-pressed={d.day === chosenDay}
              disabled={!allowed}
              title={allowed ? undefined : "No photos on this day"}
              onClick={() => pickDay(d.day)}
            >
              {d.date}
            </button>
          );
        })}
      </div>
      <div className="datetime-time">
        <span className="vorn-label">Time</span>
        <input
          className="vorn-input datetime-number"
          inputMode="numeric"
          aria-label="Hours"
          value={two(hours)}
          onChange={(e) => setClock(typedNumber(e.target.value, 23), minutes)}
        />
        :
        <input
          className="vorn-input datetime-number"
          inputMode="numeric"
          aria-label="Minutes"
          value={two(minutes)}
          onChange={(e) => setClock(hours, typedNumber(e.target.value, 59))}
        />
        <span className="caption">24-hour</span>
      </div>
      <div className="datetime-foot">
        <button type="button" className="vorn-link" onClick={() => onChange("")}>
          Clear
        </button>
        {min !== null && max !== null ? (
          <span className="caption" title="Only days with photos can be picked">
            {limitsText(min, max)}
          </span>
        ) : (
          <button type="button" className="vorn-link" onClick={() => pickDay(today)}>
            Today
          </button>
        )}
        <button type="button" className="vorn-button vorn-button--primary vorn-button--small" onClick={onClose}>
          Done
        </button>
      </div>
    </div>,
    document.body,
  );
}
