/*
 * Checks the way from a photo to a verdict: the fixed prompt and request body, the JPEG data URL,
 * the reading of the model's answer, and then all of them together. The early tests call those
 * steps directly, mostly with tables of cases. The later ones run judge_photo with ScriptedServer
 * in the model server's place: its callbacks take readiness results and answers from the front of
 * two queues and record the calls, so a test can check the result and the number of attempts. Sent
 * pictures are decoded again to measure what the model receives.
 */
#include "judge/verdict.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "cull/cull_worker.h"
#include "media/image_codecs.h"
#include "testing/temp_dir.h"
#include "util/json.h"

namespace tarnwick::judge {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;

// ---- Prompt and request ---------------------------------------------------------------------------

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    // Empty pieces are kept, so n line feeds give n + 1 lines: "a\nb\n" gives "a", "b" and an
    // empty last line. That lets the prompt test notice a stray blank line.
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

TEST(JudgePrompt, IsSevenLinesOf1113BytesWithTheFieldLinesIndented) {
  EXPECT_EQ(kJudgePrompt.size(), 1113u);
  EXPECT_EQ(kJudgePrompt.find('\r'), std::string_view::npos);
  EXPECT_NE(kJudgePrompt.back(), '\n');
  const auto lines = lines_of(kJudgePrompt);
  ASSERT_EQ(lines.size(), 7u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(lines[i].empty()) << i;
    EXPECT_NE(lines[i].back(), ' ') << "line " << i + 1 << " ends in a space";
    const bool indented = i >= 2 && i <= 5;
    EXPECT_EQ(lines[i].starts_with(' '), indented) << "line " << i + 1;
    if (indented) {
      EXPECT_NE(lines[i][1], ' ') << "line " << i + 1 << " has one leading space";
    }
  }
  EXPECT_TRUE(lines[0].starts_with("You are a senior wedding photographer"));
  EXPECT_TRUE(lines[1].starts_with(R"({"moment": one of ["getting ready","details",)"));
  EXPECT_EQ(lines[5], R"( "why": one short sentence a photographer would say})");
  EXPECT_TRUE(lines[6].starts_with(R"(Rules: "couple portrait" only when BOTH)"));
}

// The prompt as a JSON string's contents. It holds no backslash and no control character but
// the line feed, which the test checks first, so these two escapes are all it needs.
std::string prompt_in_json() {
  std::string out;
  for (char c : kJudgePrompt) {
    // The cast matters where char is signed: a byte of a multi-byte UTF-8 character would be
    // negative there and fail the comparison with 0x20.
    EXPECT_TRUE(c != '\\' && (c == '\n' || static_cast<unsigned char>(c) >= 0x20));
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Compares the whole body as text, so key order, spacing and number form all count: keys are
// alphabetical at each level, no white space stands between tokens, and the temperature is 0 and
// not 0.0.
TEST(ChatRequestBody, IsCompactWithSortedKeysAndAnIntegerTemperature) {
  const std::string expected =
      R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":220,"messages":[{"content":[)"
      R"({"image_url":{"url":"data:image/jpeg;base64,/9j/AB+="},"type":"image_url"},{"text":")" +
      prompt_in_json() +
      R"(","type":"text"}],"role":"user"}],"model":"gemma-4-e4b-it","response_format":{"type":"json_object"},)"
      R"("temperature":0})";
  EXPECT_EQ(chat_request_body("data:image/jpeg;base64,/9j/AB+="), expected);
}

// ---- The image the model sees ------------------------------------------------------------------------

std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    EXPECT_GE(v, 0) << "not in the standard alphabet: " << c;
    if (v < 0) return {};
    // Each character adds six bits, and a byte is taken out once eight are waiting. For "TWFu" the
    // count goes 6, 12 to 4, 10 to 2, 8 to 0, giving "Man". At most 12 bits are needed at a time,
    // so older ones shifted off the top do no harm.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

Image pattern(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
  Image image{width, height, channels, {}};
  image.pixels.resize(std::size_t{width} * height * channels);
  // Fills the samples with a fixed sequence of values from 0 to 250, so the same size gives the
  // same picture in every run. Sample 36 gets 252 % 251 = 1, for instance, and the sequence starts
  // again after 251 samples.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return image;
}

