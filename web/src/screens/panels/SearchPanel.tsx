// Photo search: the model download, the searched folders and the hits.
import type { Backend } from "../../bridge";
import { Panel } from "./Panel";

export function SearchPanel({ onClose }: { backend: Backend; onClose: () => void }) {
  return <Panel title="Search photos on this computer" onClose={onClose} />;
}

