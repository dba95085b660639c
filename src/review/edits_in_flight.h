// The photos whose review edit is under way (lock "review edits"), so that an approval never moves a
// photo on while its preview is being rendered again: the gallery would receive the preview from
// before the edit, or the user's edit would be lost on a photo already published.
//
// An approval of a photo being edited is not waited for (the render runs on the blocking pool,
// where an approval waiting for it could take the very thread it needs); it is handed to the edit,
// which moves the photo on as it finishes. Lock order: "review edits", then the store's lock;
// neither is held across the render.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tarnwick::review {

class EditsInFlight {
 public:
  // Moves one photo on from "review" (runs under the lock, with the store's lock taken inside);
  // true when it moved, or the store's error.
  using MoveOn = std::function<Result<bool>(std::int64_t file_id)>;

  // Counts an edit of the photo as under way until end_edit. Several edits of one photo may run.
  void begin_edit(std::string_view job_id, std::int64_t file_id);

  // Ends one edit of the photo. When it was the last one and an approval came meanwhile, moves
  // the photo on with `move_on`, under the lock, so no new edit can slip in between; true when
  // the photo moved.
  Result<bool> end_edit(std::string_view job_id, std::int64_t file_id, const MoveOn& move_on);

  // For each photo in order: one being edited is left to its edit (which moves it on as it ends);
  // any other is moved on now with `move_on`, under the lock, and added to `moved` when it moved.
  // The first failing move ends the call with its error; the moves before it stay.
  Result<void> approve(std::string_view job_id, const std::vector<std::int64_t>& file_ids, const MoveOn& move_on,
                       std::vector<std::int64_t>& moved);

 private:
  struct Photo {
    int edits = 0;
    bool approve_after = false;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, std::int64_t>, Photo, std::less<>> photos_;
};

}  // namespace tarnwick::review
