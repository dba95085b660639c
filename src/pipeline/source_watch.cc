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

Result<SourceWatch> SourceWatch::look(db::Store& store, const db::JobRecord& job) {
  SourceWatch watch(store, job);
  auto mark = platform::filesystem_mark(job.source);
  if (!mark) return watch;  // gone
  auto card = card_identity(job.source);
  if (!card) return watch;  // it went between the two looks
  auto stored = db::source_identity(store, job.id);
  if (!stored) return fail(stored.error());
  if (!stored->identity) {
    if (auto r = db::record_source_identity(store, job.id, card->text, card->capacity); !r) return fail(r.error());
  } else if (*stored->identity != card->text) {
    watch.foreign_ = true;
    // A job made from a folder inside a volume knew no capacity: its sentence names the folder.
    watch.capacity_ = stored->capacity;
  }
  watch.mark_ = *mark;
  return watch;
}

bool SourceWatch::gone() const {
  if (!mark_ || foreign_) return true;
  auto now = platform::filesystem_mark(job_.source);
  return !now || *now != *mark_;
}

Result<void> SourceWatch::note_gone() const {
  // The statement changes nothing when the same sentence is stored already, so every stage of
  // the pass may note it.
  return db::set_source_problem(store_, job_.id,
                                foreign_ ? not_the_jobs_card_message(job_, capacity_) : source_gone_message(job_));
}

Result<void> SourceWatch::clear_if_present() const {
  if (gone()) return {};
  return db::set_source_problem(store_, job_.id, std::nullopt);
}

}  // namespace tarnwick::pipeline
