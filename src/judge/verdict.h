// The judge's verdict on one photo: a small JPEG of it and a fixed prompt sent to the local
// judge server as a chat completion, the JSON object found in the model's answer, and that
// object read and normalised into a `Reply`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/file_kind.h"
#include "db/judge_reply.h"
#include "llama/llama_server.h"
#include "media/image.h"
#include "util/error.h"

namespace tarnwick::judge {

// The text part of every request: seven lines, no line feed after the last.
extern const std::string_view kJudgePrompt;

// The photo the model sees fits inside this square, and is sent at this JPEG quality.
inline constexpr std::uint32_t kJudgeImageEdge = 896;
inline constexpr std::uint8_t kJudgeImageQuality = 88;
// How long each read of the model's answer may wait for data.
inline constexpr int kJudgeAnswerSeconds = 300;
// How much of a refusing answer's body its sentence quotes, in characters.
inline constexpr std::size_t kJudgeRefusalQuote = 300;

// The photo as the model gets it: shrunk with Catmull-Rom to fit 896 x 896 when larger (kept as
// it is otherwise), 8-bit RGB, JPEG at quality 88, as a "data:image/jpeg;base64," URL. Fails with
// the encoder's error.
Result<std::string> judge_data_url(const Image& photo);

// The chat completion request for one photo: compact JSON, every object's keys in ascending
// byte order, the image before the prompt.
std::string chat_request_body(std::string_view data_url);

// The first JSON object in the model's text: from the first "{" to the "}" that closes it, with
// braces inside strings (and escaped characters in them) not counted. Nothing when there is no
// "{" or the text ends before the object closes.
std::optional<std::string_view> find_json_object(std::string_view content);

// Reads the object the model wrote and normalises it: the moment trimmed, lower-cased and kept
// only when it is one of the judge's labels ("other" otherwise); a negative or null people count
// dropped; keep clamped to 1 to 10; issues trimmed with empty ones dropped; an empty reason
// dropped. A missing or mistyped field, a fractional number or a key given twice fails with
// "The judge's reply wasn't JSON: {}".
Result<Reply> parse_reply_object(std::string_view object_text);

// The verdict in one answer of the server, or the sentence saying why there is none: a status
// other than 200, a body that is not JSON, no message content, no JSON object in it, or an
// object that is not a reply.
Result<Reply> read_chat_answer(const LlamaResponse& answer);

// The judge server as one verdict needs it, so that tests can answer in its place.
struct JudgeServerLink {
  // Makes the server ready and gives where it answers; blocks while it starts.
  std::function<Result<LlamaEndpoint>()> ensure;
  // One chat completion request with this body.
  std::function<Result<LlamaResponse>(const LlamaEndpoint& server, const std::string& body)> exchange;
  // Records that the server was just used, which keeps it from being stopped as idle.
  std::function<void()> touch;
};

// The verdict on one photo. The photo is prepared once; the server is asked at most twice, and
// the second failure is returned. A failure to load or encode the photo (a video, say) is not
// retried; a server that cannot be made ready, an exchange that fails and every bad answer are
// tried once more.
JudgeResult judge_photo(const std::filesystem::path& photo, std::optional<FileKind> kind, const JudgeServerLink& link);
// The same through the application's judge server.
JudgeResult judge_photo(const std::filesystem::path& photo, std::optional<FileKind> kind, LlamaServer& server);

}  // namespace tarnwick::judge
