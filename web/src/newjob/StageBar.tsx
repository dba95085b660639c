// The bar of a scan stage that is still running: "Reading capture dates", "Looking for faces".
export function StageBar({ label, done, total }: { label: string; done: number; total: number }) {
  const percent = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  return (
    <div className="stage-bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={total} aria-valuenow={done}>
      <div className="stage-bar-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}
