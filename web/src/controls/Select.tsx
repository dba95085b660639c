// A select whose list opens in a portal beside its button, so it is never clipped by a scrolling
// column. Keyboard use follows the list-box pattern; a searchable list filters as one types.
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Info, Search } from "lucide-react";
import { OwnIcon } from "./icons";
import { useDismiss } from "./dismiss";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
  /** A second, quieter line or note after the label. */
  detail?: ReactNode;
}

export interface SelectProps {
  label?: string;
  value: string | null;
  options: ReadonlyArray<SelectOption>;
  onChange: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  /** Shown under a disabled select to say why. */
  disabledReason?: ReactNode;
  error?: string | null;
  searchable?: boolean;
  /** The search field's placeholder and name; "Search" unless given. */
  searchLabel?: string;
  /** Which options a search keeps; labels and values without case or accents unless given. */
  matches?: (option: SelectOption, query: string) => boolean;
  /** What an empty list says, with no options at all and with none left by the search. */
  emptyText?: { none: string; noMatch: string };
  /** Called each time the list opens, before it shows. */
  onOpen?: () => void;
  /** Wider lists for long names; never below 190 px. */
  minListWidth?: number;
  /** What the closed button says for the chosen option; its label unless given. */
  valueText?: (option: SelectOption) => string;
  /** A row after the options, such as "New gallery…". */
  action?: { label: string; icon?: ReactNode; onSelect: () => void };
  id?: string;
  name?: string;
}

/** Lower case without accents, "_" read as a space: how the search compares. */
export function searchKey(text: string): string {
  return text.normalize("NFD").replace(/[\u0300-\u036f]/g, "").replace(/_/g, " ").toLowerCase();
}

export function matchesSearch(option: SelectOption, query: string): boolean {
  if (option.value === "") return true;
  const q = searchKey(query.trim());
  if (q === "") return true;
  return searchKey(option.label).includes(q) || searchKey(option.value).includes(q);
}

interface Placement {
  left: number;
  width: number;
  top?: number;
  bottom?: number;
  maxHeight: number;
}

/** Where the list goes for a button at `rect` in a window of the given size. */
export function placeList(
  rect: { left: number; top: number; bottom: number; width: number },
  viewport: { width: number; height: number },
  minWidth: number,
  searchable: boolean,
): Placement {
  const widest = Math.max(180, viewport.width - 16);
  const width = Math.min(Math.max(rect.width, Math.max(190, minWidth)), widest);
  const left = Math.min(Math.max(8, rect.left), Math.max(8, viewport.width - 8 - width));
  const below = viewport.height - rect.bottom;
  const above = rect.top;
  const upwards = below < 140 && above > below;
  const free = (upwards ? above : below) - 12;
  const maxHeight = Math.min(searchable ? 380 : 280, Math.max(96, free));
  return upwards
    ? { left, width, bottom: viewport.height - rect.top + 4, maxHeight }
    : { left, width, top: rect.bottom + 4, maxHeight };
}

