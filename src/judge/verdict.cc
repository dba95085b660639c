/*
 * Turns one photo into a normalised reply, or an error, through a local chat model. The photo is
 * shrunk, encoded and put in a request body once, then up to two attempts send that body. An
 * answer passes through two JSON layers: the server's envelope, then the object found inside the
 * model's free text, which is read into a raw form and tidied. The outcome of one step decides
 * whether the next runs, and a failure at any of them travels back as a sentence. The functions
 * keep no state between calls; what concurrent calls may share is the server behind the link.
 */
#include "judge/verdict.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "cull/cull_worker.h"
#include "media/image_codecs.h"
#include "media/resample.h"
#include "util/json.h"
#include "util/text.h"

namespace tarnwick::judge {
namespace {

// The labels the prompt offers, in its order.
constexpr std::array<std::string_view, 22> kMoments = {
    "getting ready",     "details",           "rings",        "first look",    "ceremony",    "kiss",
    "couple portrait",   "bride portrait",    "groom portrait", "bride with family", "groom with family",
    "family group",      "bridal party",      "guests",       "entrance",      "reception",   "first dance",
    "dancing",           "speeches",          "cake",         "venue",         "other",
};

// The model the request names, and the longest answer it allows.
constexpr std::string_view kJudgeServedModel = "gemma-4-e4b-it";
// An answer that hits this limit stops in mid-object, so its braces never balance:
// find_json_object gives nothing and the attempt counts as failed.
constexpr int kJudgeMaxTokens = 220;

// The text without the Unicode white space around it. The text comes out of a JSON string,
// which the reader has already checked to be UTF-8, so decoding it loses nothing.
std::string trim_white_space(std::string_view text) {
  // Works on whole code points, since some Unicode spaces take several bytes. Text that is all
  // white space leaves begin equal to end and gives an empty string, which normalise relies on to
  // drop blank issues and reasons.
  const std::u32string chars = decode_utf8_lossy(text);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_unicode_white_space(chars[begin])) ++begin;
  while (end > begin && is_unicode_white_space(chars[end - 1])) --end;
  return encode_utf8(std::u32string_view(chars).substr(begin, end - begin));
}

// The first `count` characters of a body that is already valid UTF-8 (the exchange replaced any
// bad bytes), so that a quoted refusal never ends in half a character.
std::string first_characters(std::string_view text, std::size_t count) {
  // Characters here are code points, so the result can be longer than `count` in bytes.
  const std::u32string chars = decode_utf8_lossy(text);
  if (chars.size() <= count) return std::string(text);
  return encode_utf8(std::u32string_view(chars).substr(0, count));
}

// Shared by broken JSON and by valid JSON of the wrong shape, so both failures open with the same
// words.
AppError not_a_reply(std::string_view why) {
  return AppError::msg(fmt::format("The judge's reply wasn't JSON: {}", why));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

// The reply as the model wrote it, before normalisation.
struct RawReply {
  std::string moment;
  std::optional<std::int64_t> people;
  // Kept at 64 bits so that an out-of-range score arrives intact for normalise to clamp. The 0
  // never gets out, because a reply without "keep" is refused.
  std::int64_t keep = 0;
  std::vector<std::string> issues;
  std::optional<std::string> why;
};

// The first bad field ends the read with its error. Keys other than the five known ones are
// skipped, so extra output from the model does no harm. "moment" and "keep" must be present;
// "people", "issues" and "why" may be left out.
std::expected<RawReply, JsonRead> read_raw_reply(const Json& object) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, "struct Reply"));
  RawReply raw;
  bool have_moment = false;
  bool have_keep = false;
  for (const auto& [key, value] : object.items()) {
    if (key == "moment") {
      auto moment = read_string(value);
      if (!moment) return std::unexpected(moment.error());
      raw.moment = std::move(*moment);
      have_moment = true;
    } else if (key == "people") {
      // A null counts as no answer, the same as leaving the key out; "why" is treated alike, but a
      // null "issues" is an error.
      if (value.is_null()) continue;
      auto people = read_i64(value);
      if (!people) return std::unexpected(people.error());
      raw.people = *people;
    } else if (key == "keep") {
      auto keep = read_i64(value);
      if (!keep) return std::unexpected(keep.error());
      raw.keep = *keep;
      have_keep = true;
    } else if (key == "issues") {
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      for (const Json& issue : value) {
        auto text = read_string(issue);
        if (!text) return std::unexpected(text.error());
        raw.issues.push_back(std::move(*text));
      }
    } else if (key == "why") {
      if (value.is_null()) continue;
      auto why = read_string(value);
      if (!why) return std::unexpected(why.error());
      raw.why = std::move(*why);
    }
  }
  // Checked after the loop because the model may write the keys in any order.
  if (!have_moment) return std::unexpected(missing_field("moment"));
  if (!have_keep) return std::unexpected(missing_field("keep"));
  return raw;
}