// The longer side comes down to 896 and the other by the same factor: for 1600 x 1000 that is 896
// / 1600 = 0.56, and 1000 * 0.56 = 560. A photo whose longer side is exactly 896 keeps its size.
TEST(JudgeDataUrl, ShrinksLargePhotosToFit896AndSendsSmallOnesAsTheyAre) {
  struct Case {
    Image photo;
    std::uint32_t width;
    std::uint32_t height;
  };
  const Case cases[] = {
      {pattern(1600, 1000, 3), 896, 560},
      {pattern(1000, 1600, 3), 560, 896},
      {pattern(1600, 1, 3), 896, 1},  // a side never rounds to nothing
      {pattern(896, 600, 3), 896, 600},
      {pattern(300, 200, 4), 300, 200},  // alpha dropped
      {pattern(120, 90, 1), 120, 90},    // gray sent as colour
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}x{}", c.photo.width, c.photo.height, c.photo.channels));
    auto url = judge_data_url(c.photo);
    ASSERT_TRUE(url) << url.error().text();
    constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(url->starts_with(kPrefix));
    // The prefix is 23 characters, so with base64 in whole groups of four both remainders are 3;
    // missing padding would show as a different one.
    EXPECT_EQ(url->size() % 4, kPrefix.size() % 4) << "padded to whole groups";
    const std::string jpeg = base64_decode(std::string_view(*url).substr(kPrefix.size()));
    const std::vector<std::uint8_t> bytes(jpeg.begin(), jpeg.end());
    auto decoded = decode_image(bytes, ImageFormat::Jpeg);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    EXPECT_EQ(decoded->channels, 3);
  }
}

// ---- Reading the model's answer ------------------------------------------------------------------------

