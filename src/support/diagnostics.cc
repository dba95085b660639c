#include "support/diagnostics.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>

#include "db/files.h"
#include "db/jobs.h"
#include "db/progress.h"
#include "util/held_secrets.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace tarnwick {

namespace {

constexpr std::string_view kGenericLabel = "[path]";
constexpr std::int64_t kProblemLines = 20;
// Known folders shorter than this (a drive root, "/") would match inside far too much text.
constexpr std::size_t kShortestKnownPath = 4;

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_at(std::string_view text, std::size_t at, std::string_view pattern) {
  return at <= text.size() && text.substr(at).starts_with(pattern);
}

bool drive_prefix_at(std::string_view text, std::size_t at) {
  return at + 3 <= text.size() && is_ascii_letter(text[at]) && text[at + 1] == ':' &&
         (text[at + 2] == '\\' || text[at + 2] == '/');
}

// A byte that may follow the "/" of an absolute path: not white space, not another slash and
// not one of the bytes that end a path.
bool starts_a_name(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != 0x7F && c != '/' && c != ':' && c != '"' && c != '\'' && c != ')' && c != ']';
}

// Where an absolute path may begin in running text: after white space, a quote, an opening
// bracket or the "=" and "," of a listing. Not after a letter or digit ("and/or", "1/2") nor
// inside an address ("https://host/path").
bool opens_a_path(char before) {
  return before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == '"' || before == '\'' ||
         before == '(' || before == '[' || before == '=' || before == ',';
}

std::size_t generic_path_start(std::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const bool first = i == 0;
    const char before = first ? '\0' : rest[i - 1];
    if (drive_prefix_at(rest, i) && (first || !is_ascii_alnum(before))) return i;
    const bool spaced = first || before == ' ' || before == '"' || before == '\'';
    if (spaced && (has_at(rest, i, "\\\\") || has_at(rest, i, "/Users/") || has_at(rest, i, "/Volumes/") ||
                   has_at(rest, i, "/home/"))) {
      return i;
    }
    // Linux system errors name files by their absolute paths wherever they mount ("/media",
    // "/mnt", "/run/media", "/tmp"), and sometimes in the home form.
    const bool opened = first || opens_a_path(before);
    if (opened && has_at(rest, i, "~/")) return i;
    if (opened && rest[i] == '/' && i + 1 < rest.size() && starts_a_name(rest[i + 1])) return i;
  }
  return std::string_view::npos;
}

// Where a path that begins at the start of `rest` ends: at the first ": ", quote, ")" or "]"
// after its first byte, else at the end.
std::size_t path_end(std::string_view rest) {
  std::size_t end = rest.size();
  for (std::string_view marker : {": ", "\"", "'", ")", "]"}) {
    const auto at = rest.find(marker, 1);
    if (at != std::string_view::npos && at < end) end = at;
  }
  return end;
}

std::string replace_paths(std::string_view text, const std::vector<KnownPath>& known) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    std::size_t known_at = std::string_view::npos;
    const KnownPath* known_path = nullptr;
    for (const auto& k : known) {
      if (k.path.size() < kShortestKnownPath) continue;
      const auto at = rest.find(k.path);
      if (at < known_at) {
        known_at = at;
        known_path = &k;
      }
    }
    const std::size_t generic_at = generic_path_start(rest);
    if (known_path == nullptr && generic_at == std::string_view::npos) break;
    const bool use_known = known_path != nullptr && known_at <= generic_at;
    const std::size_t at = use_known ? known_at : generic_at;
    out.append(rest.substr(0, at));
    out.append(use_known ? std::string_view(known_path->label) : kGenericLabel);
    rest.remove_prefix(at);
    rest.remove_prefix(path_end(rest));
  }
  out.append(rest);
  return out;
}

bool is_mailbox_byte(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_byte(char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }

std::string replace_email_addresses(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at < from) continue;
    std::size_t begin = at;
    while (begin > from && is_mailbox_byte(text[begin - 1])) --begin;
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_byte(text[end])) ++end;
    // A full stop that ends the sentence is not part of the domain.
    while (end > at + 1 && text[end - 1] == '.') --end;
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    const auto dot = domain.find('.');
    if (begin == at || domain.empty() || dot == 0 || dot == std::string_view::npos) continue;
    out.append(text.substr(from, begin - from));
    out.append("[email]");
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// The last component of a stored relative path (either separator, trailing ones ignored), or
// "file" when there is none to show.
std::string file_name_of(std::string_view rel_path) {
  while (!rel_path.empty() && (rel_path.back() == '/' || rel_path.back() == '\\')) rel_path.remove_suffix(1);
  const auto sep = rel_path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? rel_path : rel_path.substr(sep + 1);
  if (name.empty() || name == "..") return "file";
  return std::string(name);
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

}  // namespace

std::string redact_paths(std::string_view text, const std::vector<KnownPath>& known) {
  // The app's own secrets go before any path is looked for: a path's label could take a part of
  // one and leave the rest, which the value no longer matches.
  return replace_email_addresses(mask_secrets(replace_paths(mask_held_secrets(text), known)));
}

std::string system_text() {
  utsname names{};
  if (::uname(&names) != 0) return "Linux \u00b7 unknown";
  return fmt::format("{} \u00b7 {}", names.sysname, names.machine);
}

Result<std::string> build_diagnostics(const AppFacts& app, const std::optional<gallery::Account>& account,
                                      db::Store& store, bool include_system, bool include_errors) {
  std::vector<std::string> lines;
  if (include_system) {
    lines.push_back(fmt::format("App: Tarnwick {} (build {})", app.version, app.build));
    lines.push_back(fmt::format("System: {}", app.system));
    if (account && account->plan) lines.push_back(fmt::format("Plumeris plan: {}", account->plan->name));
  }
  if (include_errors) {
    auto newest = store.with_conn([](db::Connection& c) {
      return c.first<std::string>("SELECT id FROM jobs ORDER BY created_at DESC LIMIT 1");
    });
    if (!newest) return fail(newest.error());
    if (!*newest) {
      lines.emplace_back("Recent problems: no jobs yet");
    } else {
      const std::string& job_id = **newest;
      auto job = db::load_job(store, job_id);
      if (!job) return fail(job.error());
      std::vector<KnownPath> known{{job->source, "[source]"}};
      auto destinations = db::destination_paths(store, job_id);
      if (!destinations) return fail(destinations.error());
      for (std::size_t i = 0; i < destinations->size(); ++i) {
        known.push_back({(*destinations)[i], fmt::format("[backup {}]", i + 1)});
      }
      if (auto home = home_folder()) known.push_back({*home, "~"});
      auto problems = db::list_attention_items(store, job_id, kProblemLines);
      if (!problems) return fail(problems.error());
      lines.push_back(fmt::format("Last job: {} \u00b7 {} problem(s) listed", job->status, problems->size()));
      for (const auto& problem : *problems) {
        lines.push_back(fmt::format("- {} \u00b7 {}: {}", problem.stage,
                                    redact_paths(file_name_of(problem.rel_path), known),
                                    redact_paths(problem.reason, known)));
      }
    }
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace tarnwick
