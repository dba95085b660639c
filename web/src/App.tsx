// The root view: sign-in or the working screens, the header, the update banner, the job tabs and
// the overlays. It holds what several screens share: the account, the open jobs and the latest
// snapshot of every job.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { NO_ANSWER, type Account, type Backend, type UpdateStatus } from "./bridge";
import { TryAgain } from "./controls/TryAgain";
import { ViewActive } from "./controls/viewActive";
import { Header, type Overlay } from "./frame/Header";
import { BlockedTab } from "./frame/BlockedTab";
import { InfoNote, KEYRING_ASKS } from "./frame/InfoNote";
import { StartNotice } from "./frame/StartNotice";
import { JobTabs } from "./frame/JobTabs";
import { UpdateBanner } from "./frame/UpdateBanner";
import { activity, closeTab, finishMarks, NO_TABS, openTab, plumerisOffline, reopenRunning, storeSnapshot, type KeptTabs, type Tabs } from "./jobs";
import { afterWork, NO_HANDOFF, type HandoffRead } from "./jobScreen";
import { JobScreen } from "./screens/JobScreen";
import { NewJob } from "./screens/NewJob";
import { HistoryPanel } from "./screens/panels/HistoryPanel";
import { SearchPanel } from "./screens/panels/SearchPanel";
import { SettingsPanel } from "./screens/panels/SettingsPanel";
import { SignIn } from "./screens/SignIn";
import { errorText } from "./errors";
import { openable, openInNewTab } from "./openAddress";
import { useSubscription } from "./subscription";

type ViewKind = "loading" | "signin" | "ready";

export interface AppProps {
  backend: Backend;
  /**
   * The job tabs open and the tab shown when an earlier view of the page went (the application
   * stopped answering for a while): the page comes back with them, each job read anew.
   */
  kept?: KeptTabs | null;
  /** Told the open tabs and the tab shown whenever they change, for the next `kept`. */
  onTabs?: (tabs: KeptTabs) => void;
}

