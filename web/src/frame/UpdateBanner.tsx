// The line that says an update is ready. While a job runs it only informs: installing restarts
// the application, and a wedding upload is not interrupted for that.
import { useState } from "react";
import type { Backend, UpdateStatus } from "../bridge";
import { Button } from "../controls/Button";
import { errorText } from "../errors";

/**
 * Installing a downloaded update, as the banner and the settings panel both offer it. A successful
 * install ends the application, so only a rejection comes back: it is handed to `onFailure` and
 * the button can be pressed again.
 */
export function useInstallUpdate(backend: Backend, onFailure: (text: string | null) => void) {
  const [installing, setInstalling] = useState(false);
  const install = async () => {
    setInstalling(true);
    onFailure(null);
    try {
      await backend.installUpdate();
    } catch (e) {
      onFailure(errorText(e));
      setInstalling(false);
    }
  };
  return { installing, install };
}

/**
 * The banner's refusal is kept by its owner: a package refused for good turns the status to
 * "failed", which would take the banner and its sentence away the moment it was said.
 */
export function UpdateBanner({
  backend,
  update,
  jobActive,
  failure,
  onFailure,
  onDetails,
}: {
  backend: Backend;
  update: UpdateStatus;
  jobActive: boolean;
  failure: string | null;
  onFailure: (text: string | null) => void;
  onDetails: () => void;
}) {
  const { installing, install } = useInstallUpdate(backend, onFailure);
  const version = update.version ?? "";

  const sentence = jobActive
    ? `Tarnwick ${version} is ready. It installs when you restart after this job, so uploads aren’t interrupted.`
    : `Tarnwick ${version} is ready to install.`;
  return (
    <div className={`update-banner${failure ? " has-error" : ""}`} role="status">
      <span className="update-banner-text">{failure ?? sentence}</span>
      <button type="button" className="vorn-link" onClick={onDetails}>
        Details
      </button>
      {!jobActive && update.state === "ready" && (
        <Button variant="primary" size="small" loading={installing} onClick={install}>
          {installing ? "Restarting…" : "Restart to update"}
        </Button>
      )}
    </div>
  );
}
