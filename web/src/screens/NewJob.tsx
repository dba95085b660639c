// The "New job" tab: finds the source, has it scanned with the user's filters, gathers the
// backups and the gallery, refuses to start while something is missing, and sends one
// `StartJob`. The rules that decide what blocks and what is sent live in newJob.ts; this file
// holds the state and talks to the application.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Account, Backend, Card, ScanProgress } from "../bridge";
import { Button } from "../controls/Button";
import { Modal } from "../controls/Modal";
import { Select } from "../controls/Select";
import { ViewSwitch } from "../controls/ViewSwitch";
import { errorText } from "../errors";
import { formatBytes, formatCount, formatTimeLeft, lastSegment, type CloudFolder } from "../format";
import {
  blockingReason,
  coerceOriginals,
  copyOn,
  copySeconds,
  DEFAULT_FILTERS,
  defaultJobName,
  destinationProblem,
  destinationsOnDrives,
  filesGoTo,
  filtersSent,
  insideEither,
  nextSource,
  folderQuery,
  INITIAL_TEMPLATE,
  jobNameInUse,
  localLabel,
  originalsSupport,
  planNotes,
  previewsToPublish,
  samePath,
  stages,
  splitOffered,
  startJobRequest,
  totalSeconds,
  uploadOn,
  uploadSeconds,
  type DriveInfo,
  type FileTypes,
  type Filters,
  type LocalDestination,
  type Mode,
  type NewJobState,
  type Originals,
  type SourceKinds,
  type SourceScan,
  type Speed,
  type Template,
  dropCountProblem,
  NOT_A_FOLDER,
  type DropArea,
} from "../newJob";
import { BackupDestinations } from "../newjob/BackupDestinations";
import { FileNameTemplate } from "../newjob/FileNameTemplate";
import { JobFields, type FolderPlan } from "../newjob/JobFields";
import { GalleryLimitDialog, NameDialog } from "../newjob/NameDialog";
import { PublishColumn, type Collections } from "../newjob/PublishColumn";
import { DropCue, SourceColumn, type Source } from "../newjob/SourceColumn";
import { Toggle } from "../newjob/Toggle";
import { UnfinishedJobs, type UnfinishedJob } from "../newjob/UnfinishedJobs";
import type { FilterParts, PeopleChoice, SourceEvents } from "../events";
import { EventsDialog } from "../newjob/EventsDialog";
import { EventsRow } from "../newjob/EventsRow";
import { PeopleRow } from "../newjob/PeopleRow";
import { useSubscription } from "../subscription";

export interface NewJobProps {
  backend: Backend;
  account: Account;
  /** Changes the account from the one the root view holds when the change lands. */
  setAccount: (change: (now: Account) => Account) => void;
  onStarted: (jobId: string) => void;
  busySources: string[];
  openJobCount: number;
  settingsOpen: boolean;
}

const GALLERY_REFRESH_MS = 10_000;
const UPLOAD_PROBE_MS = 120_000;
const PLAN_WAIT_MS = 200;

