// A request that failed, shown where its answer was awaited: the failure's one sentence and a
// button that asks again. Whatever waited on a command shows this in place of its "Loading…".
import { Button } from "./Button";

export function TryAgain({ text, onRetry, className }: { text: string; onRetry: () => void; className?: string }) {
  return (
    <div className={className ? `vorn-failed ${className}` : "vorn-failed"} role="alert">
      <p className="vorn-failed-text">{text}</p>
      <Button size="small" onClick={onRetry}>
        Try again
      </Button>
    </div>
  );
}
