// What a drop onto the window names: the text/uri-list a file manager sends, as local paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// The local paths of a text/uri-list (RFC 2483): one URI a line, lines ending in CRLF or LF,
// "#" lines and blank lines skipped. Only file URIs of this computer count ("file:///p",
// "file://localhost/p", "file:/p"); their percent escapes are decoded. Left out: other schemes,
// another host's files, a path holding NUL or a malformed escape, and a path that is not UTF-8
// (the page could not send it back unchanged). In the list's order. Pure.
std::vector<std::string> paths_from_uri_list(std::string_view text);

}  // namespace tarnwick::platform
