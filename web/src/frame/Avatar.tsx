import type { Profile } from "../bridge";
import { initials } from "../format";

/** The signed-in photographer: picture (or initials), name and e-mail. */
export function Avatar({ profile }: { profile: Profile }) {
  const shownName = profile.name.trim() !== "" ? profile.name : profile.email;
  return (
    <div className="avatar" title={profile.email}>
      {profile.avatar ? (
        <img className="avatar-picture" src={profile.avatar} alt="" width={28} height={28} />
      ) : (
        <span className="avatar-picture avatar-initials" aria-hidden="true">
          {initials(profile.name) || initials(profile.email)}
        </span>
      )}
      <span className="avatar-text">
        <span className="avatar-name">{shownName}</span>
        <span className="avatar-email">{profile.email}</span>
      </span>
    </div>
  );
}
