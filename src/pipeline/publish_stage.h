// Photo publishing: each finished preview goes to the job's gallery, and the asset id the
// service answers is recorded. A passing failure (no answer, a busy or failing service) is tried
// again after 2, 4, 8, 16 and then every 30 seconds for as long as the job runs, with the job's
// offline flag on while uploads wait; any other refusal marks the photo "failed" with the
// service's sentence and the worker goes on. A success answer that cannot be read is waited out
// the same way, but only a few times per photo: a service that answers so does not mend while
// the job waits, and the photographer is told instead of being left with a job that never ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "pipeline/gallery_context.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::pipeline {

// How many photo-publish workers a pass starts: uploads in flight per job.
inline constexpr std::size_t kPhotoPublishWorkers = 3;
// The longest wait between two attempts at one photo.
inline constexpr Clock::Duration kPublishWaitCap = std::chrono::seconds(30);

inline constexpr std::string_view kQueuedBeforeVerified = "Upload queued before the original was verified";

// The unreadable answers one photo is given, the waits between them as for passing failures.
inline constexpr std::uint32_t kUnreadableAnswersPerPhoto = 5;
// The photo's problem when no photo of the pass got through either: the pass publishes no more,
// and this one item stands for all its photos left unpublished.
inline constexpr std::string_view kUploadAnswersUnreadable =
    "Plumeris kept answering uploads in a form Tarnwick can't read · publishing stopped until you retry";
// The photo's problem when other photos of the pass went up meanwhile.
inline constexpr std::string_view kPhotoAnswersUnreadable =
    "Plumeris kept answering this photo's upload in a form Tarnwick can't read · not published";

// The name the gallery shows for a photo whose name on the destinations is `name` (its dest_rel,
// else its rel_path): the last component's stem and ".jpg". The stem drops the last dot and what
// follows, except that a name whose only dot leads it is kept whole; a name with no last
// component (empty, or ending in "..") or a stem that is not valid UTF-8 gives "photo".
std::string upload_file_name(std::string_view name);

// One photo-publish worker of a pass. Takes file ids from `queue` until it is closed and drained;
// for each reads the photo's source digest, preview and face counts once, then attempts the
// upload, passing the pause gate before every attempt, until it is published or refused for
// good. A preview that cannot be read marks that photo "failed" (the next pass makes it again
// after a retry). Once the pass's publishing has stopped on unreadable answers (see
// PublishingState), the worker drains its queue and leaves every photo it takes as it is. Ends
// with success when the queue ends, the job is stopped or `stop` is requested (the photo in hand
// keeps its status). Ends with an error when a queued photo has no source digest
// (kQueuedBeforeVerified), an id is not in the pass's files, or the store fails. Blocks: run it
// on a thread of its own.
Result<void> photo_publish_stage(const GalleryTask& task, Receiver<std::int64_t> queue, std::stop_token stop = {},
                                 const Clock& clock = system_clock());

}  // namespace tarnwick::pipeline
