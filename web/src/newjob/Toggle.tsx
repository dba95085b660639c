// An on/off switch with its label and the line that says what the current setting does.
export function Toggle({
  label,
  hint,
  checked,
  onChange,
  disabled = false,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <label className="newjob-toggle">
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span className="newjob-toggle-text">
        <span className="vorn-label">{label}</span>
        {hint && <span className="caption">{hint}</span>}
      </span>
    </label>
  );
}
