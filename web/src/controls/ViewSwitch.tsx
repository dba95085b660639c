// A row of toggle buttons, one pressed: the control for every choice among two to five values.
import type { ReactNode } from "react";

export interface ViewSwitchOption<V extends string> {
  value: V;
  label: string;
  short?: string;
  icon?: ReactNode;
  /** Show only the icon, with the label as its title. */
  iconOnly?: boolean;
  disabled?: boolean;
}

export function ViewSwitch<V extends string>({
  options,
  value,
  onChange,
  label,
  disabled = false,
  fill = false,
}: {
  options: ReadonlyArray<ViewSwitchOption<V>>;
  value: V;
  onChange: (value: V) => void;
  label: string;
  disabled?: boolean;
  /** Take the whole width, in equal parts whose labels may wrap: for long labels in a narrow column. */
  fill?: boolean;
}) {
  return (
    <div className={fill ? "vorn-switch vorn-switch--fill" : "vorn-switch"} role="group" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          className="vorn-switch-option"
          aria-pressed={o.value === value}
          aria-label={o.iconOnly ? o.label : undefined}
          title={o.iconOnly ? o.label : undefined}
          disabled={disabled || o.disabled}
          onClick={() => o.value !== value && onChange(o.value)}
        >
          {o.icon}
          {!o.iconOnly && <span>{o.short ?? o.label}</span>}
        </button>
      ))}
    </div>
  );
}
