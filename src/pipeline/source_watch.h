// Whether the card a pass copies from is still there. A card pulled out mid-copy (or a source
// folder renamed away) makes every file still to come fail on its own with the system's words
// ("No such file or directory"), thousands of them for one cause; the copy stages ask this
// instead, leave those files pending, and the job says once what happened and how to go on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "db/records.h"
#include "db/store.h"
#include "platform/filesystem_identity.h"
#include "util/error.h"

namespace tarnwick::pipeline {

class SourceWatch {
 public:
  // Marks the job's source folder as the pass finds it; a source missing already is gone.
  SourceWatch(db::Store& store, const db::JobRecord& job);

  // True when the source folder is missing, or is no longer on the filesystem it was on when
  // the watch began (an unmounted card leaves an empty mount point, or nothing, behind). One
  // stat and one statfs; safe from several threads.
  bool gone() const;

  // Stores, once per watch, the job's one sentence for a source that went away: the copies
  // left are pending, and a retry with the card back takes them up.
  Result<void> note_gone() const;

  // Clears a problem an earlier pass stored, when the source is here again.
  Result<void> clear_if_present() const;

 private:
  db::Store& store_;
  const db::JobRecord& job_;
  std::optional<platform::FilesystemMark> mark_;
};

// "EOS_DIGITAL was removed before every file was copied. Put the card back and press Retry."
std::string source_gone_message(const db::JobRecord& job);

}  // namespace tarnwick::pipeline
