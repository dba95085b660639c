// The bar across the top of the working screens: who is signed in and whether Plumeris answers,
// the connection speed, storage, and the buttons for search, history, settings and signing out.
import { History, Search, Settings } from "lucide-react";
import type { Account, Backend, UpdateStatus } from "../bridge";
import { Mark, ProductNameMark } from "../brand";
import { Dot } from "../controls/Dot";
import { OwnIcon } from "../controls/icons";
import { Avatar } from "./Avatar";
import { SpeedWidget } from "./SpeedWidget";
import { StorageBadge } from "./StorageBadge";

export type Overlay = "settings" | "search" | "history";

export interface HeaderProps {
  backend: Backend;
  account: Account | null;
  /** Plumeris is out of reach, by the newest word on it (plumerisOffline). */
  offline: boolean;
  liveRate: number | null;
  jobActive: boolean;
  update: UpdateStatus;
  overlay: Overlay | null;
  searchingHistory: boolean;
  onOverlayButton: (overlay: Overlay) => void;
  onSignOut: () => void;
  /** Plumeris no longer knows this computer's sign-in (it forgot it, or it was revoked). */
  signInEnded: boolean;
  onSignInAgain: () => void;
}

export function Header({
  backend,
  account,
  offline,
  liveRate,
  jobActive,
  update,
  overlay,
  searchingHistory,
  onOverlayButton,
  onSignOut,
  signInEnded,
  onSignInAgain,
}: HeaderProps) {
  const profile = account?.profile ?? null;
  const updateReady = update.state === "ready";
  const searchTitle = overlay === "history" ? "Find a job" : "Search photos on this computer";
  const settingsTitle = updateReady ? "Settings and help · update ready" : "Settings and help";
  return (
    <header className="header">
      <div className="header-brand">
        <Mark size={22} />
        <ProductNameMark />
      </div>
      {account && (
        <div className="header-connection" title={account.server}>
          {signInEnded ? (
            <>
              <Dot tone="danger" />
              <span>Plumeris sign-in ended</span>
              <button type="button" className="vorn-button vorn-button--small header-sign-in-again" onClick={onSignInAgain}>
                Sign in again
              </button>
            </>
          ) : offline ? (
            <>
              <Dot tone="warning" />
              <span>Offline</span>
            </>
          ) : (
            <>
              <Dot tone={account.serviceProblem ? "warning" : "success"} />
              <span className="header-workspace">{account.workspace.name}</span>
              <span className="header-connected"> · Connected</span>
            </>
          )}
        </div>
      )}
      {account && <SpeedWidget backend={backend} liveRate={liveRate} />}
      <div className="header-spacer" />
      {account && <StorageBadge account={account} />}
      <nav className="header-actions" aria-label="Tools">
        {account && (
          <button
            type="button"
            className="vorn-button vorn-button--icon"
            title={searchTitle}
            aria-label={searchTitle}
            aria-pressed={overlay === "history" ? searchingHistory : overlay === "search"}
            onClick={() => onOverlayButton("search")}
          >
            <Search size={16} aria-hidden="true" />
          </button>
        )}
        {account && (
          <button
            type="button"
            className="vorn-button vorn-button--icon"
            title="Job history"
            aria-label="Job history"
            aria-pressed={overlay === "history"}
            onClick={() => onOverlayButton("history")}
          >
            <History size={16} aria-hidden="true" />
          </button>
        )}
        <button
          type="button"
          className="vorn-button vorn-button--icon header-settings"
          title={settingsTitle}
          aria-label={settingsTitle}
          aria-pressed={overlay === "settings"}
          onClick={() => onOverlayButton("settings")}
        >
          <Settings size={16} aria-hidden="true" />
          {updateReady && <span className="header-update-dot" aria-hidden="true" />}
        </button>
      </nav>
      {account && profile && <Avatar profile={profile} />}
      {account && !jobActive && (
        <button
          type="button"
          className="vorn-button vorn-button--icon"
          title="Sign out of Plumeris"
          aria-label="Sign out of Plumeris"
          onClick={onSignOut}
        >
          <OwnIcon name="logout" size={16} />
        </button>
      )}
    </header>
  );
}