export function Select({
  label,
  value,
  options,
  onChange,
  placeholder = "Select…",
  disabled = false,
  disabledReason,
  error,
  searchable = false,
  searchLabel,
  matches = matchesSearch,
  emptyText = { none: "No options", noMatch: "No matches" },
  onOpen,
  minListWidth = 190,
  valueText = (o) => o.label,
  action,
  id,
  name,
}: SelectProps) {
  const autoId = useId();
  const buttonId = id ?? `${autoId}-button`;
  const listId = `${autoId}-list`;
  const labelId = `${autoId}-label`;
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const searchInput = useRef<HTMLInputElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const [query, setQuery] = useState("");
  const [announced, setAnnounced] = useState("");
  const [placement, setPlacement] = useState<Placement | null>(null);
  const typed = useRef({ text: "", at: 0 });

  const shown = useMemo(
    () => (searchable ? options.filter((o) => matches(o, query)) : options),
    [options, query, searchable, matches],
  );
  const chosen = options.find((o) => o.value === value);

  const place = useCallback(() => {
    const r = button.current?.getBoundingClientRect();
    if (!r) return;
    setPlacement(placeList(r, { width: window.innerWidth, height: window.innerHeight }, minListWidth, searchable));
  }, [minListWidth, searchable]);

  const openList = () => {
    if (disabled) return;
    onOpen?.();
    setQuery("");
    const at = options.findIndex((o) => o.value === value);
    setActive(at >= 0 ? at : options.findIndex((o) => !o.disabled));
    place();
    setOpen(true);
  };

  const close = (returnFocus: boolean) => {
    setOpen(false);
    setQuery("");
    if (returnFocus) button.current?.focus();
  };

  const choose = (option: SelectOption | undefined) => {
    if (!option || option.disabled) return;
    onChange(option.value);
    close(true);
  };

  useLayoutEffect(() => {
    if (!open) return;
    (searchable ? searchInput.current : list.current)?.focus();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open, place, searchable]);

  // The count is read out once typing pauses, not on every key.
  useEffect(() => {
    if (!open || !searchable || query === "") {
      setAnnounced("");
      return;
    }
    const t = setTimeout(() => setAnnounced(shown.length === 1 ? "1 result" : `${shown.length} results`), 300);
    return () => clearTimeout(t);
  }, [open, searchable, query, shown.length]);

  useEffect(() => {
    if (!open || active < 0) return;
    list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [open, active]);

  useDismiss(open, [button, list], () => close(false));

  const enabledIndexes = shown.map((o, i) => (o.disabled ? -1 : i)).filter((i) => i >= 0);
  const move = (step: 1 | -1) => {
    if (enabledIndexes.length === 0) return;
    const at = enabledIndexes.indexOf(active);
    const next = at < 0 ? (step === 1 ? 0 : enabledIndexes.length - 1) : (at + step + enabledIndexes.length) % enabledIndexes.length;
    setActive(enabledIndexes[next]);
  };

  const onListKey = (e: React.KeyboardEvent) => {
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        move(1);
        return;
      case "ArrowUp":
        e.preventDefault();
        move(-1);
        return;
      case "Home":
        if (searchable && e.target === searchInput.current) return;
        e.preventDefault();
        if (enabledIndexes.length) setActive(enabledIndexes[0]);
        return;
      case "End":
        if (searchable && e.target === searchInput.current) return;
        e.preventDefault();
        if (enabledIndexes.length) setActive(enabledIndexes[enabledIndexes.length - 1]);
        return;
      case "Enter":
        e.preventDefault();
        choose(shown[active]);
        return;
      case " ":
        if (searchable && e.target === searchInput.current) return;
        e.preventDefault();
        choose(shown[active]);
        return;
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        // Escape closes even with a search typed; closing clears the search.
        close(true);
        return;
      case "Tab":
        close(false);
        return;
    }
    if (!searchable && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const now = Date.now();
      const text = now - typed.current.at < 600 ? typed.current.text + e.key : e.key;
      typed.current = { text, at: now };
      const q = searchKey(text);
      const hit = shown.findIndex((o) => !o.disabled && searchKey(o.label).startsWith(q));
      if (hit >= 0) setActive(hit);
    }
  };

  const onButtonKey = (e: React.KeyboardEvent) => {
    if (open) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      openList();
    }
  };

  return (
    <div className={`vorn-field vorn-select${error ? " has-error" : ""}`}>
      {label && (
        <label id={labelId} htmlFor={buttonId} className="vorn-label">
          {label}
        </label>
      )}
      <button
        ref={button}
        id={buttonId}
        name={name}
        type="button"
        className="vorn-select-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-labelledby={label ? `${labelId} ${buttonId}` : undefined}
        disabled={disabled}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={onButtonKey}
      >
        <span className={chosen ? "vorn-select-value" : "vorn-select-placeholder"}>{chosen ? valueText(chosen) : placeholder}</span>
        <OwnIcon name="chevron" size={14} className="vorn-select-chevron" />
      </button>
      {disabled && disabledReason && <p className="vorn-field-note">{disabledReason}</p>}
      {error && (
        <p className="vorn-field-error" role="alert">
          <Info size={14} aria-hidden="true" />
          {error}
        </p>
      )}
      {open &&
        placement &&
        createPortal(
          <div
            ref={list}
            className={`vorn-select-popover${searchable ? " is-searchable" : ""}`}
            style={{
              left: placement.left,
              width: placement.width,
              top: placement.top,
              bottom: placement.bottom,
              maxHeight: placement.maxHeight,
            }}
            onKeyDown={onListKey}
          >
            {searchable && (
              <div className="vorn-select-search">
                <Search size={14} aria-hidden="true" />
                <input
                  ref={searchInput}
                  type="text"
                  value={query}
                  placeholder={searchLabel ?? "Search"}
                  aria-label={searchLabel ?? "Search options"}
                  aria-controls={listId}
                  aria-activedescendant={active >= 0 ? `${listId}-${active}` : undefined}
                  onChange={(e) => {
                    setQuery(e.target.value);
                    setActive(-1);
                  }}
                />
                <span className="vorn-visually-hidden" aria-live="polite">
                  {announced}
                </span>
              </div>
            )}
            <div
              id={listId}
              role="listbox"
              tabIndex={searchable ? -1 : 0}
              className="vorn-select-list"
              aria-labelledby={label ? labelId : undefined}
              aria-activedescendant={!searchable && active >= 0 ? `${listId}-${active}` : undefined}
              style={searchable ? { maxHeight: Math.min(320, placement.maxHeight - 48) } : undefined}
            >
              {shown.length === 0 && (
                <div className="vorn-select-empty">{options.length === 0 ? emptyText.none : emptyText.noMatch}</div>
              )}
              {shown.map((o, i) => (
                <div
                  key={o.value}
                  id={`${listId}-${i}`}
                  data-index={i}
                  role="option"
                  aria-selected={o.value === value}
                  aria-disabled={o.disabled || undefined}
                  className={`vorn-select-option${i === active ? " is-active" : ""}`}
                  onMouseDown={(e) => e.preventDefault()}
                  onMouseEnter={() => !o.disabled && setActive(i)}
                  onClick={() => choose(o)}
                >
                  <span className="vorn-select-option-label">{o.label}</span>
                  {o.detail && <span className="vorn-select-option-detail">{o.detail}</span>}
                  {o.value === value && <OwnIcon name="check" size={14} className="vorn-select-check" />}
                </div>
              ))}
            </div>
            {action && (
              <button
                type="button"
                className="vorn-select-action"
                onClick={() => {
                  close(false);
                  action.onSelect();
                }}
              >
                {action.icon ?? <OwnIcon name="plus" size={14} />}
                {action.label}
              </button>
            )}
          </div>,
          document.body,
        )}
    </div>
  );
}
