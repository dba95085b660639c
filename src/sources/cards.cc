#include "sources/cards.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

std::string card_label(const fs::path& mount_point) {
  std::string name = mount_point.filename().string();
  return fmt::format("Card ({})", name.empty() ? mount_point.string() : name);
}

}  // namespace

void to_json(Json& j, const Card& card) { j = Json{{"path", card.path}, {"label", card.label}}; }

std::vector<Card> cards_on(const std::vector<platform::MountEntry>& mounts) {
  // Only the last entry on a mount point is visible there; it decides what the path is.
  std::map<std::string, const platform::MountEntry*> visible;
  for (const auto& m : mounts) visible[m.mount_point.string()] = &m;

  std::vector<Card> cards;  // the map's order is byte order of the path
  for (const auto& [path, m] : visible) {
    if (platform::is_pseudo_filesystem(m->fs_type) || platform::is_network_filesystem(m->fs_type, m->source)) {
      continue;
    }
    if (!is_valid_utf8(path)) continue;
    // stat follows a link, so a DCIM link to a folder counts; a file named DCIM does not.
    struct stat st {};
    if (::stat((m->mount_point / "DCIM").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    cards.push_back(Card{path, card_label(m->mount_point)});
  }
  return cards;
}

std::vector<Card> scan_card_drives() {
  auto mounts = platform::read_mounts();
  if (!mounts) return {};
  return cards_on(*mounts);
}

bool card_lists_differ(const std::vector<Card>& last, const std::vector<Card>& now) {
  if (last.size() != now.size()) return true;
  return std::any_of(last.begin(), last.end(),
                     [&](const Card& c) { return std::find(now.begin(), now.end(), c) == now.end(); });
}

void card_rescan_loop(const Receiver<CardSignal>& signals, platform::AppHandle& handle, const Clock& clock,
                      std::stop_token stop, const CardScanner& scan) {
  std::vector<Card> last = scan();
  for (;;) {
    // Idle: nothing is looked at until the mount table changes.
    if (!signals.recv_for(Clock::Duration::max(), clock, stop)) return;  // stopped, or no sender left
    Clock::SteadyTime late_until = clock.deadline_after(CARD_LATE_WATCH);
    for (std::size_t index = 0;;) {
      Clock::Duration pause = CARD_LATE_RESCAN_EVERY;
      if (index < CARD_RESCAN_DELAYS.size()) {
        pause = CARD_RESCAN_DELAYS[index];
      } else if (clock.deadline_after(pause) > late_until) {
        break;  // the late watch is over
      }
      const Clock::SteadyTime due = clock.deadline_after(pause);
      if (signals.recv_for(pause, clock, stop)) {
        // Queued signals are taken one after another here, so a burst costs one rescan a
        // quarter-second after its last signal.
        index = 0;
        late_until = clock.deadline_after(CARD_LATE_WATCH);
        continue;
      }
      // Without a signal the wait ends early only on a stop or when the last sender is gone.
      if (stop.stop_requested() || clock.steady_now() < due) return;
      std::vector<Card> now = scan();
      if (card_lists_differ(last, now)) {
        last = now;
        try {
          handle.emit("cards-changed", Json(now));
        } catch (const std::exception&) {
          // Dropped: the last list has moved on, and the page asks for the list again when the
          // window next gains focus.
        }
      }
      ++index;
    }
  }
}

void spawn_card_watch_threads(TaskSet& tasks, platform::AppHandle& handle, const Clock& clock) {
  auto [sender, receiver] = make_channel<CardSignal>();
  // Opened before either thread starts, so a mount made after this call returns is reported.
  auto watch = platform::MountTableWatch::open();
  try {
    if (!tasks.spawn("card-check", [receiver = std::move(receiver), &handle, &clock](std::stop_token stop) {
          card_rescan_loop(receiver, handle, clock, stop);
        })) {
      return;
    }
  } catch (const std::system_error&) {
    return;
  }
  // Without a watch the sender goes with this function, and "card-check" ends after its
  // baseline: list_cards still answers, only the automatic updates are missing.
  if (!watch) return;
  try {
    tasks.spawn("card-events", [watch = std::move(*watch), sender = std::move(sender)](std::stop_token stop) mutable {
      (void)watch.run(stop, [&sender] { (void)sender.send(CardSignal{}); });
    });
  } catch (const std::system_error&) {
  }
}

}  // namespace tarnwick
