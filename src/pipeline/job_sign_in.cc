/*
 * Checks the stored account against the job's own row first, and only then takes the token from
 * the live connection; a failed read ends as no access, not as an error.
 */
#include "pipeline/job_sign_in.h"

#include "gallery/account.h"
#include "jobs/queue.h"

namespace tarnwick::pipeline {

std::optional<gallery::GalleryAccess> job_sign_in(const jobs::JobsContext& state, const std::string& job_id) {
  db::Store& store = *state.store;
  const auto account = gallery::load_account(store);
  if (!account) return std::nullopt;
  auto same = store.with_conn([&](db::Connection& c) {
    return c.first<std::optional<std::int64_t>>("SELECT server = ?2 AND workspace_id = ?3 FROM jobs WHERE id = ?1",
                                                job_id, account->server, account->workspace.id);
  });
  // The layers are a failed query, no such job, a NULL comparison (the job's server or workspace
  // unset) and 0 for a mismatch.
  if (!same || !*same || !**same || ***same == 0) return std::nullopt;
  auto signed_in = jobs::gallery_account_of(state)->signed_in_connection();
  // The connection is fetched after the account was compared, so its server is matched again.
  if (!signed_in || signed_in->server != account->server) return std::nullopt;
  return gallery::GalleryAccess{signed_in->server, signed_in->token, state.gallery_client};
}

}  // namespace tarnwick::pipeline
