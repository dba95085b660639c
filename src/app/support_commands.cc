/*
 * Answers three support requests: the address, the report mail and the diagnostics text. The last
 * two share one path: they hand their values to the blocking pool, wait with get(), pass a refusal
 * on as an error and turn a thrown exception into a message. The table at the end binds each
 * function to its command name, mode and argument names.
 */
#include "app/support_commands.h"

#include <fmt/format.h>

#include <exception>

#include "app/settings_commands.h"
#include "gallery/account.h"
#include "support/diagnostics.h"
#include "support/report.h"

namespace tarnwick {

Result<Json> send_report(AppState& state, std::string kind, std::string subject, std::string body) {
  try {
    // The job carries its own strings and opener handle, so it never reaches back into `state`
    // from the pool.
    auto sent = state.blocking
                    ->submit([opener = state.opener, kind = std::move(kind), subject = std::move(subject),
                              body = std::move(body)] {
                      return compose_report_mail(*opener, support_address(), kind, subject, body);
                    })
                    .get();
    if (!sent) return fail(sent.error());
    return Json(nullptr);
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Report crashed: {}", e.what())));
  }
}

Result<Json> report_diagnostics(AppState& state, bool include_system, bool include_errors) {
  try {
    // The same version and build that app_info shows; the system as uname names it.
    const AppInfo info = app_info(state);
    AppFacts app{info.version, info.build, system_text()};
    // Loaded before the hand-over but inside the try, so an exception here also answers with the
    // crash text.
    std::optional<gallery::Account> account = gallery::load_account(*state.store);
    auto text = state.blocking
                    ->submit([app = std::move(app), account = std::move(account), store = state.store,
                              include_system, include_errors] {
                      return build_diagnostics(app, account, *store, include_system, include_errors);
                    })
                    .get();
    if (!text) return fail(text.error());
    return Json(*text);
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Diagnostics crashed: {}", e.what())));
  }
}

Json support_address_command() {
  std::string address = support_address();
  if (address.empty()) return Json(nullptr);
  return Json(std::move(address));
}

namespace {

// The names after the mode stand in the order of the parameters after `state`.
constexpr CommandSpec kSupportCommands[] = {
    command<&support_address_command>("support_address", Mode::Sync),
    command<&send_report>("send_report", Mode::Async, "kind", "subject", "body"),
    command<&report_diagnostics>("report_diagnostics", Mode::Async, "includeSystem", "includeErrors"),
};

}  // namespace

std::span<const CommandSpec> support_commands() { return kSupportCommands; }

}  // namespace tarnwick