// A 200 answer whose message content is `content`.
LlamaResponse answer_with(std::string_view content) {
  // The model's reply is JSON text inside a JSON string, so its quotes and line feeds are escaped
  // here, and read_chat_answer has two layers to read: first the response, then the content.
  Json body = {{"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  return LlamaResponse{200, to_json_text(body)};
}

Reply reply(std::string moment, std::optional<std::int64_t> people, std::uint8_t keep,
            std::vector<std::string> issues = {}, std::optional<std::string> why = std::nullopt) {
  return Reply{std::move(moment), people, keep, std::move(issues), std::move(why)};
}

// Compares field by field, so a failure names the field that differs. The ASSERT guards the
// dereferences below and leaves this function, not the calling test, so loops go on with their
// next case.
void expect_reply(const Result<Reply>& got, const Reply& want) {
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->moment, want.moment);
  EXPECT_EQ(got->people, want.people);
  EXPECT_EQ(got->keep, want.keep);
  EXPECT_EQ(got->issues, want.issues);
  EXPECT_EQ(got->why, want.why);
}

// Each label is sent in capitals between white space: " \tKISS " has to come back as "kiss". A
// label the reader did not know would come back as "other" and fail here.
TEST(ChatAnswer, EveryMomentLabelIsKeptWhateverItsCaseAndSurroundingSpace) {
  const char* labels[] = {"getting ready",     "details",       "rings",          "first look",   "ceremony",
                          "kiss",              "couple portrait", "bride portrait", "groom portrait",
                          "bride with family", "groom with family", "family group", "bridal party", "guests",
                          "entrance",          "reception",     "first dance",    "dancing",      "speeches",
                          "cake",              "venue",         "other"};
  ASSERT_EQ(std::size(labels), 22u);
  for (const char* label : labels) {
    std::string shouted = label;
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Json object = {{"moment", " \t" + shouted + " "}, {"keep", 5}};
    SCOPED_TRACE(label);
    expect_reply(read_chat_answer(answer_with(to_json_text(object))), reply(label, std::nullopt, 5));
    // Every label is also in the prompt, in quotes, so the model is offered exactly these.
    EXPECT_NE(kJudgePrompt.find(fmt::format("\"{}\"", label)), std::string_view::npos);
  }
}

TEST(ChatAnswer, RepliesAreNormalised) {
  struct Case {
    std::string content;
    Reply want;
  };
  // The rules behind these cases: keep is clamped to 1 to 10, so 0 and -4 give 1 and 14 gives 10.
  // An unknown label becomes "other", and a doubled inner space makes a label unknown, as trimming
  // touches just the ends. A negative or null people count means none, while 0 stays a count.
  // Issues are trimmed but keep their case, and blank ones go; a blank or null why is none.
  // Unknown fields and text around the object are ignored.
  const Case cases[] = {
      {R"({"moment":"First Dance","people":3,"keep":7,"issues":[],"why":"Sweet."})",
       reply("first dance", 3, 7, {}, "Sweet.")},
      {R"({"moment":"sunset","keep":7})", reply("other", std::nullopt, 7)},
      {R"({"moment":"OTHER","keep":7})", reply("other", std::nullopt, 7)},
      {R"({"moment":"first  dance","keep":7})", reply("other", std::nullopt, 7)},
      {R"({"moment":"kiss","keep":0})", reply("kiss", std::nullopt, 1)},
      {R"({"moment":"kiss","keep":-4})", reply("kiss", std::nullopt, 1)},
      {R"({"moment":"kiss","keep":14})", reply("kiss", std::nullopt, 10)},
      {R"({"moment":"kiss","keep":10,"people":-1})", reply("kiss", std::nullopt, 10)},
      {R"({"moment":"kiss","keep":10,"people":null})", reply("kiss", std::nullopt, 10)},
      {R"({"moment":"kiss","keep":10,"people":0})", reply("kiss", 0, 10)},
      {R"({"moment":"kiss","keep":1,"issues":["  motion blur ",""," ","Closed Eyes"]})",
       reply("kiss", std::nullopt, 1, {"motion blur", "Closed Eyes"})},
      {R"({"moment":"kiss","keep":8,"why":"   "})", reply("kiss", std::nullopt, 8)},
      {R"({"moment":"kiss","keep":8,"why":null})", reply("kiss", std::nullopt, 8)},
      // Unicode white space: no-break space, em space, ideographic space.
      {"{\"moment\":\"\u00a0cake\u3000\",\"keep\":8,\"why\":\"\u2003Good light.\u00a0\"}",
       reply("cake", std::nullopt, 8, {}, "Good light.")},
      {R"({"moment":"kiss","keep":8,"mood":{"x":[1,2]},"confidence":0.9})", reply("kiss", std::nullopt, 8)},
      // Braces and escaped quotes inside strings do not end the object.
      {R"({"moment":"kiss","keep":8,"why":"a } brace, a \"quoted {\" one and a \\"})",
       reply("kiss", std::nullopt, 8, {}, R"(a } brace, a "quoted {" one and a \)")},
      {"Here is my verdict:\n```json\n{\"moment\": \"cake\", \"keep\": 6}\n```\nHope this helps {",
       reply("cake", std::nullopt, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    expect_reply(read_chat_answer(answer_with(c.content)), c.want);
  }
}

// Values of a wrong type are refused, not converted: 7.5 is not rounded and "8" is not read as a
// number. moment and keep are required, a repeated key is an error, and issues may be left out but
// not null, unlike people and why.
TEST(ChatAnswer, ObjectsThatAreNotRepliesFailAsNotJson) {
  const char* contents[] = {
      R"({"moment":"kiss","keep":7.5})",
      R"({"moment":"kiss","keep":8,"people":2.5})",
      R"({"moment":"kiss","keep":"8"})",
      R"({"keep":8})",
      R"({"moment":"kiss"})",
      R"({"moment":3,"keep":8})",
      R"({"moment":"kiss","keep":8,"issues":null})",
      R"({"moment":"kiss","keep":8,"issues":["blur",3]})",
      R"({"moment":"kiss","keep":8,"why":5})",
      R"({"moment":"kiss","keep":8,"keep":9})",
      R"({"moment":"kiss","keep":8,})",
  };
  for (const char* content : contents) {
    auto got = read_chat_answer(answer_with(content));
    ASSERT_FALSE(got) << content;
    EXPECT_TRUE(got.error().text().starts_with("The judge's reply wasn't JSON: ")) << got.error().text();
    EXPECT_GT(got.error().text().size(), std::string_view("The judge's reply wasn't JSON: ").size());
  }
  // The loop has shown that these contents fail, so error() can be read without another check. The
  // indices pick the cases with 7.5 and without a moment; a case added before them shifts them.
  auto fractional = read_chat_answer(answer_with(contents[0]));
  EXPECT_NE(fractional.error().text().find("7.5"), std::string::npos) << fractional.error().text();
  auto missing = read_chat_answer(answer_with(contents[3]));
  EXPECT_EQ(missing.error().text(), "The judge's reply wasn't JSON: missing field `moment`");
}

// The cases follow the stages at which an answer can fail: the HTTP status, a body that isn't
// JSON, a body without message text, and content without a whole object in it.
TEST(ChatAnswer, AnswersWithoutAReplySayWhy) {
  const std::string long_body(400, 'x');
  std::string accented;
  // This letter takes two bytes in UTF-8, so 400 of them are 800 bytes, and the 300 characters
  // that get quoted are the first 600 bytes.
  for (int i = 0; i < 400; ++i) accented += "\u00e9";
  struct Case {
    LlamaResponse answer;
    std::string text;  // exact, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {{500, long_body}, "The judge model returned HTTP 500: " + std::string(300, 'x')},
      {{404, "no such route"}, "The judge model returned HTTP 404: no such route"},
      {{503, ""}, "The judge model returned HTTP 503: "},
      // Characters, not bytes: a quote never ends in half a letter.
      {{400, accented}, "The judge model returned HTTP 400: " + accented.substr(0, 600)},
      {{200, "<html>busy</html>"}, "The judge's response wasn't JSON: ..."},
      {{200, R"({"choices":[]})"}, "The judge's response had no message"},
      {{200, R"({})"}, "The judge's response had no message"},
      {{200, R"([1,2])"}, "The judge's response had no message"},
      {{200, R"({"choices":[{"message":"hi"}]})"}, "The judge's response had no message"},
      {{200, R"({"choices":[{"message":{"content":null}}]})"}, "The judge's response had no message"},
      {{200, R"({"choices":[{"message":{"content":["{}"]}}]})"}, "The judge's response had no message"},
      {answer_with("I can't tell."), "The judge's reply had no JSON"},
      {answer_with(R"(Sure: {"moment":"kiss","keep":8,"why":"open }"  )"), "The judge's reply had no JSON"},
  };
  for (const auto& c : cases) {
    auto got = read_chat_answer(c.answer);
    ASSERT_FALSE(got) << c.answer.body;
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(got.error().text().starts_with(c.text.substr(0, c.text.size() - 3))) << got.error().text();
      EXPECT_GT(got.error().text().size(), c.text.size() - 3) << "the reader's description follows";
    } else {
      EXPECT_EQ(got.error().text(), c.text);
    }
  }
}

