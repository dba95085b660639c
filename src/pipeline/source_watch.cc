#include "pipeline/source_watch.h"

#include <fmt/format.h>

#include "db/jobs.h"

namespace tarnwick::pipeline {

std::string source_gone_message(const db::JobRecord& job) {
  const std::string& name = job.source_label.empty() ? job.source : job.source_label;
  return fmt::format("{} was removed before every file was copied. Put the card back and press Retry.", name);
}

SourceWatch::SourceWatch(db::Store& store, const db::JobRecord& job) : store_(store), job_(job) {
  if (auto mark = platform::filesystem_mark(job.source)) mark_ = *mark;
}

bool SourceWatch::gone() const {
  if (!mark_) return true;
  auto now = platform::filesystem_mark(job_.source);
  return !now || *now != *mark_;
}

Result<void> SourceWatch::note_gone() const {
  // The statement changes nothing when the same sentence is stored already, so every stage of
  // the pass may note it.
  return db::set_source_problem(store_, job_.id, source_gone_message(job_));
}

Result<void> SourceWatch::clear_if_present() const {
  if (gone()) return {};
  return db::set_source_problem(store_, job_.id, std::nullopt);
}

}  // namespace tarnwick::pipeline
