// Whether the card a pass copies from is still there, and is the job's card. A card pulled out
// mid-copy (or a source folder renamed away) makes every file still to come fail on its own with
// the system's words ("No such file or directory"), thousands of them for one cause; another
// card put in its place (the second camera body's, under the same label, with the same folders
// and file names) would be copied into the job as its own. The copy stages ask this instead,
// leave those files pending, and the job says once what happened and how to go on.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/records.h"
#include "db/store.h"
#include "platform/filesystem_identity.h"
#include "util/error.h"

namespace tarnwick::pipeline {

class SourceWatch {
 public:
  // Marks the job's source as the pass finds it, and compares it with the card the job was
  // made from (sources/card_identity.h): a source missing already is gone, another card in its
  // place is not the job's. Either way, when the job's card is mounted at another place now, the
  // job's source is moved there in the store and the watch says moved(): this pass reads nothing
  // more from the old path, and the next one reads from the new. A job stored before identities
  // were kept takes the one found now. Fails only on the store.
  static Result<SourceWatch> look(db::Store& store, const db::JobRecord& job);

  // True when the source folder is missing, is another card than the job's, was found at another
  // place (moved), or is no longer on
  // the filesystem it was on when the watch began (an unmounted card leaves an empty mount
  // point, or nothing, behind). One statx and one statfs; safe from several threads.
  //
  // Between two files of a running copy the mount id tells a card put in at the same device
  // node from the one pulled: the copy held a file of the old mount open until a moment ago, so
  // its id was not free to give. A pause holds nothing: after one, a stage calls look_again.
  bool gone() const;

  // Looks at the source again as at the pass's start (its identity against the job's card's),
  // for a stage going on after a pause, while which another card may have taken the job card's
  // place, device node and even mount id. Safe from several threads. Fails only on the store.
  Result<void> look_again() const;

  // Stores, once per watch, the job's one sentence for a source that went away or is another
  // card: the copies left are pending, and a retry with the job's card back takes them up. A card
  // that moved stores nothing: it is there, and the next pass copies from it.
  Result<void> note_gone() const;

  // Whether the job's card was found at another mount point and the job's source moved there.
  // The pass that sees it ends, and the runner starts the next one at once.
  bool moved() const;

  // Clears a problem an earlier pass stored, when the job's card is here again.
  Result<void> clear_if_present() const;

 private:
  SourceWatch(db::Store& store, const db::JobRecord& job) : store_(store), job_(job) {}

  // What a look found.
  struct Seen {
    std::optional<platform::FilesystemMark> mark;  // none: gone
    bool foreign = false;                          // another card than the job's
    std::optional<std::uint64_t> capacity;         // the job's card's, for the sentence
    std::optional<std::string> moved_to;           // where the job's card is now, stored as its source
  };
  static Result<Seen> look_at(db::Store& store, const db::JobRecord& job);
  Seen seen() const;

  db::Store& store_;
  const db::JobRecord& job_;
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();  // guards seen_; movable with the watch
  mutable Seen seen_;
};

// "EOS_DIGITAL was removed before every file was copied. Put the card back and press Retry."
std::string source_gone_message(const db::JobRecord& job);

// "The card in the reader is not the card this job started with (EOS_DIGITAL, 63.9 GB): put that
// card back and press Retry.", without the capacity when the job does not know it; for a source
// that is a folder inside a volume, "The folder <path> is not the folder this job started with:
// put that folder back and press Retry."
std::string not_the_jobs_card_message(const db::JobRecord& job, std::optional<std::uint64_t> capacity);

}  // namespace tarnwick::pipeline