// The object wanted runs from the first opening brace to where the nesting is back at zero: in
// {"a":{"b":1}} the depth goes 1, 2, 1, 0. Braces inside strings don't count, an escaped quote
// doesn't end a string, and a quote after an escaped backslash does.
TEST(FindJsonObject, TakesTheFirstWholeObject) {
  struct Case {
    std::string content;
    std::optional<std::string> object;
  };
  const Case cases[] = {
      {R"(x {"a":{"b":1}} {"c":2})", R"({"a":{"b":1}})"},
      {R"({"a":"}\"}"} tail)", R"({"a":"}\"}"})"},
      {R"({"a":"\\"} tail)", R"({"a":"\\"})"},
      {"{", std::nullopt},
      {R"({"a":"}")", std::nullopt},
      {"no object", std::nullopt},
      {"} {}", "{}"},
  };
  for (const auto& c : cases) {
    auto got = find_json_object(c.content);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.object) << c.content;
  }
}

// ---- One photo, against a scripted server ----------------------------------------------------------

const LlamaEndpoint kServer{4242, "9b1e"};

// Answers the judge's requests from a script and counts what it was asked.
struct ScriptedServer {
  std::deque<Result<LlamaEndpoint>> ports;  // one per readiness request; empty: kServer
  std::deque<Result<LlamaResponse>> answers;
  int ensures = 0;
  std::vector<std::string> bodies;
  int touches = 0;

