// Names a new gallery or collection. The dialog stays open with the service's sentence when the
// creation fails, so what was typed is not lost.
import { useState } from "react";
import { Button } from "../controls/Button";
import { Modal } from "../controls/Modal";
import { errorText } from "../errors";

export function NameDialog({
  title,
  description,
  label,
  maxLength,
  initial,
  onCreate,
  onClose,
}: {
  title: string;
  description?: string;
  label: string;
  maxLength: number;
  initial: string;
  onCreate: (name: string) => Promise<void>;
  onClose: () => void;
}) {
  const [value, setValue] = useState(() => initial.slice(0, maxLength));
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const create = () => {
    setRunning(true);
    setError(null);
    onCreate(value.trim()).then(
      () => setRunning(false),
      (e) => {
        setRunning(false);
        setError(errorText(e));
      },
    );
  };
  return (
    <Modal title={title} description={description} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (value.trim() !== "" && !running) create();
        }}
      >
        <label className="vorn-field">
          <span className="vorn-label">{label}</span>
          <input
            className="vorn-input"
            autoFocus
            onFocus={(e) => e.target.select()}
            maxLength={maxLength}
            disabled={running}
            value={value}
            onChange={(e) => setValue(e.target.value.charAt(0).toUpperCase() + e.target.value.slice(1))}
          />
        </label>
        {error && (
          <p className="vorn-field-error" role="alert">
            {error}
          </p>
        )}
        <div className="approval-actions">
          <Button onClick={onClose} disabled={running}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={value.trim() === ""} loading={running}>
            Create
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export function GalleryLimitDialog({ message, onUpgrade, onClose }: { message: string; onUpgrade: () => void; onClose: () => void }) {
  return (
    <Modal title="Gallery limit reached" description="Your existing galleries stay online and are not changed." onClose={onClose}>
      <p>{message}</p>
      <div className="approval-actions">
        <Button onClick={onClose}>Close</Button>
        <Button
          variant="primary"
          onClick={() => {
            onUpgrade();
            onClose();
          }}
        >
          Upgrade to Pro
        </Button>
      </div>
    </Modal>
  );
}
