// The job number, job name and card subfolder, with the line that says which folder the job
// makes on every destination.
export interface FolderPlan {
  folder: string | null;
  cardFolder: string | null;
  cardNumber: number | null;
}

function OptionalLabel({ text }: { text: string }) {
  return (
    <span className="vorn-label-row">
      <span className="vorn-label">{text}</span> <span className="caption">optional</span>
    </span>
  );
}

export function JobFields({
  copy,
  jobNumber,
  jobName,
  cardSubfolder,
  defaultName,
  plan,
  onJobNumber,
  onJobName,
  onCardSubfolder,
}: {
  copy: boolean;
  jobNumber: string;
  jobName: string;
  cardSubfolder: string;
  defaultName: string;
  plan: FolderPlan | null;
  onJobNumber: (v: string) => void;
  onJobName: (v: string) => void;
  onCardSubfolder: (v: string) => void;
}) {
  const cardFolder = cardSubfolder.trim() !== "" && plan?.cardFolder ? plan.cardFolder : null;
  const cardNote = cardFolder ? `this card goes to /${cardFolder}` : null;
  let hint;
  if (plan?.folder) {
    hint = (
      <>
        Job folder <span className="vorn-mono">{plan.folder}</span> · also the name a new gallery starts with
        {cardNote && ` · ${cardNote}`}
      </>
    );
  } else if (copy) {
    hint = cardNote ? (
      `No job folder: files go straight into each backup folder · ${cardNote}`
    ) : (
      <>
        No job folder: files go straight into each backup folder, and a file whose name is already there is saved as{" "}
        <span className="vorn-mono">name (2)</span>
      </>
    );
  } else {
    hint = "Prefills the name of a new gallery.";
  }
  return (
    <div className="newjob-fields">
      <label className="vorn-field">
        <OptionalLabel text="Job number" />
        <input className="vorn-input vorn-mono" maxLength={32} placeholder="2411" value={jobNumber} onChange={(e) => onJobNumber(e.target.value)} />
      </label>
      <label className="vorn-field">
        <OptionalLabel text="Job name" />
        <input
          className="vorn-input"
          maxLength={100}
          placeholder={copy ? "Smith Wedding" : defaultName}
          value={jobName}
          onChange={(e) => onJobName(e.target.value)}
        />
      </label>
      {copy && (
        <label className="vorn-field">
          <OptionalLabel text="Card subfolder" />
          <input
            className="vorn-input"
            maxLength={60}
            placeholder="e.g. Ceremony"
            title={cardSubfolder.trim() === "" ? "Type a name to put this card in its own folder" : cardFolder ? `This card goes to /${cardFolder}` : undefined}
            value={cardSubfolder}
            onChange={(e) => onCardSubfolder(e.target.value)}
          />
        </label>
      )}
      <p className="caption newjob-fields-hint">{hint}</p>
    </div>
  );
}
