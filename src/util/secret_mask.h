// Masking the credentials in a text that came from outside (a provider's or the service's error,
// a transport failure naming an address) before it is kept, shown or sent anywhere.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// The text with every credential in it replaced by a label:
//  - first, every secret the process holds (held_secrets.h), by its value in any of its forms,
//    wherever it stands, becomes "[redacted]";
//  - the credential after "Bearer " becomes "[token]" unless it is a plain word ("Bearer of good
//    news": under twelve letters, a capital only first), and what follows "Cookie:" or
//    "Set-Cookie:" up to the end of its line "[cookie]";
//  - in an address's query, the value of a parameter whose name holds "token", "key", "code",
//    "secret", "password", "session", "signature" or "credential", or is "sid" or "sig" (in any
//    case), becomes "[redacted]";
//  - anywhere else, the value of a header or field whose name says it is a credential: it holds
//    "session", "token", "secret", "password", "passwd", "cookie", "authorization", "credential",
//    "signature", "apikey", "accesskey" or "privatekey", or one of its words (split at "_", "-",
//    "." and a change to a capital) is "key", "sid", "auth", "pwd" or "sessid". The value follows
//    "=" or ":" (spaces around allowed, and line breaks, as they stand or JSON-escaped, when a
//    quoted value opens the next line, as pretty-printed JSON writes it), plain or quoted (with '
//    or ", or with \" as in JSON written inside a JSON text), or URL-encoded ("sid%3Dabc",
//    "%22token%22%3A%22abc%22"); it becomes "[redacted]" up to its closing quote, or unquoted up
//    to white space, ";", ",", "&", a quote, a backslash or a closing bracket (their encoded forms
//    too once the "=" or ":" was encoded), and for a cookie up to the end of its line. An authorization's scheme stays:
//    "Authorization: Basic [redacted]". A value that already is a label ("[...]") stays, and so
//    does one under the bare name "session" or "credentials" that holds a space or is a plain
//    word ("Session: Bride prep", "credentials: no Secret Service is running");
//  - a form's "code=" ("device_code=", "user_code="), and the text value of a JSON member "code"
//    or "..._code" (a number, or an error's identifier of lower-case letters and "_" such as
//    "invalid_grant" or "unauthorized", stays);
//  - in an "error_description", every word of twelve or more bytes with letters and digits (or
//    with letters whose case turns inside three times or more), and the word right after "code"
//    (past ":", blanks and an opening quote) when it is quoted, or is not a plain word (a capital
//    only first, under twelve letters) or a number of up to five digits. JSON escapes do not end
//    the value; "\/" is part of a word;
//  - a credential of a well-known form wherever it stands becomes "[token]", glued to a date or
//    after a JSON escape ("\n") too, and right after a letter for the forms no word ends in
//    (GitHub's and Slack's): "ghp_" (gho_, ghu_, ghs_, ghr_) and 30 or more letters and digits;
//    "github_pat_" and 20 or more; "sk-" and letters, digits, "-" and "_" with a part of 16 or
//    more letters and digits both; "xoxb-" (xoxa, xoxp, xoxr, xoxs, xoxe) and 10 or more with a
//    digit; "AKIA" or "ASIA" and exactly 16 of base32's capitals and digits with a digit among
//    the letters (not "ASIANWEDDINGPHOTOS24"); "eyJ" and a JSON web token's three parts (10 or
//    more bytes in the first two).
// Words such as "inside" or "monkey" name nothing, so "Inside: the folder" stays as it is, and
// names such as "sketch-01.jpg" or "ask-me" are no token. Safe
// from any thread.
std::string mask_secrets(std::string_view text);

}  // namespace tarnwick