Reply normalise(RawReply raw) {
  Reply reply;
  // Trimming and lower-casing come before the lookup, which is exact: " Kiss " becomes "kiss" and
  // matches, while "the kiss" becomes "other".
  const std::string moment = ascii_lower(trim_white_space(raw.moment));
  reply.moment = std::find(kMoments.begin(), kMoments.end(), moment) != kMoments.end() ? moment : "other";
  // Zero is a real count, a photo without people, and is kept; only a negative one is dropped.
  if (raw.people && *raw.people >= 0) reply.people = raw.people;
  // The clamp has to come before the narrowing cast: 300 becomes 10 and -3 becomes 1, whereas
  // casting first would wrap 300 to 44.
  reply.keep = static_cast<std::uint8_t>(std::clamp<std::int64_t>(raw.keep, 1, 10));
  for (const std::string& issue : raw.issues) {
    std::string trimmed = trim_white_space(issue);
    if (!trimmed.empty()) reply.issues.push_back(std::move(trimmed));
  }
  if (raw.why) {
    std::string why = trim_white_space(*raw.why);
    if (!why.empty()) reply.why = std::move(why);
  }
  return reply;
}

// The model's text in an OpenAI-style answer: choices[0].message.content.
std::optional<std::string> message_content(const Json& answer) {
  // Each level's type is checked before it is searched, so an envelope of an unexpected shape
  // gives nothing rather than an exception. The empty check also guards front(), which needs at
  // least one element.
  if (!answer.is_object()) return std::nullopt;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& first = choices->front();
  if (!first.is_object()) return std::nullopt;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

}  // namespace

// The labels listed here must stay in step with kMoments: one offered only in the prompt would
// come back from normalise as "other". The extern declaration in the header is what gives this
// const external linkage.
const std::string_view kJudgePrompt =
    R"prompt(You are a senior wedding photographer culling a shoot. Look at this photo and answer with JSON only:
{"moment": one of ["getting ready","details","rings","first look","ceremony","kiss","couple portrait","bride portrait","groom portrait","bride with family","groom with family","family group","bridal party","guests","entrance","reception","first dance","dancing","speeches","cake","venue","other"],
 "people": number of clearly visible people,
 "keep": 1-10 (how likely a client wants this in the album; a blurred, badly exposed or accidental frame is 1-3),
 "issues": short list of problems (e.g. "motion blur", "missed focus", "closed eyes", "awkward expression", "cut-off limb", "overexposed", "distracting background") or [],
 "why": one short sentence a photographer would say}
Rules: "couple portrait" only when BOTH the bride and the groom are in the frame. The bride with her mother, father or relatives is "bride with family"; the groom with his relatives is "groom with family". Several bridesmaids or friends posing together is "bridal party". If the subject is unreadable because of blur, use "other".)prompt";