export function NewJob({ backend, account, setAccount, onStarted, busySources, openJobCount, settingsOpen }: NewJobProps) {
  const [mode, setMode] = useState<Mode>("both");
  const [cards, setCards] = useState<Card[]>([]);
  const cardsRef = useRef<Card[]>([]);
  const [source, setSource] = useState<Source | null>(null);
  const [scan, setScan] = useState<SourceScan | null>(null);
  const [scanning, setScanning] = useState(false);
  const [scanProgress, setScanProgress] = useState<ScanProgress | null>(null);
  const [sourceKinds, setSourceKinds] = useState<SourceKinds | null>(null);
  const [sourceEvents, setSourceEvents] = useState<{ path: string; events: SourceEvents } | null>(null);
  const [gap, setGap] = useState<number | null>(null);
  const [eventsOpen, setEventsOpen] = useState(false);
  // The paths whose events dialog has opened by itself: it does so once per source.
  const eventsOpenedFor = useRef(new Set<string>());
  const [sourceFilters, setSourceFilters] = useState<{ path: string; filters: Filters } | null>(null);
  const [peopleDetection, setPeopleDetection] = useState(false);
  const [peopleAutoScan, setPeopleAutoScan] = useState(true);
  const [locals, showLocals] = useState<LocalDestination[]>([]);
  // The list as last changed, which every change builds on: a chooser's answer, a drop and each
  // drive's measurements land whenever they land, and one that took the list as it was when it
  // began (the chooser open for seconds meanwhile) would put back what the others changed since.
  const localsNow = useRef<LocalDestination[]>([]);
  const setLocals = useCallback((change: (list: LocalDestination[]) => LocalDestination[]) => {
    localsNow.current = change(localsNow.current);
    showLocals(localsNow.current);
  }, []);
  // A word beside one destination row about the last pick, such as a folder already listed.
  const [destinationNote, setDestinationNote] = useState<{ path: string; text: string } | null>(null);
  const [clouds, setClouds] = useState<CloudFolder[]>([]);
  const [cull, setCull] = useState(false);
  const [selectFirst, setSelectFirst] = useState(false);
  const [split, setSplit] = useState(false);
  const [rawFolder, setRawFolder] = useState("RAW");
  const [jpegFolder, setJpegFolder] = useState("JPEG");
  const [approve, setApprove] = useState(false);
  const [originalsChoice, setOriginals] = useState<Originals>("off");
  const [template, setTemplate] = useState<Template>(INITIAL_TEMPLATE);
  const [jobNumber, setJobNumber] = useState("");
  const [jobName, setJobName] = useState("");
  const [cardSubfolder, setCardSubfolder] = useState("");
  const [plan, setPlan] = useState<FolderPlan | null>(null);
  const [galleryId, setGalleryId] = useState("");
  const [collections, setCollections] = useState<Collections | null>(null);
  const [collection, setCollection] = useState("");
  const [collectionsNote, setCollectionsNote] = useState<string | null>(null);
  // The note is why the collections could not be read, which reading them again may mend.
  const [collectionsFailed, setCollectionsFailed] = useState(false);
  // The gallery whose collections were asked for last: an answer for another comes too late.
  const collectionsAsked = useRef("");
  const [longEdge, setLongEdge] = useState(2048);
  const [quality, setQuality] = useState(82);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshError, setRefreshError] = useState<string | null>(null);
  const lastRefresh = useRef(Date.now());
  const [sourceSpeed, setSourceSpeed] = useState<Speed | null>(null);
  const [uploadRate, setUploadRate] = useState<number | null>(null);
  const [online, setOnline] = useState(true);
  const [unfinished, setUnfinished] = useState<UnfinishedJob[]>([]);
  const [busyJob, setBusyJob] = useState<{ id: string; name: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [naming, setNaming] = useState<"gallery" | "collection" | null>(null);
  const [limit, setLimit] = useState<{ message: string; upgradeUrl: string } | null>(null);
  // The area a drag of files is over, and why the last drop was refused and where.
  const [dragOver, setDragOver] = useState<DropArea | null>(null);
  const [dropRefusal, setDropRefusal] = useState<{ area: DropArea; text: string } | null>(null);
  const screen = useRef<HTMLElement>(null);

  const copy = copyOn(mode);
  const upload = uploadOn(mode);
  const support = originalsSupport(account);
  const originals = coerceOriginals(originalsChoice, { upload, supported: support.supported, cull, selectFirst });
  const path = source?.path ?? null;
  const filters = sourceFilters && sourceFilters.path === path ? sourceFilters.filters : DEFAULT_FILTERS;
  const sent = filtersSent(filters, peopleDetection, copy);
  const sentKey = JSON.stringify(sent);
  const events = sourceEvents && sourceEvents.path === path ? sourceEvents.events : null;
  const defaultName = defaultJobName(events?.events[0]?.start ?? null, source?.label ?? "", new Date());
  const gallery = account.galleries.find((g) => g.id === galleryId) ?? null;

  // ---- Start-up reads; their failures change nothing.
  useEffect(() => {
    backend.cullDefault().then((on) => setCull(on === true), () => {});
  }, [backend]);
  useEffect(() => {
    if (settingsOpen) return;
    backend.peopleSettings().then(
      (p) => {
        setPeopleDetection(p.detection);
        setPeopleAutoScan(p.autoScan);
      },
      () => {},
    );
  }, [backend, settingsOpen]);
  const readUnfinished = useCallback(
    () => backend.unfinishedJobs().then((list) => setUnfinished(list as UnfinishedJob[]), () => {}),
    [backend],
  );
  useEffect(() => {
    void readUnfinished();
  }, [readUnfinished, openJobCount]);

  // ---- Cards: every new list goes through one rule.
  const takeCards = useCallback((list: Card[]) => {
    const previous = cardsRef.current;
    cardsRef.current = list;
    setCards(list);
    setSource((s) => nextSource(s, previous, list));
  }, []);
  // A list asked for before the latest "cards-changed" may answer after it, and would undo it:
  // such an answer is dropped, the event being the newer word.
  const cardEvents = useRef(0);
  const listCards = useCallback(() => {
    const asked = cardEvents.current;
    return backend.listCards().then((list) => {
      if (cardEvents.current === asked) takeCards(list);
    }, () => {});
  }, [backend, takeCards]);
  const cardsChanged = useCallback(
    (list: Card[]) => {
      cardEvents.current += 1;
      takeCards(list);
    },
    [takeCards],
  );
  useEffect(() => {
    window.addEventListener("focus", listCards);
    return () => window.removeEventListener("focus", listCards);
  }, [listCards]);
  // The first list is read once "cards-changed" is heard, so a card inserted in between is not
  // missed until the window next gains focus.
  useSubscription(backend.onCardsChanged, cardsChanged, () => void listCards());
  useSubscription(backend.onScanProgress, setScanProgress);

  // ---- Drag and drop of a folder onto the window: it goes where it is dropped. The backups
  // column takes it as a destination, the rest of the screen as the source; a point off this
  // screen (another tab, a dialog over it) is not the screen's to take.
  const dropAreaAt = (x: number, y: number): DropArea | null => {
    const hit = document.elementFromPoint(x, y);
    if (hit === null || !screen.current?.contains(hit)) return null;
    return hit.closest("[data-drop-area='destinations']") ? "destinations" : "source";
  };
  useSubscription(backend.onDragDrop, (drag) => {
    if (drag.type === "leave") {
      setDragOver(null);
      return;
    }
    const area = dropAreaAt(drag.x, drag.y);
    if (drag.type === "over") {
      setDragOver(area);
      setDropRefusal(null);
      return;
    }
    setDragOver(null);
    if (area === null) return;
    const refuse = (text: string) => setDropRefusal({ area, text });
    const problem = dropCountProblem(drag.paths);
    if (problem !== null) return refuse(problem);
    const dropped = drag.paths[0];
    backend.isFolder(dropped).then(
      (yes) => {
        if (!yes) refuse(NOT_A_FOLDER[area]);
        else if (area === "source") setSource({ path: dropped, label: lastSegment(dropped) });
        else placeDestination(dropped, null);
      },
      (e) => refuse(errorText(e)),
    );
  });

  // ---- Warm-up: a source inside a running job's card (or holding it) is left alone.
  const busyKey = busySources.join("\n");
  useEffect(() => {
    setScan(null);
    setScanProgress(null);
    setSourceEvents(null);
    setEventsOpen(false);
  }, [path]);
  useEffect(() => {
    const busy = path !== null && insideEither(path, busySources);
    backend.warmSource(path === null || busy ? null : path).catch(() => {});
    // busySources is read through its key so a new array with the same paths changes nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backend, path, busyKey, peopleDetection]);

  // ---- Scan: only the latest answer counts.
  const scanGeneration = useRef(0);
  useEffect(() => {
    if (path === null) return;
    const generation = ++scanGeneration.current;
    setScanning(true);
    const filtersNow = JSON.parse(sentKey) as Filters;
    backend.scanSource(path, filtersNow).then(
      (answer) => {
        if (generation !== scanGeneration.current) return;
        const s = answer as SourceScan;
        setScanning(false);
        setScan(s);
        setError(null);
        if (filtersNow.fileTypes === "all") setSourceKinds({ path, raw: s.raw, jpeg: s.jpeg });
      },
      (e) => {
        if (generation !== scanGeneration.current) return;
        setScanning(false);
        const text = errorText(e);
        if (text !== "cancelled") setError(text);
      },
    );
    return () => {
      // A replaced scan's answer is dropped by its generation; the flag belongs to the next one.
    };
  }, [backend, path, sentKey]);
  useEffect(() => {
    if (path === null) setScanning(false);
  }, [path]);

  // A scan on screen always belongs to the current path: it is cleared when the path changes and
  // a replaced scan's answer is dropped.
  const scannedPath = scan ? path : null;
  // ---- The source's read speed, measured once per path after its first scan.
  const speedPath = useRef<string | null>(null);
  useEffect(() => {
    if (path === null || scannedPath !== path || speedPath.current === path) return;
    speedPath.current = path;
    setSourceSpeed(null);
    backend.sourceSpeed(path).then(
      (mbps) => speedPath.current === path && setSourceSpeed(Number(mbps)),
      () => speedPath.current === path && setSourceSpeed("unknown"),
    );
  }, [backend, path, scannedPath]);

  // ---- Events of the source, grouped with the chosen gap; only the latest answer counts. The
  // first answer with two events or more opens the events dialog, once per source path.
  const eventsGeneration = useRef(0);
  useEffect(() => {
    if (path === null || scannedPath === null) return;
    const generation = ++eventsGeneration.current;
    backend.sourceEvents(path, gap ?? undefined).then(
      (answer) => {
        if (generation !== eventsGeneration.current) return;
        const answered = answer as SourceEvents;
        setSourceEvents({ path, events: answered });
        if (answered.events.length >= 2 && !eventsOpenedFor.current.has(path)) {
          eventsOpenedFor.current.add(path);
          setEventsOpen(true);
        }
      },
      (e) => {
        const text = errorText(e);
        if (generation === eventsGeneration.current && text !== "cancelled") setError(text);
      },
    );
    return () => {
      // A replaced request's answer is dropped by its generation, also once the screen is gone.
      eventsGeneration.current++;
    };
  }, [backend, path, scannedPath, gap]);
  const setFilterParts = (parts: Partial<Filters>) => {
    if (path !== null) setSourceFilters({ path, filters: { ...filters, ...parts } });
  };

  // ---- Folder plan, 200 ms after the last change.
  const query = JSON.stringify(
    folderQuery({ mode, locals, jobNumber, jobName, cardSubfolder } as NewJobState),
  );
  useEffect(() => {
    let live = true;
    const timer = window.setTimeout(() => {
      backend.planJobFolder(JSON.parse(query)).then(
        (p) => live && setPlan(p as FolderPlan),
        () => live && setPlan(null),
      );
    }, PLAN_WAIT_MS);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [backend, query]);

  // ---- Upload probe while upload is on.
  useEffect(() => {
    if (!upload) return;
    let live = true;
    const probe = () =>
      backend.uploadProbe().then(
        (mbps) => {
          if (!live) return;
          setUploadRate(mbps);
          setOnline(true);
        },
        () => live && setOnline(false),
      );
    const notice = () => {
      setOnline(navigator.onLine);
      void probe();
    };
    void probe();
    const timer = window.setInterval(probe, UPLOAD_PROBE_MS);
    window.addEventListener("online", notice);
    window.addEventListener("offline", notice);
    return () => {
      live = false;
      window.clearInterval(timer);
      window.removeEventListener("online", notice);
      window.removeEventListener("offline", notice);
    };
  }, [backend, upload]);

  // ---- Galleries and collections.
  const refreshGalleries = useCallback(
    (force: boolean) => {
      if (!force && Date.now() - lastRefresh.current < GALLERY_REFRESH_MS) return;
      lastRefresh.current = Date.now();
      setRefreshing(true);
      backend.refreshGalleries().then(
        (a) => {
          setRefreshing(false);
          setRefreshError(null);
          setAccount(() => a);
        },
        (e) => {
          setRefreshing(false);
          setRefreshError(errorText(e));
        },
      );
    },
    [backend, setAccount],
  );
  // A gallery gone from the account takes its collection choice with it.
  useEffect(() => {
    if (galleryId !== "" && !account.galleries.some((g) => g.id === galleryId)) {
      setGalleryId("");
      setCollection("");
      setCollections(null);
      setCollectionsNote(null);
    }
  }, [account, galleryId]);
  const chooseGallery = (id: string) => {
    setGalleryId(id);
    setCollection("");
    setCollections(null);
    setCollectionsNote(null);
    setCollectionsFailed(false);
    collectionsAsked.current = id;
    if (!account.manage) {
      setCollectionsNote("Collections need a newer Plumeris. Photos go to the gallery’s unsorted photos.");
      return;
    }
    backend.listCollections(id).then(
      (c) => collectionsAsked.current === id && setCollections(c as Collections),
      (e) => {
        if (collectionsAsked.current !== id) return;
        setCollectionsNote(errorText(e));
        setCollectionsFailed(true);
      },
    );
  };

  const createGallery = async (title: string) => {
    const answer = (await backend.createGallery(title)) as
      | { status: "created"; gallery: { id: string; title: string; photoCount?: number | null } }
      | { status: "limitReached"; message: string; upgradeUrl: string };
    setNaming(null);
    if (answer.status === "limitReached") {
      setLimit({ message: answer.message, upgradeUrl: answer.upgradeUrl });
      return;
    }
    // Added to the account as it is now: a gallery refresh may have answered while the name was
    // being typed and the gallery made.
    const made = answer.gallery;
    setAccount((now) => {
      const galleries = [...now.galleries.filter((g) => g.id !== made.id), made];
      galleries.sort((a, b) => a.title.localeCompare(b.title));
      return { ...now, galleries };
    });
    refreshGalleries(true);
    chooseGallery(answer.gallery.id);
  };
  const createCollection = async (name: string) => {
    const inGallery = galleryId;
    const made = (await backend.createCollection(inGallery, name)) as { id: string; name: string; photoCount?: number | null };
    setNaming(null);
    // The list shown is another gallery's once another was chosen meanwhile.
    if (collectionsAsked.current !== inGallery) return;
    setCollections((c) => ({
      unsortedCount: c?.unsortedCount ?? 0,
      collections: [...(c?.collections ?? []), made],
    }));
    setCollection(made.id);
  };

  // ---- Destinations.
  const measure = (dest: string) => {
    backend.driveInfo(dest).then(
      (info) => setLocals((list) => list.map((d) => (d.path === dest ? { ...d, drive: info as DriveInfo } : d))),
      () => {},
    );
    backend.driveSpeed(dest).then(
      (speed) => setLocals((list) => list.map((d) => (d.path === dest ? { ...d, speed: Number(speed) } : d))),
      () => setLocals((list) => list.map((d) => (d.path === dest ? { ...d, speed: "unknown" } : d))),
    );
  };
  const pickDestination = (changing: number | null) => {
    const title = changing === null ? "Choose a backup destination" : "Choose another backup destination";
    // The row being changed is found again by its folder once the chooser answers.
    const replacing = changing === null ? null : (localsNow.current[changing]?.path ?? null);
    backend.pickFolder(title).then(
      (picked) => picked && placeDestination(picked, replacing),
      (e) => setError(errorText(e)),
    );
  };
  // A folder chosen or dropped as a destination: added, or put in place of the one at `replacing`.
  // Decided on the list as it is now, which the measurements of the other rows may have changed
  // while the chooser was open.
  const placeDestination = (picked: string, replacing: string | null) => {
    setDestinationNote(null);
    const list = localsNow.current;
    const old = replacing === null ? null : (list.find((d) => d.path === replacing) ?? null);
    if (old && samePath(old.path, picked)) return;
    const listed = list.find((d) => samePath(d.path, picked));
    if (listed) {
      if (old) setLocals((now) => promoteFirst(now.filter((d) => d.path !== old.path)));
      setDestinationNote({ path: listed.path, text: `${localLabel(listed)} is already in the list.` });
      return;
    }
    // A folder on the source is refused beside its row at once, and nothing is written
    // there to time it: the card only ever gets read.
    const refused = destinationProblem(picked, source?.path ?? null) !== null;
    const entry: LocalDestination = { path: picked, role: old?.role ?? "full", drive: null, speed: refused ? "unknown" : "testing" };
    setLocals((now) => (old ? now.map((d) => (d.path === old.path ? entry : d)) : [...now, entry]));
    if (!refused) measure(picked);
  };
  const promoteFirst = (list: LocalDestination[]) => list.map((d, i) => (i === 0 ? { ...d, role: "full" as const } : d));

  // ---- Cull and select-first.
  const setCullSaved = (on: boolean) => {
    setCull(on);
    backend.setCullDefault(on).catch(() => {});
    if (!on) {
      setLocals((list) => list.map((d) => ({ ...d, role: "full" })));
      setSelectFirst(false);
    }
  };
  const setFileTypes = (fileTypes: FileTypes) => {
    if (path !== null) setSourceFilters({ path, filters: { ...filters, fileTypes } });
  };

  // ---- Start.
  const state: NewJobState = {
    mode,
    source,
    scan,
    scanning,
    scanProgress,
    sourceKinds: sourceKinds && sourceKinds.path === path ? sourceKinds : null,
    filters,
    peopleDetection,
    locals,
    clouds,
    cull,
    selectFirst,
    split,
    rawFolder,
    jpegFolder,
    approve,
    originals,
    template,
    jobNumber,
    jobName,
    cardSubfolder,
    defaultName,
    gallery: gallery ? { id: gallery.id, title: gallery.title } : null,
    collection,
    previewLongEdge: longEdge,
    previewQuality: quality,
  };
  const blocked = blockingReason(state);
  const send = (queue: boolean) => {
    setStarting(true);
    setError(null);
    backend.startJob(startJobRequest(state, queue)).then(
      (id) => {
        setStarting(false);
        onStarted(id);
      },
      (e) => {
        setStarting(false);
        setError(errorText(e));
      },
    );
  };
  const start = () => {
    if (!source) return;
    setStarting(true);
    backend.busySource(source.path).then(
      (busy) => {
        if (busy) {
          setStarting(false);
          setBusyJob(busy);
        } else {
          send(false);
        }
      },
      (e) => {
        setStarting(false);
        setError(errorText(e));
      },
    );
  };

  const planRaw = Boolean((account.plan ?? account.profile?.plan)?.raw);
  const previews = scan ? previewsToPublish(scan, planRaw) : 0;
  const uploadTime = scan ? uploadSeconds(state, previews, uploadRate, online) : null;
  const copyTime = copySeconds(state, sourceSpeed);
  const total = totalSeconds(state, copyTime, uploadTime);
  const measuring =
    (copy && !selectFirst && (sourceSpeed === null || locals.some((d) => d.speed === "testing"))) ||
    (upload && online && uploadRate === null);
  let footer: string;
  if (blocked) footer = blocked;
  else if (upload && (!online || account.offline)) footer = "Offline · uploads start when connected";
  else if (total !== null) {
    const left = formatTimeLeft(total);
    // "Ready in about under a minute" reads as a slip; an estimate under a minute needs no "about".
    footer = left === "under a minute" ? "Ready in under a minute" : `Ready in about ${left.replace(/^≈ /, "")}`;
  }
  else if (measuring) footer = "Measuring speeds…";
  else if (upload) footer = copy ? "Uploads start after the first verified copy" : "Uploads start right away, read from the source";
  else footer = "Ready to copy";

  const showSplit = copy && splitOffered(state);
  return (
    <main className="page newjob" ref={screen}>
      <UnfinishedJobs
        jobs={unfinished}
        onResume={(id) =>
          backend.resumeJob(id).then(
            () => onStarted(id),
            (e) => setError(errorText(e)),
          )
        }
        onDiscard={(id) =>
          backend
            .discardJob(id)
            .catch((e) => setError(errorText(e)))
            .finally(() => void readUnfinished())
        }
      />
      <div className="newjob-head">
        <h1 className="page-title">New ingest job</h1>
        <ViewSwitch
          label="What the job does"
          value={mode}
          onChange={setMode}
          options={[
            { value: "copy", label: "Copy" },
            { value: "upload", label: "Upload" },
            { value: "both", label: "Copy + upload" },
          ]}
        />
      </div>
      <ol className="newjob-stages" aria-label="Job stages">
        {stages(state, cards.length > 0).map((st, i) => (
          <li key={st.label} className={st.ready ? "newjob-stage is-ready" : "newjob-stage"}>
            <span className="newjob-stage-number">{i + 1}</span> <span className="vorn-label">{st.label}</span>{" "}
            <span className="caption">{st.text}</span>
          </li>
        ))}
      </ol>
      <div className="newjob-columns">
        <div>
          <SourceColumn
            cards={cards}
            source={source}
            scan={scan}
            scanning={scanning}
            dragging={dragOver === "source"}
            refusal={dropRefusal?.area === "source" ? dropRefusal.text : null}
            onChoose={setSource}
            onPickFolder={() =>
              backend.pickFolder("Choose the folder to ingest").then(
                (picked) => picked && setSource({ path: picked, label: lastSegment(picked) }),
                (e) => setError(errorText(e)),
              )
            }
            onRemove={() => setSource(null)}
          />
          {scan && path !== null && (
            <EventsRow
              backend={backend}
              source={path}
              events={events}
              filters={filters}
              scanProgress={scanProgress}
              onOpen={() => setEventsOpen(true)}
            />
          )}
          {scan && peopleDetection && (
            <PeopleRow
              people={filters.people}
              onPeople={(people: PeopleChoice) => setFilterParts({ people })}
              scanProgress={scanProgress}
              facesUnknown={scan.facesUnknown}
              autoScan={peopleAutoScan}
            />
          )}
          {scan && (
            <Toggle
              label="AI cull"
              hint={selectFirst ? "Scores every photo on the card so you can pick" : "Scores every photo while it copies"}
              checked={cull}
              onChange={setCullSaved}
            />
          )}
        </div>
        {copy && (
          <section className="newjob-column" aria-label="Backups" data-drop-area="destinations">
            {dragOver === "destinations" && (
              <DropCue title="Drop to back up to this folder" text="It joins the backups, checked as a folder you choose." />
            )}
            <h2 className="card-title">Backups</h2>
            {dropRefusal?.area === "destinations" && (
              <p className="caption vorn-tone-danger" role="status">
                {dropRefusal.text}
              </p>
            )}
            <ViewSwitch
              label="Start with"
              value={selectFirst ? "select" : "full"}
              onChange={(v) => {
                const on = v === "select";
                setSelectFirst(on);
                if (on && !cull) setCullSaved(true);
              }}
              options={[
                { value: "full", label: "Full copy" },
                { value: "select", label: "Select first" },
              ]}
            />
            <p className="caption">
              {selectFirst
                ? "Pick straight from the card. Only your selects are copied, so keep the card in until they are."
                : "The whole card is copied and verified, then you pick."}
            </p>
            <BackupDestinations
              backend={backend}
              locals={locals}
              clouds={clouds}
              setClouds={setClouds}
              settingsOpen={settingsOpen}
              selectFirst={selectFirst}
              cull={cull}
              scanBytes={scan ? scan.bytes : null}
              source={source?.path ?? null}
              note={destinationNote}
              onAdd={() => pickDestination(null)}
              onChangeAt={(i) => pickDestination(i)}
              onRemoveAt={(i) => setLocals((now) => promoteFirst(now.filter((_, k) => k !== i)))}
              onRoleAt={(i, role) => setLocals((now) => now.map((d, k) => (k === i ? { ...d, role } : d)))}
            />
            {locals.length + (selectFirst ? 0 : clouds.length) > 0 && !(sourceKinds && sourceKinds.path === path && (sourceKinds.raw === 0 || sourceKinds.jpeg === 0)) && (
              <>
                <Select
                  label="Copy"
                  value={filters.fileTypes}
                  options={[
                    { value: "all", label: "All files" },
                    { value: "raw", label: "RAW only" },
                    { value: "jpeg", label: "JPEG only" },
                  ]}
                  onChange={(v) => setFileTypes(v as FileTypes)}
                />
                {filters.fileTypes !== "all" && (
                  <p className="caption">
                    Only {filters.fileTypes === "raw" ? "RAW" : "JPEG"} photos are copied. Videos, sidecars and other files stay on the card.
                  </p>
                )}
              </>
            )}
            {showSplit && (
              <Toggle
                label="Split RAW and JPEG"
                hint={`/${rawFolder || "RAW"} and /${jpegFolder || "JPEG"} subfolders`}
                checked={split}
                onChange={setSplit}
              />
            )}
            {showSplit && split && (
              <div className="newjob-fields">
                <label className="vorn-field">
                  <span className="vorn-label">RAW folder</span>
                  <input className="vorn-input" maxLength={64} value={rawFolder} onChange={(e) => setRawFolder(e.target.value)} />
                </label>
                <label className="vorn-field">
                  <span className="vorn-label">JPEG folder</span>
                  <input className="vorn-input" maxLength={64} value={jpegFolder} onChange={(e) => setJpegFolder(e.target.value)} />
                </label>
              </div>
            )}
            <FileNameTemplate template={template} jobName={jobNameInUse(jobName, defaultName)} onChange={setTemplate} />
            {locals.length > 0 && (
              <div className="newjob-files-go-to">
                <span className="vorn-label">Files go to</span>
                <p className="caption">{filesGoTo(state, plan).hint}</p>
                {filesGoTo(state, plan).lines.map((line) => (
                  <p key={line} className="caption vorn-mono">
                    {line}
                  </p>
                ))}
              </div>
            )}
            <div className="newjob-total" title={!selectFirst && locals.length > 1 && scan ? `${formatBytes(scan.bytes)} × ${destinationsOnDrives(locals)}` : undefined}>
              <span className="vorn-label">Total backup</span>{" "}
              {selectFirst ? (
                <span className="caption">Selects · after you pick</span>
              ) : (
                <span className="caption">
                  {scan ? formatBytes(scan.bytes * Math.max(1, locals.length)) : "–"}
                  {copyTime !== null ? ` · ${formatTimeLeft(copyTime)}` : locals.length > 0 ? " · measuring…" : ""}
                </span>
              )}
            </div>
          </section>
        )}
        {upload && (
          <PublishColumn
            account={account}
            galleryId={galleryId}
            onGallery={chooseGallery}
            onOpenGalleries={() => refreshGalleries(false)}
            refreshing={refreshing}
            refreshError={refreshError}
            onRefresh={() => refreshGalleries(true)}
            collections={collections}
            collection={collection}
            collectionsNote={collectionsNote}
            onRetryCollections={collectionsFailed ? () => chooseGallery(galleryId) : undefined}
            onCollection={setCollection}
            longEdge={longEdge}
            quality={quality}
            onLongEdge={setLongEdge}
            onQuality={setQuality}
            approve={approve}
            onApprove={setApprove}
            originals={originals}
            onOriginals={setOriginals}
            support={support}
            cull={cull}
            selectFirst={selectFirst}
            onNewGallery={() => setNaming("gallery")}
            onNewCollection={() => setNaming("collection")}
          >
            {scan &&
              planNotes(scan, account, approve).map((note) => (
                <div key={note.title} className="newjob-note">
                  <span className="vorn-label">
                    {note.title} {note.upgrade && <span className="newjob-tag">PRO</span>}
                  </span>
                  <p className="caption">{note.text}</p>
                  {note.upgrade && (
                    <button type="button" className="vorn-link" onClick={() => backend.openPlanPage().catch((e) => setError(errorText(e)))}>
                      Upgrade
                    </button>
                  )}
                </div>
              ))}
            {scan && (
              <p className="newjob-publish-count">
                <span className="vorn-label">Photos to publish</span> <span className="large-number">{formatCount(previews)}</span>{" "}
                <span className="caption">
                  {uploadTime !== null
                    ? `${formatTimeLeft(uploadTime)} at ${Math.round(uploadRate ?? 0)} Mbps`
                    : online
                      ? "measuring upload…"
                      : "offline · starts when connected"}
                </span>
              </p>
            )}
          </PublishColumn>
        )}
      </div>
      <JobFields
        copy={copy}
        jobNumber={jobNumber}
        jobName={jobName}
        cardSubfolder={cardSubfolder}
        defaultName={defaultName}
        plan={plan}
        onJobNumber={setJobNumber}
        onJobName={setJobName}
        onCardSubfolder={setCardSubfolder}
      />
      {error && (
        <p className="vorn-alert vorn-alert--danger" role="alert">
          {error}
        </p>
      )}
      <footer className="newjob-footer">
        <span className="caption">Originals on the card are never modified or deleted</span>
        <span className="newjob-footer-status" aria-live="polite">
          {footer}
        </span>
        <Button variant="primary" disabled={blocked !== null} loading={starting} onClick={start}>
          {starting ? "Starting…" : "Start job"}
        </Button>
      </footer>
      {naming === "gallery" && (
        <NameDialog
          title="New gallery"
          label="Gallery name"
          maxLength={120}
          initial={[jobNumber.trim(), jobNameInUse(jobName, defaultName)].filter((p) => p !== "").join(" ")}
          onCreate={createGallery}
          onClose={() => setNaming(null)}
        />
      )}
      {naming === "collection" && gallery && (
        <NameDialog
          title="New collection"
          description={`Inside ${gallery.title}.`}
          label="Collection name"
          maxLength={60}
          initial=""
          onCreate={createCollection}
          onClose={() => setNaming(null)}
        />
      )}
      {limit && (
        <GalleryLimitDialog
          message={limit.message}
          // The address comes from the service: it opens only through the application's opener,
          // which checks it, never as a link in this page.
          onUpgrade={() => backend.openStudioPage(limit.upgradeUrl).catch((e) => setError(errorText(e)))}
          onClose={() => setLimit(null)}
        />
      )}
      {eventsOpen && events && path !== null && (
        <EventsDialog
          backend={backend}
          source={path}
          events={events}
          filters={filters}
          onGap={(secs) => {
            setGap(secs);
            setFilterParts({ events: null });
          }}
          onUse={(parts: FilterParts) => {
            setFilterParts(parts);
            setEventsOpen(false);
          }}
          onClose={() => setEventsOpen(false)}
        />
      )}
      {busyJob && (
        <Modal title="This card is already being copied" onClose={() => setBusyJob(null)}>
          <p>
            “{busyJob.name}” is reading it now. Queue this job to start by itself when that one finishes, or stop it and start this one instead.
          </p>
          <div className="approval-actions">
            <Button onClick={() => setBusyJob(null)}>Cancel</Button>
            <Button
              onClick={() => {
                const id = busyJob.id;
                setBusyJob(null);
                backend.stopJob(id).then(
                  () => send(true),
                  (e) => setError(errorText(e)),
                );
              }}
            >
              Stop it and start this
            </Button>
            <Button
              variant="primary"
              onClick={() => {
                setBusyJob(null);
                send(true);
              }}
            >
              Queue job
            </Button>
          </div>
        </Modal>
      )}
    </main>
  );
}
