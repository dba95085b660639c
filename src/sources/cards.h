// Memory cards: which mounted volumes are camera cards, and the two background threads that
// tell the window whenever that list changes.
//
// "card-events" sleeps until the kernel reports a change of the mount table and then sends an
// empty signal; "card-check" waits for signals and looks again a few times after each burst,
// because a card's filesystem is often mounted a moment after the device appears and a slow
// card may take seconds before its folders can be read. It then keeps looking, more slowly, for
// a while: some volumes show their DCIM folder well after the mount itself (a phone mounted
// through FUSE lists nothing until it is unlocked and trusts the computer, a camera over MTP
// lists its card only once it has read it), and nothing changes in the mount table when they do.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "platform/mounts.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/task_set.h"

namespace tarnwick {

struct Card {
  std::string path;   // the volume's mount point, e.g. /media/anna/EOS_DIGITAL
  std::string label;  // "Card (EOS_DIGITAL)": the mount point's last component
  bool operator==(const Card&) const = default;
};
// {"path": ..., "label": ...}, in that order.
void to_json(Json& j, const Card& card);

// The pauses of one rescan series, each measured from the end of the step before it: the
// first catches a card that is readable at once, the later ones a card that needs longer.
inline constexpr std::array<Clock::Duration, 4> CARD_RESCAN_DELAYS = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(1500), std::chrono::seconds(4), std::chrono::seconds(10)};

// After the series, a rescan every CARD_LATE_RESCAN_EVERY until CARD_LATE_WATCH has passed since
// the last signal. A scan reads the mount table and looks once at the root of each local volume,
// so a dozen more after each change cost next to nothing.
inline constexpr Clock::Duration CARD_LATE_RESCAN_EVERY = std::chrono::seconds(10);
inline constexpr Clock::Duration CARD_LATE_WATCH = std::chrono::minutes(2);

// A signal on the card-watch channel; only its arrival counts.
struct CardSignal {};

// The cards among the given mounts: every volume that has a folder (or a link to one) named
// DCIM at its mount point, sorted by path, each path once. Pseudo and network filesystems are
// never looked into, and neither is a mount point that is not valid UTF-8 (the page could not
// name it back). Blocking: one metadata query per remaining mount. Never fails.
std::vector<Card> cards_on(const std::vector<platform::MountEntry>& mounts);

// The cards mounted now. An unreadable mount table gives no cards. Never fails.
std::vector<Card> scan_card_drives();

// Whether `now` holds a different set of cards from `last`: a different length, or a card of
// `last` that `now` lacks. Order does not count.
bool card_lists_differ(const std::vector<Card>& last, const std::vector<Card>& now);

using CardScanner = std::function<std::vector<Card>()>;

// The body of "card-check". The first scan is the baseline and sends nothing. Then it idles
// until a signal comes, and after it rescans once after each of CARD_RESCAN_DELAYS, then once
// every CARD_LATE_RESCAN_EVERY for as long as a whole pause still ends within CARD_LATE_WATCH of
// the signal, and idles again; a signal during the series or the late watch starts it all again
// from the first pause, with the late watch counted from that signal. Whenever a rescan finds a list that
// differs from the last one, that list becomes the last one and "cards-changed" is emitted
// with it (an emission that fails is dropped). Returns when a stop is requested or when the
// channel has no sender left. `scan` is scan_card_drives outside tests.
void card_rescan_loop(const Receiver<CardSignal>& signals, platform::AppHandle& handle, const Clock& clock,
                      std::stop_token stop, const CardScanner& scan = scan_card_drives);

// Starts "card-check" and "card-events" in `tasks`; both end when `tasks` is asked to stop.
// The mount table is watched from before this returns, so a card mounted afterwards is never
// missed. A thread that cannot be started, or a table that cannot be watched, only leaves the
// application without automatic card updates; nothing is reported. `handle` and `clock` must
// outlive the threads.
void spawn_card_watch_threads(TaskSet& tasks, platform::AppHandle& handle, const Clock& clock);

}  // namespace tarnwick
