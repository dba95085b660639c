// The "Rename files" row: a preset, its text and start number, and a preview of one file's name;
// "Custom…" edits its own row of tags.
import { Select } from "../controls/Select";
import { previewName, templateError, type Preset, type Template } from "../newJob";
import { CustomTemplate, StartAtField } from "./CustomTemplate";

const PRESETS: { value: Preset; label: string }[] = [
  { value: "keep", label: "Keep camera names" },
  { value: "nameSequence", label: "Text + sequence" },
  { value: "dateOriginal", label: "Date + name" },
  { value: "nameNumber", label: "Text + file number" },
  { value: "custom", label: "Custom…" },
];

export function FileNameTemplate({
  template,
  jobName,
  onChange,
}: {
  template: Template;
  jobName: string;
  onChange: (t: Template) => void;
}) {
  const error = templateError(template, jobName);
  const hasName = template.preset === "nameSequence" || template.preset === "nameNumber";
  const hasSequence = template.preset === "nameSequence" || (template.preset === "custom" && template.custom.some((p) => p.kind === "sequence"));
  return (
    <div className="newjob-rename">
      <Select label="Rename files" value={template.preset} options={PRESETS} onChange={(v) => onChange({ ...template, preset: v as Preset })} />
      <p className={error ? "caption vorn-tone-danger" : "caption"}>
        {template.preset === "keep" ? "Files keep the camera’s names" : error ?? `IMG_1234.CR3 → ${previewName(template, jobName, new Date())}`}
      </p>
      {template.preset === "custom" && (
        <CustomTemplate
          parts={template.custom}
          start={template.start}
          invalid={error !== null}
          onParts={(custom) => onChange({ ...template, custom })}
          onStart={(start) => onChange({ ...template, start })}
        />
      )}
      {hasName && (
        <label className="vorn-field">
          <span className="vorn-label">Text</span>
          <input
            className="vorn-input"
            maxLength={80}
            placeholder="Job name"
            value={template.text ?? jobName}
            onChange={(e) => onChange({ ...template, text: e.target.value })}
          />
        </label>
      )}
      {hasSequence && template.preset !== "custom" && <StartAtField start={template.start} onStart={(start) => onChange({ ...template, start })} />}
      {!error && hasSequence && <p className="caption">Numbered in shooting order. RAW+JPEG pairs share one number.</p>}
    </div>
  );
}
