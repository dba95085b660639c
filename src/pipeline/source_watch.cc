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
  Seen seen;
  auto mark = platform::filesystem_mark(job.source);
  if (!mark) return seen;  // gone
  auto card = card_identity(job.source);
  if (!card) return seen;  // it went between the two looks
  auto stored = db::source_identity(store, job.id);
  if (!stored) return fail(stored.error());
  if (!stored->identity) {
    if (auto r = db::record_source_identity(store, job.id, card->text, card->capacity); !r) return fail(r.error());
  } else if (*stored->identity != card->text) {
    seen.foreign = true;
    // A job made from a folder inside a volume knew no capacity: its sentence names the folder.
    seen.capacity = stored->capacity;
  }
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
  // Once another card was found, the pass copies nothing more from the source, whatever comes.
  if (seen_.foreign) return {};
  seen_ = std::move(*seen);
  return {};
}

SourceWatch::Seen SourceWatch::seen() const {
  std::lock_guard lock(*mu_);
  return seen_;
}

bool SourceWatch::gone() const {
  const Seen seen = this->seen();
  if (!seen.mark || seen.foreign) return true;
  auto now = platform::filesystem_mark(job_.source);
  return !now || *now != *seen.mark;
}

Result<void> SourceWatch::note_gone() const {
  const Seen seen = this->seen();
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
