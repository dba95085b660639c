/*
 * Turns text made of a prefix, a provider key, '?' and a form-encoded query into a cloud
 * destination, or nothing when the prefix, a known provider, the '?' or the folder is missing.
 */
#include "db/cloud_destination.h"

#include "util/text.h"

namespace tarnwick {

std::optional<CloudDestination> parse_cloud_destination(std::string_view text) {
  if (!has_cloud_prefix(text)) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t question = text.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const auto provider = provider_from_key(text.substr(0, question));
  if (!provider) return std::nullopt;

  std::optional<std::string> folder;
  std::string label;
  std::string_view query = text.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // With no '&' left, amp is npos: this takes the whole rest and the next line empties query,
    // ending the loop.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Decoding only after both splits keeps an encoded '&' or '=' inside a value from acting as a
    // separator.
    const std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (name == "folder") {
      folder = std::move(value);
    } else if (name == "label") {
      // A repeated name overwrites, so the last one wins.
      label = std::move(value);
    }
  }
  // The folder id alone says where files go; without it there is nowhere to copy to.
  if (!folder) return std::nullopt;
  return CloudDestination{*provider, std::move(*folder), std::move(label)};
}

}  // namespace tarnwick
