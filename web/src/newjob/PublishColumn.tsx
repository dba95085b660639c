// The "Publish to Plumeris" column: gallery and collection, delivery size, approval and RAW
// originals.
import { useState, type ReactNode } from "react";
import type { Account } from "../bridge";
import { Button } from "../controls/Button";
import { Select, type SelectOption } from "../controls/Select";
import { TryAgain } from "../controls/TryAgain";
import { ViewSwitch } from "../controls/ViewSwitch";
import type { Originals, OriginalsSupport } from "../newJob";

export interface Collection {
  id: string;
  name: string;
  photoCount?: number | null;
}

export interface Collections {
  unsortedCount?: number | null;
  collections: Collection[];
}

const ORIGINALS_HINTS: Record<Originals, string> = {
  off: "RAW originals stay on your drives",
  full: "Every RAW, privately, while the card copies",
  split: "Privately, after the AI cull sorts the card",
  selects: "Only the AI cull’s keepers, privately",
};

// Galleries are found by the title the photographer gave them, never by the service's ids.
const titleContains = (option: SelectOption, query: string) => option.label.toLowerCase().includes(query.toLowerCase());

const photos = (n: number | null | undefined) => (n === null || n === undefined ? undefined : `${n} photos`);

export function PublishColumn({
  account,
  galleryId,
  onGallery,
  onOpenGalleries,
  refreshing,
  refreshError,
  onRefresh,
  collections,
  collection,
  collectionsNote,
  onRetryCollections,
  onCollection,
  longEdge,
  quality,
  onLongEdge,
  onQuality,
  approve,
  onApprove,
  originals,
  onOriginals,
  support,
  cull,
  selectFirst,
  onNewGallery,
  onNewCollection,
  children,
}: {
  account: Account;
  galleryId: string;
  onGallery: (id: string) => void;
  onOpenGalleries: () => void;
  refreshing: boolean;
  refreshError: string | null;
  onRefresh: () => void;
  collections: Collections | null;
  collection: string;
  collectionsNote: string | null;
  /** Given when the note says why the collections could not be read: reads them again. */
  onRetryCollections?: () => void;
  onCollection: (id: string) => void;
  longEdge: number;
  quality: number;
  onLongEdge: (n: number) => void;
  onQuality: (n: number) => void;
  approve: boolean;
  onApprove: (on: boolean) => void;
  originals: Originals;
  onOriginals: (o: Originals) => void;
  support: OriginalsSupport;
  cull: boolean;
  selectFirst: boolean;
  onNewGallery: () => void;
  onNewCollection: () => void;
  /** The plan notes and the count of photos to publish, under the pickers. */
  children?: ReactNode;
}) {
  const [editingSize, setEditingSize] = useState(false);
  const galleries = [...account.galleries].sort((a, b) => a.title.localeCompare(b.title));
  return (
    <section className="newjob-column" aria-label="Publish to Plumeris">
      <h2 className="card-title">
        Publish to Plumeris{" "}
        <Button variant="ghost" size="small" loading={refreshing} onClick={onRefresh}>
          Refresh galleries
        </Button>
      </h2>
      <Select
        label="Gallery"
        value={galleryId === "" ? null : galleryId}
        placeholder="Choose a gallery"
        searchable={galleries.length > 8}
        searchLabel="Search galleries"
        matches={titleContains}
        emptyText={{ none: "No galleries yet", noMatch: "No gallery matches" }}
        onOpen={onOpenGalleries}
        options={galleries.map((g) => ({ value: g.id, label: g.title, detail: photos(g.photoCount) }))}
        onChange={onGallery}
        action={account.manage ? { label: "New gallery…", onSelect: onNewGallery } : undefined}
      />
      <Select
        label="Collection"
        value={collection}
        disabled={galleryId === "" || collectionsNote !== null}
        options={[
          { value: "", label: "Unsorted", detail: photos(collections?.unsortedCount) },
          ...(collections?.collections ?? []).map((c) => ({ value: c.id, label: c.name, detail: photos(c.photoCount) })),
        ]}
        onChange={onCollection}
        action={account.manage ? { label: "New collection…", onSelect: onNewCollection } : undefined}
      />
      {galleryId !== "" && collections === null && collectionsNote === null && <p className="caption">Loading collections…</p>}
      {collectionsNote &&
        (onRetryCollections ? (
          <TryAgain text={collectionsNote} onRetry={onRetryCollections} />
        ) : (
          <p className="caption">{collectionsNote}</p>
        ))}
      {refreshError && <p className="caption vorn-tone-danger">Couldn’t refresh: {refreshError}</p>}
      {!account.manage && <p className="caption">To add a gallery, create it in Plumeris — it shows up here.</p>}
      {children}

      <div className="newjob-size">
        <span className="vorn-label">Delivery size</span>{" "}
        <span className="caption">
          {longEdge}px · JPEG q{quality}
        </span>{" "}
        <button type="button" className="vorn-link" aria-expanded={editingSize} onClick={() => setEditingSize(!editingSize)}>
          {editingSize ? "Done" : "Edit"}
        </button>
        {editingSize && (
          <div className="newjob-fields">
            <label className="vorn-field">
              <span className="vorn-label">Long edge (px)</span>
              <input className="vorn-input" type="number" min={512} max={4096} step={64} value={longEdge} onChange={(e) => onLongEdge(Number(e.target.value))} />
            </label>
            <label className="vorn-field">
              <span className="vorn-label">JPEG quality</span>
              <input className="vorn-input" type="number" min={50} max={95} value={quality} onChange={(e) => onQuality(Number(e.target.value))} />
            </label>
          </div>
        )}
      </div>

      {/* Both ways show, the current one pressed: a lone tick box beside the current way's name
          read as that way being off, and photos went out that were meant to wait. */}
      <div className="newjob-publish-mode">
        <ViewSwitch
          label="Publishing"
          fill
          value={approve ? "approve" : "auto"}
          onChange={(v) => onApprove(v === "approve")}
          options={[
            { value: "auto", label: "Publish automatically" },
            { value: "approve", label: "Approve before upload" },
          ]}
        />
        <p className="caption">{approve ? "Nothing publishes until you approve it" : "Photos go out as they're ready"}</p>
      </div>

      <Select
        label="Upload RAW originals"
        value={originals}
        options={[
          { value: "off", label: "Off" },
          { value: "full", label: "Full card", disabled: !support.supported || selectFirst },
          { value: "split", label: "Selects + Others", disabled: !support.supported || !cull || selectFirst },
          { value: "selects", label: "Selects only", disabled: !support.supported || !cull },
        ]}
        onChange={(v) => onOriginals(v as Originals)}
      />
      <p className="caption">{support.supported ? ORIGINALS_HINTS[originals] : support.reason}</p>
      {support.supported && !cull && <p className="caption">Turn on AI cull for Selects + Others or Selects only.</p>}
    </section>
  );
}
