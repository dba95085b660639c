// The line that says an update is ready. While a job runs it only informs: installing restarts
// the application, and a wedding upload is not interrupted for that.
import { useState } from "react";
import type { Backend, UpdateStatus } from "../bridge";
import { Button } from "../controls/Button";
import { errorText } from "../errors";

export function UpdateBanner({
  backend,
  update,
  jobActive,
  onDetails,
}: {
  backend: Backend;
  update: UpdateStatus;
  jobActive: boolean;
  onDetails: () => void;
}) {
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const version = update.version ?? "";

  const install = async () => {
    setInstalling(true);
    setFailure(null);
    try {
      await backend.installUpdate();
    } catch (e) {
      setFailure(errorText(e));
      setInstalling(false);
    }
  };

  const sentence = jobActive
    ? `Tarnwick ${version} is ready. It installs when you restart after this job, so uploads aren’t interrupted.`
    : `Tarnwick ${version} is ready to install.`;
  return (
    <div className={`update-banner${failure ? " has-error" : ""}`} role="status">
      <span className="update-banner-text">{failure ?? sentence}</span>
      <button type="button" className="vorn-link" onClick={onDetails}>
        Details
      </button>
      {!jobActive && (
        <Button variant="primary" size="small" loading={installing} onClick={install}>
          {installing ? "Restarting…" : "Restart to update"}
        </Button>
      )}
    </div>
  );
}
