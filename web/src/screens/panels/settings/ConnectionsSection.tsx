// Connections: the cloud accounts jobs can back up to, each connected through a sign-in in the
// browser and disconnected here (which also revokes Tarnwick's access at the provider).
import { useCallback, useEffect, useRef, useState } from "react";
import type { CloudConnection } from "../../../cloudDestinations";
import { Button } from "../../../controls/Button";
import { TryAgain } from "../../../controls/TryAgain";
import { errorText } from "../../../errors";
import type { CloudProviderValue } from "../../../format";
import { useReading } from "../../../reading";
import type { SettingsProps } from "../SettingsPanel";
import "./settings.css";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "18 Dec 2026" on this computer's calendar, or null for a time that cannot be read. */
function localDate(when: string): string | null {
  const d = new Date(when);
  if (Number.isNaN(d.getTime())) return null;
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

/** What a row says under the provider's name. */
function rowLine(row: CloudConnection, connecting: boolean): string {
  const name = row.name ?? row.provider;
  if (connecting) return `Waiting for ${name} in your browser…`;
  if (row.connected) {
    const since = row.connectedAt ? localDate(row.connectedAt) : null;
    return `${row.account || "Connected"}${since ? ` · since ${since}` : ""}`;
  }
  return row.available ? "Not connected" : "Not available in this build of Tarnwick";
}

// A sign-in the photographer cancelled (here or in the browser) is no failure worth a line.
const cancelled = (e: unknown) => errorText(e).includes("cancelled");

export function ConnectionsSection({ backend, account }: SettingsProps) {
  // Only the newest read of the list is shown: a slow read must not put back a row that an
  // answer heard since has changed.
  const list = useReading(
    useCallback(
      () => backend.cloudConnections().then((answer) => (Array.isArray(answer) ? (answer as unknown as CloudConnection[]) : [])),
      [backend],
    ),
  );
  const rows = list.value;
  const [connecting, setConnecting] = useState<CloudProviderValue | null>(null);
  const [disconnecting, setDisconnecting] = useState<CloudProviderValue | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const connect = (provider: CloudProviderValue) => {
    setError(null);
    setNotice(null);
    setConnecting(provider);
    backend.cloudConnect(provider).then(
      (answer) => {
        if (!live.current) return;
        const row = answer as unknown as CloudConnection;
        list.take((old) => (old ?? []).map((r) => (r.provider === row.provider ? row : r)));
        setConnecting(null);
      },
      (e) => {
        if (!live.current) return;
        setConnecting(null);
        if (!cancelled(e)) setError(errorText(e));
      },
    );
  };

  const cancel = () => {
    backend.cloudCancelConnect().catch((e) => live.current && setError(errorText(e)));
  };

  const disconnect = (row: CloudConnection) => {
    setError(null);
    setNotice(null);
    setDisconnecting(row.provider);
    backend
      .cloudDisconnect(row.provider)
      .then(
        () => live.current && setNotice(`${row.name ?? row.provider} is disconnected and Tarnwick's access was revoked.`),
        (e) => live.current && !cancelled(e) && setError(errorText(e)),
      )
      // Whether or not the provider took the revocation, the stored connection may have changed.
      .then(() => list.again())
      .finally(() => live.current && setDisconnecting(null));
  };

  return (
    <section className="settings-section" aria-label="Cloud storage">
      <h2 className="card-title">Cloud storage</h2>
      {!account && <p className="caption">Sign in to Plumeris first. Connections belong to your Plumeris account.</p>}
      {list.failure && <TryAgain text={list.failure} onRetry={list.again} />}
      {rows === null && !list.failure && <p className="caption">Reading connections…</p>}
      {rows && (
        <ul className="connections-list">
          {rows.map((row) => {
            const name = row.name ?? row.provider;
            const waiting = connecting === row.provider;
            return (
              <li key={row.provider} className="connections-row" aria-label={name}>
                <div className="connections-text">
                  <span className="vorn-label">
                    {name}
                    {row.connected && <span className="vorn-chip vorn-tone-success">Connected</span>}
                  </span>
                  <span className="caption">{rowLine(row, waiting)}</span>
                </div>
                {waiting ? (
                  <Button onClick={cancel}>Cancel</Button>
                ) : row.connected ? (
                  <Button loading={disconnecting === row.provider} onClick={() => disconnect(row)}>
                    Disconnect
                  </Button>
                ) : (
                  <Button disabled={!row.available || !account || connecting !== null} onClick={() => connect(row.provider)}>
                    Connect
                  </Button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {notice && (
        <p className="caption" role="status">
          {notice}
        </p>
      )}
      {error && (
        <p className="vorn-alert vorn-alert--danger" role="alert">
          {error}
        </p>
      )}
      <p className="caption settings-note">
        Connected folders appear as backup destinations in job setup. Tarnwick only writes there: it never reads back,
        syncs or deletes your files. Google Drive shows only folders Tarnwick created.
      </p>
    </section>
  );
}