  // The callbacks hold this, so the ScriptedServer has to stay in place and outlive the link made
  // from it.
  JudgeServerLink link() {
    return JudgeServerLink{
        [this]() -> Result<LlamaEndpoint> {
          ++ensures;
          if (ports.empty()) return kServer;
          auto port = ports.front();
          ports.pop_front();
          return port;
        },
        [this](const LlamaEndpoint& server, const std::string& body) -> Result<LlamaResponse> {
          EXPECT_EQ(server, kServer) << "asked where the server is not, or without its key";
          bodies.push_back(body);
          EXPECT_FALSE(answers.empty()) << "asked more often than scripted";
          // EXPECT_FALSE doesn't leave the lambda, and front() on an empty deque is undefined, so
          // an unscripted request gets an error instead.
          if (answers.empty()) return fail(AppError::msg("unscripted"));
          auto answer = answers.front();
          answers.pop_front();
          return answer;
        },
        [this] { ++touches; },
    };
  }
};

// Gives each test its own 960 x 640 JPEG on disk, wide enough that fitting it to 896 needs a
// resize. A failed ASSERT in SetUp keeps the test body from running.
class JudgePhotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto jpeg = encode_jpeg(pattern(960, 640, 3), 90);
    ASSERT_TRUE(jpeg);
    std::FILE* f = std::fopen(photo_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(jpeg->data(), 1, jpeg->size(), f);
    std::fclose(f);
  }

  // Declared before photo_, whose initializer uses it; members are initialized in the order of
  // declaration.
  TempDir dir_;
  fs::path photo_ = dir_ / "IMG_0001.JPG";
};

const LlamaResponse kGood = answer_with(R"({"moment":"kiss","people":2,"keep":9})");
const LlamaResponse kBusy{503, R"({"error":{"code":503,"message":"Loading model"}})"};

// An attempt asks for a ready server and then sends the request. If either step fails, or the
// answer can't be read, there is one more attempt, and its error is the one returned: "refused,
// then busy" reports the 503. "not ready, then ready" needs two readiness requests but one
// exchange, as its first attempt stops before sending.
TEST_F(JudgePhotoTest, AsksWithThePhotoPreparedOnceAndRetriesOnce) {
  struct Case {
    const char* name;
    std::deque<Result<LlamaEndpoint>> ports;
    std::deque<Result<LlamaResponse>> answers;
    std::optional<std::string> error;  // none: the verdict kGood holds
    int ensures;
    int exchanges;
  };
  const AppError refused = AppError::msg("llama-server didn't answer: connection refused");
  const AppError missing = AppError::msg("The photo judge is missing from this install (llama-server).");
  const Case cases[] = {
      {"first answer", {}, {kGood}, std::nullopt, 1, 1},
      {"busy, then an answer", {}, {kBusy, kGood}, std::nullopt, 2, 2},
      {"refused, then an answer", {}, {fail(refused), kGood}, std::nullopt, 2, 2},
      {"not ready, then ready", {fail(missing), kServer}, {kGood}, std::nullopt, 2, 1},
      {"busy twice", {}, {LlamaResponse{503, "first"}, LlamaResponse{503, "second"}},
       "The judge model returned HTTP 503: second", 2, 2},
      {"refused twice", {}, {fail(AppError::msg("first")), fail(refused)}, refused.text(), 2, 2},
      {"never ready", {fail(AppError::msg("first")), fail(missing)}, {}, missing.text(), 2, 0},
      {"refused, then busy", {}, {fail(refused), kBusy}, "The judge model returned HTTP 503: " + kBusy.body, 2, 2},
      {"busy, then a broken answer", {}, {kBusy, LlamaResponse{200, "oops"}}, "The judge's response wasn't JSON: ...",
       2, 2},
      {"server error twice", {}, {LlamaResponse{500, "a"}, LlamaResponse{500, "b"}},
       "The judge model returned HTTP 500: b", 2, 2},
      {"no JSON twice", {}, {answer_with("no"), answer_with("still no")}, "The judge's reply had no JSON", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server{c.ports, c.answers};
    JudgeResult got = judge_photo(photo_, FileKind::Jpeg, server.link());
    EXPECT_EQ(server.ensures, c.ensures);
    ASSERT_EQ(static_cast<int>(server.bodies.size()), c.exchanges);
    EXPECT_EQ(server.touches, c.exchanges) << "every finished exchange counts as use, a failed start does not";
    EXPECT_TRUE(server.answers.empty());
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().error.text();
      expect_reply(Result<Reply>(*got), reply("kiss", 2, 9));
    } else {
      ASSERT_FALSE(got);
      if (c.error->ends_with("...")) {
        EXPECT_TRUE(got.error().error.text().starts_with(c.error->substr(0, c.error->size() - 3)))
            << got.error().error.text();
      } else {
        EXPECT_EQ(got.error().error.text(), *c.error);
      }
    }
    if (c.exchanges == 2) {
      EXPECT_EQ(server.bodies[0], server.bodies[1]) << "the same request both times";
    }
  }
}

