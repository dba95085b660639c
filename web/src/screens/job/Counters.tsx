// The row of counters: one per destination, the RAW originals, previews made and photos in the
// gallery, each with its value, tag, bar and note.
import { CheckCircle2, HardDrive, Image, UploadCloud, Archive } from "lucide-react";
import type { Counter } from "../../jobScreen";
import { formatCount } from "../../format";
import { Dot } from "../../controls/Dot";

function icon(key: string) {
  if (key.startsWith("dest-")) return <HardDrive size={16} />;
  if (key === "originals") return <Archive size={16} />;
  if (key === "previews") return <Image size={16} />;
  return <UploadCloud size={16} />;
}

export function Counters({ counters }: { counters: readonly Counter[] }) {
  return (
    <div className="job-counters" style={{ gridTemplateColumns: `repeat(${Math.max(1, counters.length)}, minmax(0, 1fr))` }}>
      {counters.map((c) => {
        const percent = c.total > 0 ? Math.min(100, (c.value / c.total) * 100) : 0;
        return (
          <section key={c.key} className="job-counter" title={c.title} aria-label={c.label}>
            <div className={`job-counter-icon${c.tone === "success" ? " vorn-tone-success" : ""}`}>
              {c.tone === "success" ? <CheckCircle2 size={16} /> : icon(c.key)}
            </div>
            <div className="job-counter-label">{c.label}</div>
            <div className="job-counter-value">
              <strong>{formatCount(c.value)}</strong> <span>/ {formatCount(c.total)}</span>
            </div>
            <span className={`vorn-chip vorn-tone-${c.tone}`}>
              <Dot tone={c.tone} /> {c.tag}
            </span>
            <div className={`job-bar vorn-tone-${c.tone}`}>
              <span style={{ width: `${percent}%` }} />
            </div>
            {c.note && <div className="job-counter-note">{c.note}</div>}
          </section>
        );
      })}
    </div>
  );
}