Result<std::string> judge_data_url(const Image& photo) {
  Image fitted;
  // Points at the image to encode and later tells whether `fitted` was filled. Only the longer
  // edge is compared, so a 6000 x 4000 photo is shrunk to 896 wide and about 597 high, while an
  // 800 x 600 one skips the resize and is never enlarged.
  const Image* source = &photo;
  if (std::max(photo.width, photo.height) > kJudgeImageEdge) {
    fitted = resize_catmull_rom(photo, fit_size(photo.width, photo.height, kJudgeImageEdge));
    source = &fitted;
  }
  // to_rgb8 takes its image by value: a fitted copy moves in, the caller's photo is copied.
  Image rgb = source == &fitted ? to_rgb8(std::move(fitted)) : to_rgb8(photo);
  auto jpeg = encode_jpeg(rgb, kJudgeImageQuality);
  if (!jpeg) return fail(jpeg.error());
  // A view over the encoder's bytes without a copy, so `jpeg` has to stay alive until the base64
  // text is built.
  const std::string_view bytes(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
  return "data:image/jpeg;base64," + base64_encode(bytes);
}

std::string chat_request_body(std::string_view data_url) {
  // Keys are inserted in ascending byte order: the reader keeps insertion order.
  Json image_url = Json::object();
  image_url["url"] = std::string(data_url);
  Json image_part = Json::object();
  image_part["image_url"] = std::move(image_url);
  image_part["type"] = "image_url";
  Json text_part = Json::object();
  text_part["text"] = std::string(kJudgePrompt);
  text_part["type"] = "text";
  Json message = Json::object();
  message["content"] = Json::array({std::move(image_part), std::move(text_part)});
  message["role"] = "user";

  Json body = Json::object();
  // The doubled braces build an object with one key, not an array; "response_format" below uses
  // the same form.
  body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
  body["max_tokens"] = kJudgeMaxTokens;
  body["messages"] = Json::array({std::move(message)});
  body["model"] = std::string(kJudgeServedModel);
  body["response_format"] = Json{{"type", "json_object"}};
  // Zero temperature makes the model take its likeliest token at each step, which keeps verdicts
  // as repeatable as the server allows.
  body["temperature"] = 0;
  return to_json_text(body);
}

std::optional<std::string_view> find_json_object(std::string_view content) {
  // Prose or a code fence before the object is skipped. Only this first brace is tried: if its
  // object turns out not to be a reply, a later one is not looked for.
  const std::size_t start = content.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Going byte by byte is enough for UTF-8, because no byte of a multi-byte character equals a
  // quote, a backslash or a brace.
  for (std::size_t i = start; i < content.size(); ++i) {
    const char c = content[i];
    if (in_string) {
      // An escape covers exactly one following byte, so in "a \" } b" the inner quote does not end
      // the string and the brace stays uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The scan starts on the opening brace, so depth is at least 1 here and cannot wrap below
      // zero. In `Sure: {"a":{}} ok` start is 6, depth goes 1, 2, 1, 0, and the close at 13 gives
      // 8 characters.
      if (--depth == 0) return content.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

Result<Reply> parse_reply_object(std::string_view object_text) {
  auto parsed = parse_json_strict(object_text);
  if (!parsed) return fail(not_a_reply(parsed.error().message));
  auto raw = read_raw_reply(*parsed);
  if (!raw) return fail(not_a_reply(raw.error()));
  return normalise(std::move(*raw));
}

Result<Reply> read_chat_answer(const LlamaResponse& answer) {
  // The status is checked before parsing, since a refusal's body need not be JSON and is quoted as
  // it stands.
  if (answer.status != 200) {
    return fail(AppError::msg(fmt::format("The judge model returned HTTP {}: {}", answer.status,
                                          first_characters(answer.body, kJudgeRefusalQuote))));
  }
  auto parsed = parse_json_strict(answer.body);
  if (!parsed) return fail(AppError::msg(fmt::format("The judge's response wasn't JSON: {}", parsed.error().message)));
  auto content = message_content(*parsed);
  if (!content) return fail(AppError::msg("The judge's response had no message"));
  // The result is a view into `content`, which lives until the return; the Reply built from it
  // owns its strings.
  auto object = find_json_object(*content);
  if (!object) return fail(AppError::msg("The judge's reply had no JSON"));
  return parse_reply_object(*object);
}

JudgeResult judge_photo(const std::filesystem::path& photo, std::optional<FileKind> kind, const JudgeServerLink& link) {
  // A row without a kind cannot be decoded any more than a video can.
  auto image = cull::load_cull_image(photo, kind.value_or(FileKind::Unsupported));
  if (!image) return std::unexpected(JudgeError{image.error()});
  auto url = judge_data_url(*image);
  if (!url) return std::unexpected(JudgeError{url.error()});
  const std::string body = chat_request_body(*url);

  constexpr int kAttempts = 2;
  // The empty message is never returned: each path that goes on to another attempt, or out of the
  // loop, sets `last` first.
  JudgeError last{AppError::msg("")};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Asked again for each attempt, so the second one uses the endpoint given then, not the one
    // that may just have failed.
    auto endpoint = link.ensure();
    if (!endpoint) {
      last = JudgeError{endpoint.error()};
      continue;
    }
    auto answer = link.exchange(*endpoint, body);
    // Any finished exchange, answered or not, counts as use: the server was busy with us.
    link.touch();
    if (!answer) {
      last = JudgeError{answer.error()};
      continue;
    }
    auto reply = read_chat_answer(*answer);
    if (reply) return std::move(*reply);
    last = JudgeError{reply.error()};
  }
  return std::unexpected(std::move(last));
}

JudgeResult judge_photo(const std::filesystem::path& photo, std::optional<FileKind> kind, LlamaServer& server) {
  // The lambdas hold `server` by reference, which is enough because the link is used only during
  // this call. Passing server.exchanges registers the socket, so close_all can end a read that is
  // still waiting.
  const JudgeServerLink link{
      [&server] { return ensure_llama_server(server); },
      [&server](const LlamaEndpoint& endpoint, const std::string& body) {
        return llama_http_request(endpoint, "POST", "/v1/chat/completions", body, kJudgeAnswerSeconds, &server.exchanges);
      },
      [&server] { touch_llama_server(server); },
  };
  return judge_photo(photo, kind, link);
}

}  // namespace tarnwick::judge