// Compares the body with one built from the same steps, then opens the sent JPEG itself, since two
// bodies made by the same code could agree on a wrong size.
TEST_F(JudgePhotoTest, SendsThePhotoAsLoadedForCullingAndFittedTo896) {
  ScriptedServer server{{}, {kGood}};
  ASSERT_TRUE(judge_photo(photo_, FileKind::Jpeg, server.link()));
  ASSERT_EQ(server.bodies.size(), 1u);
  auto loaded = cull::load_cull_image(photo_, FileKind::Jpeg);
  ASSERT_TRUE(loaded);
  auto url = judge_data_url(*loaded);
  ASSERT_TRUE(url);
  EXPECT_EQ(server.bodies[0], chat_request_body(*url));

  auto sent = parse_json_strict(server.bodies[0]);
  ASSERT_TRUE(sent);
  const std::string sent_url = (*sent)["messages"][0]["content"][0]["image_url"]["url"];
  const std::string jpeg = base64_decode(std::string_view(sent_url).substr(sent_url.find(',') + 1));
  auto decoded = decode_image(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), ImageFormat::Jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 896u);
  // 640 * 896 / 960 = 597.33, which gives 597.
  EXPECT_EQ(decoded->height, 597u);
}

// Loading comes before the server is asked, so a photo that can't be judged doesn't start it:
// neither a readiness request nor an exchange may be counted.
TEST_F(JudgePhotoTest, PhotosThatCannotBeLoadedFailAtOnceWithoutAskingTheServer) {
  struct Case {
    fs::path path;
    std::optional<FileKind> kind;
    std::optional<std::string> text;
  };
  // The kind decides, not the file: photo_ holds a JPEG, yet as Video, Unsupported or without a
  // kind it is refused. clip.mp4 isn't on disk, and still gets that text and not a file error.
  const Case cases[] = {
      {dir_ / "clip.mp4", FileKind::Video, std::string(cull::kCannotBeCulled)},
      {photo_, FileKind::Video, std::string(cull::kCannotBeCulled)},
      {photo_, FileKind::Unsupported, std::string(cull::kCannotBeCulled)},
      {photo_, std::nullopt, std::string(cull::kCannotBeCulled)},
      {dir_ / "gone.jpg", FileKind::Jpeg, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    ScriptedServer server;
    JudgeResult got = judge_photo(c.path, c.kind, server.link());
    ASSERT_FALSE(got);
    if (c.text) {
      EXPECT_EQ(got.error().error.text(), *c.text);
    }
    EXPECT_EQ(server.ensures, 0);
    EXPECT_TRUE(server.bodies.empty());
  }
}

}  // namespace
}  // namespace tarnwick::judge
