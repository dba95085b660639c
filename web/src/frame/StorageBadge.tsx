import { storageBadge } from "../format";
import type { Account } from "../bridge";

/** How full the studio's Plumeris storage is; absent when the service reports no quota. */
export function StorageBadge({ account }: { account: Account }) {
  const badge = storageBadge(account.profile?.storage, account.plan?.name);
  if (!badge) return null;
  return (
    <div className={`storage vorn-tone-${badge.tone}`} title={badge.title}>
      <span className="storage-label">{badge.label}</span>
      <span
        className="storage-bar"
        role="progressbar"
        aria-label="Plumeris storage used"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(badge.percent)}
      >
        <span className="storage-fill" style={{ width: `${badge.percent}%` }} />
      </span>
    </div>
  );
}
