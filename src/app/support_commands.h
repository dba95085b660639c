// Commands of the support report: the e-mail draft and its diagnostics text.
#pragma once

#include <span>
#include <string>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> support_commands();

// support_address: the address the report draft goes to, as the page shows it and puts in the
// copied draft; null when this build names none, so the page never shows an invented one.
Json support_address_command();

// send_report: the report as a "mailto:" draft to the support address, opened by the app's
// opener on the blocking pool; answers null, or the report's refusal or the opener's failure.
// A body that fails unexpectedly answers "Report crashed: " and the failure.
Result<Json> send_report(AppState& state, std::string kind, std::string subject, std::string body);

// report_diagnostics: the diagnostics text as a JSON string, built on the blocking pool. A body
// that fails unexpectedly answers "Diagnostics crashed: " and the failure.
Result<Json> report_diagnostics(AppState& state, bool include_system, bool include_errors);

}  // namespace tarnwick
