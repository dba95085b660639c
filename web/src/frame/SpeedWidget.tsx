// The header's connection reading: the live upload rate while a job publishes, otherwise a
// button that measures the internet connection on demand (about fifteen seconds).
import { useState } from "react";
import { ArrowDown, ArrowUp } from "lucide-react";
import type { Backend, SpeedTestResult } from "../bridge";
import { Dot } from "../controls/Dot";
import { errorText } from "../errors";
import { formatClock, formatMbps, speedTone } from "../format";

type Test =
  | { state: "none" }
  | { state: "testing" }
  | { state: "done"; result: SpeedTestResult; at: Date }
  | { state: "failed"; message: string };

export function SpeedWidget({ backend, liveRate }: { backend: Backend; liveRate: number | null }) {
  const [test, setTest] = useState<Test>({ state: "none" });

  if (liveRate !== null && liveRate > 0) {
    const mbps = (liveRate * 8) / 1_000_000;
    const tone = speedTone(mbps);
    return (
      <div className="speed speed--live" title={`Live upload speed to Plumeris from this job · ${tone.label}`}>
        <Dot tone={tone.tone} />
        <ArrowUp size={13} aria-hidden="true" />
        <span className="speed-figure">{formatMbps(mbps)}</span>
        <span> Mbps to Plumeris</span>
      </div>
    );
  }

  const run = async () => {
    setTest({ state: "testing" });
    try {
      const result = await backend.speedTest();
      setTest({ state: "done", result, at: new Date() });
    } catch (e) {
      setTest({ state: "failed", message: errorText(e) });
    }
  };

  let content;
  let title;
  switch (test.state) {
    case "none":
      content = <span>Test internet speed</span>;
      title = "Measure download, upload and ping (about 15 seconds)";
      break;
    case "testing":
      content = <span>Testing internet…</span>;
      title = "Measuring download, upload and ping";
      break;
    case "done": {
      const tone = speedTone(test.result.uploadMbps);
      content = (
        <>
          <Dot tone={tone.tone} />
          <ArrowDown size={13} aria-hidden="true" />
          <span className="speed-figure">{formatMbps(test.result.downloadMbps)}</span>
          <ArrowUp size={13} aria-hidden="true" />
          <span className="speed-figure">{formatMbps(test.result.uploadMbps)}</span>
          <span> Mbps</span>
        </>
      );
      title = `${tone.label} · ping ${Math.round(test.result.pingMs)} ms · tested ${formatClock(test.at)}\nClick to test again`;
      break;
    }
    case "failed":
      content = (
        <>
          <Dot tone="danger" />
          <span>No internet · retry</span>
        </>
      );
      title = `${test.message}\nClick to test again`;
      break;
  }
  return (
    <button type="button" className="speed speed--button" title={title} disabled={test.state === "testing"} aria-busy={test.state === "testing" || undefined} onClick={run}>
      {content}
    </button>
  );
}