export function App({ backend, kept = null, onTabs }: AppProps) {
  const [account, setAccount] = useState<Account | null>(null);
  // A change of the account made from the one held when it lands, not from a copy taken before
  // the request that brought it.
  const changeAccount = useCallback((change: (now: Account) => Account) => setAccount((a) => (a ? change(a) : a)), []);
  const [view, setView] = useState<ViewKind>("loading");
  const [initialError, setInitialError] = useState<string | null>(null);
  // The account read got no answer in time: nothing is known about the sign-in, so the page
  // neither asks for one nor opens the working screens, and offers to read it again.
  const [accountUnread, setAccountUnread] = useState<string | null>(null);
  const [accountReads, setAccountReads] = useState(0);
  const [tabs, setTabs] = useState<Tabs>(() => (kept ? { ...NO_TABS, open: kept.open, current: kept.current } : NO_TABS));
  useEffect(() => {
    onTabs?.({ open: tabs.open, current: tabs.current });
  }, [onTabs, tabs.open, tabs.current]);
  // Each open culled job's hand-off as its screen last read it, kept here and handed to the
  // screen: the tab decides what still works after the run from the same read and snapshot the
  // job's head draws with. A copy told up after the screen's draw would trail it by one draw.
  const [handoffs, setHandoffs] = useState<Record<string, HandoffRead>>({});
  const changeHandoff = useCallback((jobId: string, next: (was: HandoffRead) => HandoffRead) => {
    setHandoffs((now) => {
      const was = now[jobId] ?? NO_HANDOFF;
      const read = next(was);
      return read === was ? now : { ...now, [jobId]: read };
    });
  }, []);
  const afterWorkOf = useMemo(() => {
    const out: Record<string, string | null> = {};
    for (const id of tabs.open) {
      const s = tabs.snapshots[id];
      const h = handoffs[id] ?? NO_HANDOFF;
      out[id] = s ? afterWork(s, h.status, h.running === "sort") : null;
    }
    return out;
  }, [tabs, handoffs]);
  const [generation, setGeneration] = useState(0);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const [searchingHistory, setSearchingHistory] = useState(false);
  const [update, setUpdate] = useState<UpdateStatus>({ state: "idle" });
  // Why the banner's install was refused; it outlives the "ready" it was pressed in.
  const [installFailure, setInstallFailure] = useState<string | null>(null);
  // A refusal for good comes with the "failed" status that says it too; any later status (a
  // check, a new download) is news of its own.
  useEffect(() => {
    if (update.state !== "failed") setInstallFailure(null);
  }, [update]);
  const finished = useRef<Set<string>>(new Set());
  const [blockedTab, setBlockedTab] = useState<string | null>(null);
  // What this start of the application must tell once (a damaged job history set aside).
  const [startNotice, setStartNotice] = useState<string | null>(null);
  // Where the sign-in just made is kept, when that is not the desktop's keyring.
  const [signInNotice, setSignInNotice] = useState<string | null>(null);
  // A call of the keyring waits on its own prompt, which the desktop shows in a window of its own.
  const [keyringAsks, setKeyringAsks] = useState(false);
  // Why a tab's first snapshot could not be read, by job: without it the tab would wait for ever.
  const [loadErrors, setLoadErrors] = useState<Record<string, string>>({});

  useEffect(() => {
    let live = true;
    setAccountUnread(null);
    backend.getAccount().then(
      (a) => {
        if (!live) return;
        setAccount(a);
        // Signed out meanwhile (elsewhere, or the sign-in ended): no tab of the last view stays.
        if (!a) setTabs(NO_TABS);
        setView(a ? "ready" : "signin");
      },
      (e) => {
        if (!live) return;
        const text = errorText(e);
        if (text === NO_ANSWER) {
          setAccountUnread(text);
          return;
        }
        setInitialError(text);
        setView("signin");
      },
    );
    return () => {
      live = false;
    };
  }, [backend, accountReads]);

  useEffect(() => {
    let live = true;
    backend.appInfo().then(
      (info) => live && setStartNotice(info.startNotice ?? null),
      () => {},
    );
    // Whichever of the answer and the event arrives last is the status shown.
    backend.updateStatus().then(
      (s) => live && setUpdate(s),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [backend]);

  useSubscription(backend.onUpdateStatus, setUpdate);
  useSubscription(backend.onKeyringAsks, setKeyringAsks);
  // The application opens its pages in this browser; a blocked tab becomes a link to click.
  useSubscription(backend.onOpenAddress, (url) => {
    if (!openable(url)) return;
    setBlockedTab(openInNewTab(url) ? null : url);
  });
  // Every job's snapshot is kept, open or not: a tab opened later shows its job at once.
  useSubscription(backend.onProgress, (s) => setTabs((t) => storeSnapshot(t, s)));

  const loadSnapshot = useCallback(
    (jobId: string) => {
      setLoadErrors((m) => withoutJob(m, jobId));
      backend.getSnapshot(jobId).then(
        (s) => setTabs((t) => storeSnapshot(t, s)),
        (e) => setLoadErrors((m) => ({ ...m, [jobId]: errorText(e) })),
      );
    },
    [backend],
  );

  const openJob = useCallback(
    (jobId: string, focus: boolean) => {
      setTabs((t) => openTab(t, jobId, focus));
      loadSnapshot(jobId);
    },
    [loadSnapshot],
  );

  const closeJob = (jobId: string) => {
    setTabs((t) => closeTab(t, jobId));
    setLoadErrors((m) => withoutJob(m, jobId));
    setHandoffs((m) => withoutJob(m, jobId));
  };

  // Jobs that were running when the window opened get their tabs back, and the first one's screen
  // is what opens. A page come back after the application stopped answering has its own tabs
  // back, each read anew, and stays on the tab it showed; a job started meanwhile joins them.
  const keptTabs = useRef(kept);
  useEffect(() => {
    if (view !== "ready") return;
    let live = true;
    const back = keptTabs.current;
    keptTabs.current = null;
    back?.open.forEach(loadSnapshot);
    backend.runningJobs().then(
      (ids) => {
        if (!live) return;
        const fresh = ids.filter((id) => !back?.open.includes(id));
        setTabs((t) => (back ? fresh.reduce((opened, id) => openTab(opened, id, false), t) : reopenRunning(t, ids)));
        fresh.forEach(loadSnapshot);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [view, backend, loadSnapshot]);

  // A job that finishes refreshes the gallery list once, so new galleries and counts show up.
  useEffect(() => {
    const { marks, refresh } = finishMarks(tabs.snapshots, finished.current);
    finished.current = marks;
    for (let i = 0; i < refresh; i++) {
      backend.refreshGalleries().then(setAccount, () => {});
    }
  }, [tabs.snapshots, backend]);

  const { active, liveRate, busySources } = useMemo(() => activity(tabs), [tabs]);
  // The service refused the sign-in when the account was read, or a running job's uploads wait
  // for a new one.
  const signInEnded =
    account?.signInEnded === true || Object.values(tabs.snapshots).some((s) => s.running && s.signInEnded === true);
  const jobActive = active.length > 0;
  // One answer to whether Plumeris is reached, for the header and every job's screen alike.
  const offline = plumerisOffline(tabs.snapshots, account?.offline ?? false);

  useEffect(() => {
    if (overlay !== "history") setSearchingHistory(false);
  }, [overlay]);

  const pressOverlay = (pressed: Overlay) => {
    if (pressed === "search" && overlay === "history") {
      setSearchingHistory((v) => !v);
      return;
    }
    setOverlay((o) => (o === pressed ? null : pressed));
  };

  const signOut = async () => {
    try {
      await backend.disconnect();
    } catch {
      return;
    }
    setAccount(null);
    setOverlay(null);
    setTabs(NO_TABS);
    setLoadErrors({});
    finished.current = new Set();
    setInitialError(null);
    setView("signin");
  };

  const signedIn = (a: Account) => {
    setAccount(a);
    setInitialError(null);
    setView("ready");
    backend.appInfo().then(
      (info) => setSignInNotice(info.signInNotice ?? null),
      () => {},
    );
  };

  const started = (jobId: string) => {
    openJob(jobId, true);
    setGeneration((g) => g + 1);
  };

  const blocked = (
    <>
      {startNotice && <StartNotice text={startNotice} onDismiss={() => setStartNotice(null)} />}
      {blockedTab && <BlockedTab url={blockedTab} onDismiss={() => setBlockedTab(null)} />}
    </>
  );

  if (view === "loading") {
    return accountUnread ? (
      <div className="boot-loading">
        <TryAgain text={accountUnread} onRetry={() => setAccountReads((n) => n + 1)} />
      </div>
    ) : (
      <p className="boot-loading">Loading…</p>
    );
  }

  if (view === "signin") {
    return (
      <>
        {keyringAsks && <InfoNote text={KEYRING_ASKS} />}
        <SignIn backend={backend} initialError={initialError} onSignedIn={signedIn} />
        {blocked}
      </>
    );
  }

  return (
    <div className="app">
      {blocked}
      <Header
        backend={backend}
        account={account}
        offline={offline}
        liveRate={liveRate}
        jobActive={jobActive}
        update={update}
        overlay={overlay}
        searchingHistory={searchingHistory}
        onOverlayButton={pressOverlay}
        onSignOut={signOut}
        signInEnded={signInEnded}
        onSignInAgain={() => {
          setInitialError(null);
          setView("signin");
        }}
      />
      {keyringAsks && <InfoNote text={KEYRING_ASKS} />}
      {signInNotice && <InfoNote text={signInNotice} onDismiss={() => setSignInNotice(null)} />}
      {account?.serviceProblem && (
        <div className="service-banner" role="status">
          {account.serviceProblem}
        </div>
      )}
      {(update.state === "ready" || installFailure !== null) && overlay !== "settings" && (
        <UpdateBanner
          backend={backend}
          update={update}
          jobActive={jobActive}
          failure={installFailure}
          onFailure={setInstallFailure}
          onDetails={() => {
            setInstallFailure(null);
            setOverlay("settings");
          }}
        />
      )}
      <div className="app-body">
        {tabs.open.length > 0 && (
          <JobTabs tabs={tabs} afterWork={afterWorkOf} onSelect={(current) => setTabs((t) => ({ ...t, current }))} onClose={closeJob} />
        )}
        <div className="views" hidden={overlay !== null}>
          <div className="view" hidden={tabs.current !== "new"}>
            <ViewActive.Provider value={overlay === null && tabs.current === "new"}>
              {account && (
                <NewJob
                  key={generation}
                  backend={backend}
                  account={account}
                  setAccount={changeAccount}
                  onStarted={started}
                  busySources={busySources}
                  openJobCount={tabs.open.length}
                  settingsOpen={overlay === "settings"}
                />
              )}
            </ViewActive.Provider>
          </div>
          {tabs.open.map((id) => (
            <div key={id} className="view" hidden={tabs.current !== id}>
              <ViewActive.Provider value={overlay === null && tabs.current === id}>
                <JobScreen
                  backend={backend}
                  jobId={id}
                  snapshot={tabs.snapshots[id]}
                  offline={offline}
                  loadError={loadErrors[id] ?? null}
                  onReload={() => loadSnapshot(id)}
                  onClose={() => closeJob(id)}
                  handoff={handoffs[id] ?? NO_HANDOFF}
                  onHandoff={changeHandoff}
                />
              </ViewActive.Provider>
            </div>
          ))}
        </div>
        {overlay === "settings" && (
          <SettingsPanel backend={backend} account={account} update={update} jobActive={jobActive} onClose={() => setOverlay(null)} />
        )}
        {overlay === "search" && <SearchPanel backend={backend} onClose={() => setOverlay(null)} />}
        {overlay === "history" && (
          <HistoryPanel
            backend={backend}
            searching={searchingHistory}
            onHideSearch={() => setSearchingHistory(false)}
            onOpenJob={(id) => {
              setOverlay(null);
              openJob(id, true);
            }}
            onClose={() => setOverlay(null)}
          />
        )}
      </div>
    </div>
  );
}

function withoutJob<T>(byJob: Record<string, T>, jobId: string): Record<string, T> {
  if (!(jobId in byJob)) return byJob;
  const rest = { ...byJob };
  delete rest[jobId];
  return rest;
}
