#include "pipeline/source_watch.h"

#include <fmt/format.h>

#include "db/jobs.h"
#include "sources/card_identity.h"
#include "util/text.h"

namespace tarnwick::pipeline {

std::string source_gone_message(const db::JobRecord& job) {
  const std::string& name = job.source_label.empty() ? job.source : job.source_label;
  return fmt::format("{} was removed before every file was copied. Put the card back and press Retry.", name);
}

std::string not_the_jobs_card_message(const db::JobRecord& job, std::optional<std::uint64_t> capacity) {
  if (!capacity) {
    return fmt::format("The folder {} is not the folder this job started with: put that folder back and press Retry.",
                       job.source);
  }
  const std::string& name = job.source_label.empty() ? job.source : job.source_label;
  return fmt::format(
      "The card in the reader is not the card this job started with ({}, {}): put that card back and press Retry.", name,
      byte_size_text(*capacity));
}

Result<SourceWatch::Seen> SourceWatch::look_at(db::Store& store, const db::JobRecord& job) {
  auto stored = db::source_identity(store, job.id);
  if (!stored) return fail(stored.error());
  Seen seen;
  auto mark = platform::filesystem_mark(job.source);
  auto card = mark ? card_identity(job.source) : Result<CardIdentity>(fail(mark.error()));
  if (mark && card) {
    if (!stored->identity) {
      if (auto r = db::record_source_identity(store, job.id, card->text, card->capacity); !r) return fail(r.error());
    }
    if (!stored->identity || *stored->identity == card->text) {
      seen.mark = *mark;
      return seen;
    }
  }
  // Not the job's card at its path (nothing there, or another card): the card may have come back
  // at another mount point, where the job follows it rather than call it removed.
  if (stored->identity) {
    const bool whole_volume = stored->capacity.has_value();
    if (auto elsewhere = find_card_elsewhere(job.source, *stored->identity, whole_volume)) {
      if (auto r = db::set_job_source(store, job.id, elsewhere->string()); !r) return fail(r.error());
      seen.moved_to = elsewhere->string();
      return seen;
    }
  }
  if (!mark || !card) return seen;  // gone (or went between the two looks)
  // A whole card's path that is no mount's root any more is the reader's mount point left
  // behind by the card pulled out, not another card: the card is gone, and may come back.
  if (stored->capacity && !card->capacity) return seen;
  seen.foreign = true;
  // A job made from a folder inside a volume knew no capacity: its sentence names the folder.
  seen.capacity = stored->capacity;
  seen.mark = *mark;
  return seen;
}

Result<SourceWatch> SourceWatch::look(db::Store& store, const db::JobRecord& job) {
  SourceWatch watch(store, job);
  auto seen = look_at(store, job);
  if (!seen) return fail(seen.error());
  watch.seen_ = std::move(*seen);
  return watch;
}

Result<void> SourceWatch::look_again() const {
  auto seen = look_at(store_, job_);
  if (!seen) return fail(seen.error());
  std::lock_guard lock(*mu_);
  // Once another card was found, or the job's own at another place, the pass copies nothing more
  // from the source's path, whatever comes.
  if (seen_.foreign || seen_.moved_to) return {};
  seen_ = std::move(*seen);
  return {};
}

SourceWatch::Seen SourceWatch::seen() const {
  std::lock_guard lock(*mu_);
  return seen_;
}

bool SourceWatch::gone() const {
  const Seen seen = this->seen();
  if (!seen.mark || seen.foreign || seen.moved_to) return true;
  auto now = platform::filesystem_mark(job_.source);
  return !now || *now != *seen.mark;
}

bool SourceWatch::moved() const { return seen().moved_to.has_value(); }

Result<void> SourceWatch::note_gone() const {
  const Seen seen = this->seen();
  // Not gone: the next pass copies from where the card is now.
  if (seen.moved_to) return {};
  // The statement changes nothing when the same sentence is stored already, so every stage of
  // the pass may note it.
  return db::set_source_problem(store_, job_.id,
                                seen.foreign ? not_the_jobs_card_message(job_, seen.capacity) : source_gone_message(job_));
}

Result<void> SourceWatch::clear_if_present() const {
  if (gone()) return {};
  return db::set_source_problem(store_, job_.id, std::nullopt);
}

}  // namespace tarnwick::pipeline
