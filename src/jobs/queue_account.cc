// The gallery account a job start reads: the saved sign-in, the saved profile's capabilities,
// and the plan after one fresh look at the profile.
#include <utility>

#include "gallery/account.h"
#include "gallery/profile.h"
#include "jobs/queue.h"

namespace tarnwick::jobs {

namespace {

// No plan stays distinct from a plan that allows nothing, though plan_switches treats both alike.
// A plan with raw true and video false gives raw_allowed, and PlanHeld for a job with
// "video_publish".
std::optional<GalleryPlan> plan_of(const std::optional<gallery::Plan>& plan) {
  if (!plan) return std::nullopt;
  return GalleryPlan{plan->raw, plan->video};
}

// Keeps no copy of the sign-in or the plan: each call goes back to the store, so capabilities
// saved by refresh_plan are there for a later has_capability.
class SavedGalleryAccount final : public GalleryAccount {
 public:
  SavedGalleryAccount(std::shared_ptr<db::Store> store, std::shared_ptr<platform::CredentialStore> credentials,
                      std::shared_ptr<http::Client> client, ProfileFetcher fetch)
      : store_(std::move(store)),
        credentials_(std::move(credentials)),
        client_(std::move(client)),
        fetch_(std::move(fetch)) {}

  Result<SignedIn> signed_in_connection() override {
    if (!credentials_) return fail(AppError::msg("Sign in to Plumeris first"));
    auto signed_in = gallery::signed_in_connection(*store_, *credentials_);
    if (!signed_in) return fail(signed_in.error());
    return SignedIn{std::move(signed_in->server), std::move(signed_in->token)};
  }

  bool has_capability(std::string_view word) override { return gallery::account_capabilities(*store_, word); }

  std::optional<GalleryPlan> refresh_plan() override {
    auto connection = signed_in_connection();
    // Without a sign-in there is no plan at all, not even the saved one, and no request is made;
    // the error is dropped because this call has no way to fail.
    if (!connection) return std::nullopt;
    gallery::ProfileFetch answer;
    if (fetch_) {
      answer = fetch_(connection->server, connection->token);
    } else if (client_) {
      answer = gallery::fetch_profile(*client_, connection->server, connection->token);
    } else {
      // With nothing to fetch with, this counts as no answer, so apply_profile_answer falls back
      // to the saved plan.
      answer.kind = gallery::ProfileFetch::Kind::Transient;
    }
    return apply_profile_answer(*store_, connection->server, answer);
  }

 private:
  // Shared ownership keeps the store usable for as long as this account lives. It is dereferenced
  // unchecked, so it must not be null; the credentials and the client may be.
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::shared_ptr<http::Client> client_;
  ProfileFetcher fetch_;
};

}  // namespace

std::optional<GalleryPlan> apply_profile_answer(db::Store& store, std::string_view server,
                                                const gallery::ProfileFetch& answer) {
  using Kind = gallery::ProfileFetch::Kind;
  // Loaded after the answer has arrived, so a sign-in to another service during the request is
  // seen by the server comparison below.
  std::optional<gallery::Account> saved = gallery::load_account(store);
  // A Fetched answer without a profile counts as unreadable and keeps the saved plan.
  const bool fetched = answer.kind == Kind::Fetched && answer.me;
  if (!fetched && answer.kind != Kind::NotFound) {
    // No answer, a refusal or an unreadable answer says nothing about the plan: the one saved
    // stands, and a passing 401 must not take RAW or video publishing away from the account.
    return saved ? plan_of(saved->plan) : std::nullopt;
  }
  std::optional<gallery::Plan> plan = fetched ? answer.me->plan : std::nullopt;
  if (saved && saved->server == server) {
    saved->plan = plan;
    if (fetched) {
      gallery::Profile fresh = gallery::profile_from_me(*answer.me);
      // Copied field by field, so anything else the saved profile holds survives the refresh.
      if (saved->profile) {
        saved->profile->name = fresh.name;
        saved->profile->email = fresh.email;
        saved->profile->capabilities = fresh.capabilities;
        saved->profile->storage = fresh.storage;
        saved->profile->plan = fresh.plan;
      } else {
        saved->profile = std::move(fresh);
      }
    }
    (void)gallery::save_account(store, *saved);
  }
  // The answer's plan is returned even when the save failed or the saved account belongs to
  // another server.
  return plan_of(plan);
}

std::shared_ptr<GalleryAccount> saved_gallery_account(std::shared_ptr<db::Store> store,
                                                      std::shared_ptr<platform::CredentialStore> credentials,
                                                      std::shared_ptr<http::Client> client, ProfileFetcher fetch) {
  return std::make_shared<SavedGalleryAccount>(std::move(store), std::move(credentials), std::move(client),
                                               std::move(fetch));
}

}  // namespace tarnwick::jobs
