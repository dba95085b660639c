/*
 * Builds a tokenizer from the JSON text of its file and uses it to turn text into ids. Parsing
 * fills the vocabulary and merge tables, flattens nested normalizer and pre-tokenizer sequences
 * into plain step lists, and stops at the first component it cannot follow. Encoding cuts the text
 * at added tokens, rewrites and splits what lies between them, merges each piece, then truncates,
 * applies the template and pads, in that order. Reasons for failure travel as bare strings in
 * std::expected until load_tokenizer wraps them for the user. Encoding keeps its working data in
 * locals and leaves the tokenizer unchanged.
 */
#include "search/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <queue>

#include "util/json.h"
#include "util/read_file.h"
#include "util/text.h"

namespace tarnwick {

namespace {

using Fail = std::unexpected<std::string>;

// The pointer returned refers into the given object, which must outlive it. The kind is checked
// before the lookup, so a value that is not a map is reported as such and not as a missing field;
// `where` names the component in the message.
std::expected<const Json*, std::string> member(const Json& object, std::string_view where,
                                               std::string_view key) {
  if (!object.is_object()) return Fail(fmt::format("{}: {}", where, invalid_type(object, "a map")));
  auto it = object.find(key);
  if (it == object.end()) return Fail(fmt::format("{}: missing field `{}`", where, key));
  return &*it;
}

// A member that may be absent or null, as the format allows for most of them.
const Json* optional_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> string_member(const Json& object, std::string_view where,
                                                      std::string_view key) {
  auto v = member(object, where, key);
  if (!v) return Fail(v.error());
  auto s = read_string(**v);
  if (!s) return Fail(fmt::format("{}: `{}`: {}", where, key, s.error()));
  return *s;
}

// True when the member is absent or null or false; the components refuse a true one they do not
// implement rather than encode differently.
std::expected<bool, std::string> flag(const Json& object, std::string_view where, std::string_view key) {
  const Json* v = optional_member(object, key);
  if (!v) return false;
  auto b = read_bool(*v);
  if (!b) return Fail(fmt::format("{}: `{}`: {}", where, key, b.error()));
  return *b;
}

std::expected<std::string, std::string> component_type(const Json& c, std::string_view where) {
  return string_member(c, where, "type");
}

// The literal pattern of Replace and Split; a regular expression is not understood.
std::expected<std::string, std::string> literal_pattern(const Json& c, std::string_view where) {
  auto p = member(c, where, "pattern");
  if (!p) return Fail(p.error());
  // Tested before the String lookup, so that a regular expression is reported as unsupported and
  // not as a missing `String` field.
  if ((*p)->is_object() && (*p)->contains("Regex"))
    return Fail(fmt::format("{}: a Regex pattern is not supported, only a String pattern", where));
  auto s = string_member(**p, fmt::format("{} pattern", where), "String");
  if (!s) return s;
  // normalize and split_piece step forward by the length of the pattern after each match. An empty
  // pattern would match at the same place for ever, so it has to be refused here.
  if (s->empty()) return Fail(fmt::format("{}: the pattern is empty", where));
  return s;
}

// Appends the steps in the order they must run. A Sequence calls this function for each of its
// members with the same list, so nesting of any depth ends as one flat list. Steps added before a
// failure stay in the list, which does no harm because parse then gives up the whole tokenizer.
std::expected<void, std::string> read_normalizer(const Json& c, std::vector<Tokenizer::Rewrite>& out) {
  auto type = component_type(c, "normalizer");
  if (!type) return Fail(type.error());
  if (*type == "Sequence") {
    auto list = member(c, "normalizer", "normalizers");
    if (!list) return Fail(list.error());
    if (!(*list)->is_array()) return Fail("normalizer: " + invalid_type(**list, "a sequence"));
    for (const auto& inner : **list) {
      if (auto r = read_normalizer(inner, out); !r) return r;
    }
    return {};
  }
  if (*type == "Replace") {
    auto pattern = literal_pattern(c, "normalizer Replace");
    if (!pattern) return Fail(pattern.error());
    // Unlike the pattern, the content may be empty: the step then deletes every match.
    auto content = string_member(c, "normalizer Replace", "content");
    if (!content) return Fail(content.error());
    out.push_back({false, *pattern, *content});
    return {};
  }
  if (*type == "Prepend") {
    auto content = string_member(c, "normalizer Prepend", "prepend");
    if (!content) return Fail(content.error());
    out.push_back({true, {}, *content});
    return {};
  }
  return Fail(fmt::format("the normalizer `{}` is not supported (only Replace, Prepend and Sequence)", *type));
}

// Flattens nested sequences as read_normalizer does. The order matters here too, since each split
// later works on the pieces left by the one before it.
std::expected<void, std::string> read_pre_tokenizer(const Json& c, std::vector<Tokenizer::Split>& out) {
  static constexpr std::array<Word<Tokenizer::SplitBehavior>, 5> kBehaviors{{
      {"Removed", Tokenizer::SplitBehavior::Removed},
      {"Isolated", Tokenizer::SplitBehavior::Isolated},
      {"MergedWithPrevious", Tokenizer::SplitBehavior::MergedWithPrevious},
      {"MergedWithNext", Tokenizer::SplitBehavior::MergedWithNext},
      {"Contiguous", Tokenizer::SplitBehavior::Contiguous},
  }};
  auto type = component_type(c, "pre_tokenizer");
  if (!type) return Fail(type.error());
  if (*type == "Sequence") {
    auto list = member(c, "pre_tokenizer", "pretokenizers");
    if (!list) return Fail(list.error());
    if (!(*list)->is_array()) return Fail("pre_tokenizer: " + invalid_type(**list, "a sequence"));
    for (const auto& inner : **list) {
      if (auto r = read_pre_tokenizer(inner, out); !r) return r;
    }
    return {};
  }
  if (*type == "Split") {
    auto pattern = literal_pattern(c, "pre_tokenizer Split");
    if (!pattern) return Fail(pattern.error());
    auto b = member(c, "pre_tokenizer Split", "behavior");
    if (!b) return Fail(b.error());
    auto behavior = read_word(**b, kBehaviors);
    if (!behavior) return Fail("pre_tokenizer Split: `behavior`: " + behavior.error());
    auto invert = flag(c, "pre_tokenizer Split", "invert");
    if (!invert) return Fail(invert.error());
    // Inverting would swap the roles of matches and the stretches between them. split_piece has no
    // notion of that, so the flag cannot be let through.
    if (*invert) return Fail("pre_tokenizer Split: an inverted split is not supported");
    out.push_back({*pattern, *behavior});
    return {};
  }
  return Fail(fmt::format("the pre_tokenizer `{}` is not supported (only Split and Sequence)", *type));
}

std::expected<std::size_t, std::string> size_member(const Json& c, std::string_view where, std::string_view key) {
  auto v = member(c, where, key);
  if (!v) return Fail(v.error());
  // Reading 32 bits unsigned rules out negative numbers, and lets parse widen a padding id to a
  // signed 64-bit value without loss.
  auto n = read_u32(**v);
  if (!n) return Fail(fmt::format("{}: `{}`: {}", where, key, n.error()));
  return *n;
}

std::expected<Tokenizer::Side, std::string> side_member(const Json& c, std::string_view where) {
  static constexpr std::array<Word<Tokenizer::Side>, 2> kSides{{
      {"Left", Tokenizer::Side::Left},
      {"Right", Tokenizer::Side::Right},
  }};
  auto v = member(c, where, "direction");
  if (!v) return Fail(v.error());
  auto side = read_word(**v, kSides);
  if (!side) return Fail(fmt::format("{}: `direction`: {}", where, side.error()));
  return *side;
}

// Byte offsets of the UTF-8 characters of valid text, and its length at the end.
std::vector<std::size_t> char_starts(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, so every other byte begins a character. For "aé",
  // the bytes 61 C3 A9, the result is 0, 1, 3. The closing length lets a caller take character i
  // as the range from entry i to entry i + 1; empty text gives just 0.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

std::string normalize(std::string_view piece, const std::vector<Tokenizer::Rewrite>& steps) {
  std::string text(piece);
  // Each step sees the output of the step before, so a Replace can also match text that an earlier
  // Prepend put in.
  for (const auto& step : steps) {
    if (step.prepend) {
      // Empty text stays empty; otherwise the prefix alone would turn into tokens for text that is
      // not there.
      if (!text.empty()) text.insert(0, step.content);
      continue;
    }
    // The result is built in a second string so that the content just written is not searched
    // again in this step. Replacing "a" by "aa" in "aba" gives "aabaa" and then ends.
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(step.pattern, from)) != std::string::npos; from = at + step.pattern.size()) {
      next.append(text, from, at - from);
      next += step.content;
    }
    next.append(text, from);
    text = std::move(next);
  }
  return text;
}

// One split of the pre-tokenizer over one piece, as the format's library does it: the matches of
// the pattern and the stretches between them, joined by the behaviour, empty pieces dropped.
void split_piece(std::string_view piece, const Tokenizer::Split& split, std::vector<std::string>& out) {
  struct Part {
    std::size_t begin, end;
    bool match;
  };
  // The parts cover the piece from end to end, in order and without gaps. Matches are taken from
  // the left and do not overlap: the pattern "aa" in "aaa" gives a match at 0 to 2 and a stretch
  // at 2 to 3.
  std::vector<Part> parts;
  std::size_t prev = 0;
  for (std::size_t at; (at = piece.find(split.pattern, prev)) != std::string_view::npos;) {
    if (at != prev) parts.push_back({prev, at, false});
    parts.push_back({at, at + split.pattern.size(), true});
    prev = at + split.pattern.size();
  }
  if (prev != piece.size()) parts.push_back({prev, piece.size(), false});

  std::vector<Part> joined;
  bool previous_match = false;
  using B = Tokenizer::SplitBehavior;
  // Take the pattern " " and a piece of "a", two spaces and "b", which has four parts. Removed
  // leaves "a" and "b"; Isolated keeps all four; MergedWithPrevious gives "a ", " ", "b";
  // MergedWithNext gives "a", " ", " b"; Contiguous gives "a", both spaces as one piece, and "b".
  switch (split.behavior) {
    case B::Removed:
      for (const auto& p : parts) {
        if (!p.match) joined.push_back(p);
      }
      break;
    case B::Isolated:
      joined = parts;
      break;
    case B::MergedWithPrevious:
      for (const auto& p : parts) {
        // Only the first match after a stretch is joined to it. A second match in a row, or one at
        // the very start, becomes a piece of its own.
        if (p.match && !previous_match && !joined.empty()) {
          joined.back().end = p.end;
        } else {
          joined.push_back(p);
        }
        previous_match = p.match;
      }
      break;
    case B::MergedWithNext:
      // The mirror image of the case above: walking backwards makes the following part the one
      // already in the list, so a match extends that part's beginning. The list comes out back to
      // front and is reversed afterwards.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->match && !previous_match && !joined.empty()) {
          joined.back().begin = it->begin;
        } else {
          joined.push_back(*it);
        }
        previous_match = it->match;
      }
      std::reverse(joined.begin(), joined.end());
      break;
    case B::Contiguous:
      for (const auto& p : parts) {
        // Neighbours of the same kind are joined. Two stretches are never adjacent, so in effect
        // this fuses runs of matches. The check for an empty list covers a piece that starts with
        // a stretch, since previous_match begins as false.
        if (p.match == previous_match && !joined.empty()) {
          joined.back().end = p.end;
        } else {
          joined.push_back(p);
        }
        previous_match = p.match;
      }
      break;
  }
  for (const auto& p : joined) {
    if (p.end > p.begin) out.emplace_back(piece.substr(p.begin, p.end - p.begin));
  }
}

}  // namespace

// Everything is collected in a local tokenizer that is returned only after the last section has
// been read, so a failure never hands out a half-filled one. Apart from the model, a section that
// is absent or null leaves its member empty, and encode then skips that stage.
std::expected<Tokenizer, std::string> Tokenizer::parse(std::string_view json_text) {
  // A real vocabulary has a quarter of a million members: read it into sorted maps, then take
  // everything but the vocabulary and the merges over into the program's usual JSON to read it.
  auto parsed = read_strict_sorted_json_text(json_text);
  if (!parsed.ok) return Fail(parsed.message);
  const nlohmann::json& whole = parsed.value;
  if (!whole.is_object()) return Fail(invalid_type(Json(whole), "a map"));
  Json root = Json::object();
  for (const auto& [key, value] : whole.items()) {
    if (key != "model") root[key] = Json(value);
  }
  Tokenizer t;

  // The model first: the added tokens and the template are checked against nothing else, but a
  // file without a usable model is the likelier fault to report.
  auto whole_model = whole.find("model");
  if (whole_model == whole.end()) return Fail("tokenizer: missing field `model`");
  if (!whole_model->is_object()) return Fail("model: " + invalid_type(Json(*whole_model), "a map"));
  Json m = Json::object();
  for (const auto& [key, value] : whole_model->items()) {
    // The two large tables are left out of this copy, so they must be looked up in whole_model
    // further down, not in m.
    if (key != "vocab" && key != "merges") m[key] = Json(value);
  }
  auto type = component_type(m, "model");
  if (!type) return Fail(type.error());
  if (*type != "BPE") return Fail(fmt::format("the model `{}` is not supported (only BPE)", *type));
  if (optional_member(m, "dropout")) return Fail("model: BPE dropout is not supported");
  for (std::string_view key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    // An empty prefix or suffix changes no token, so it is accepted like an absent one.
    if (const Json* v = optional_member(m, key); v && !(v->is_string() && v->get_ref<const std::string&>().empty()))
      return Fail(fmt::format("model: `{}` is not supported", key));
  }
  for (auto [key, into] : {std::pair{"fuse_unk", &t.fuse_unk_}, std::pair{"byte_fallback", &t.byte_fallback_},
                           std::pair{"ignore_merges", &t.ignore_merges_}}) {
    auto f = flag(m, "model", key);
    if (!f) return Fail(f.error());
    *into = *f;
  }
  // Whether this token is in the vocabulary is not checked here. encode_piece looks it up when a
  // character needs it, so a file with a bad name still loads and encodes text made of known
  // characters.
  if (const Json* unk = optional_member(m, "unk_token")) {
    auto s = read_string(*unk);
    if (!s) return Fail("model: `unk_token`: " + s.error());
    t.unk_token_ = *s;
  }
  auto vocab = whole_model->find("vocab");
  if (vocab == whole_model->end()) return Fail("model: missing field `vocab`");
  if (!vocab->is_object()) return Fail("model: `vocab`: " + invalid_type(Json(*vocab), "a map"));
  t.vocab_.reserve(vocab->size());
  for (const auto& [token, id] : vocab->items()) {
    auto n = read_u32(Json(id));
    if (!n) return Fail(fmt::format("model: the id of `{}`: {}", token, n.error()));
    t.vocab_.emplace(token, *n);
  }
  // Finds the tokens that stand for single bytes by their spelling, two upper-case hex digits:
  // byte 10 is "<0x0A>". A byte without such a token keeps an empty entry, which encode_piece
  // tests before it falls back to bytes.
  for (int b = 0; b < 256; ++b) {
    auto it = t.vocab_.find(fmt::format("<0x{:02X}>", b));
    if (it != t.vocab_.end()) t.byte_tokens_[b] = it->second;
  }
  auto merges = whole_model->find("merges");
  if (merges == whole_model->end()) return Fail("model: missing field `merges`");
  if (!merges->is_array()) return Fail("model: `merges`: " + invalid_type(Json(*merges), "a sequence"));
  t.merges_.reserve(merges->size());
  // The rank is the place in the list, counted from 0, and a lower rank is merged earlier. The
  // order of the file's array therefore decides how text is encoded.
  std::uint32_t rank = 0;
  for (const auto& merge : *merges) {
    std::string left, right;
    if (merge.is_string()) {
      const auto& s = merge.get_ref<const std::string&>();
      // The first space is the divider, so any later space belongs to the right token.
      auto space = s.find(' ');
      if (space == std::string::npos) return Fail(fmt::format("model: the merge `{}` is not two tokens", s));
      left = s.substr(0, space);
      right = s.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      left = merge[0].get<std::string>();
      right = merge[1].get<std::string>();
    } else {
      return Fail("model: a merge: " + invalid_type(Json(merge), "a string or a pair of strings"));
    }
    // Resolving all three tokens to ids now means that encoding compares numbers and never joins
    // strings. The pair of ids is packed into one key, the left id in the upper 32 bits: left 5
    // and right 7 give 5 * 2^32 + 7 = 21474836487. Swapping the two gives another key, as it
    // should, since merges have a direction.
    auto a = t.vocab_.find(left), b = t.vocab_.find(right), joined = t.vocab_.find(left + right);
    if (a == t.vocab_.end() || b == t.vocab_.end() || joined == t.vocab_.end())
      return Fail(fmt::format("model: the merge `{} {}` uses a token that is not in the vocabulary", left, right));
    // A merge listed twice keeps its later rank, as the format's library does.
    t.merges_[std::uint64_t{a->second} << 32 | b->second] = {rank++, joined->second};
  }

  if (const Json* added = optional_member(root, "added_tokens")) {
    if (!added->is_array()) return Fail("added_tokens: " + invalid_type(*added, "a sequence"));
    for (const auto& a : *added) {
      auto content = string_member(a, "added token", "content");
      if (!content) return Fail(content.error());
      if (content->empty()) return Fail("added token: the content is empty");
      auto id = member(a, "added token", "id");
      if (!id) return Fail(id.error());
      auto n = read_u32(**id);
      if (!n) return Fail(fmt::format("added token `{}`: `id`: {}", *content, n.error()));
      // encode finds added tokens by plain comparison with the raw text. Each of these options
      // would change where a token matches or how much text it takes up, so a true one is refused.
      for (std::string_view key : {"single_word", "lstrip", "rstrip", "normalized"}) {
        auto f = flag(a, "added token", key);
        if (!f) return Fail(f.error());
        if (*f) return Fail(fmt::format("added token `{}`: `{}` is not supported", *content, key));
      }
      t.added_.push_back({*content, *n});
    }
    // encode takes the first entry that matches at a place, so longer contents must come before
    // their own prefixes. The sort is stable: of two entries with the same content, the one listed
    // first in the file wins.
    std::stable_sort(t.added_.begin(), t.added_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
  }

  if (const Json* n = optional_member(root, "normalizer")) {
    if (auto r = read_normalizer(*n, t.normalizer_); !r) return Fail(r.error());
  }
  if (const Json* p = optional_member(root, "pre_tokenizer")) {
    if (auto r = read_pre_tokenizer(*p, t.pre_tokenizer_); !r) return Fail(r.error());
  }

  if (const Json* post = optional_member(root, "post_processor")) {
    auto ptype = component_type(*post, "post_processor");
    if (!ptype) return Fail(ptype.error());
    if (*ptype != "TemplateProcessing")
      return Fail(fmt::format("the post_processor `{}` is not supported (only TemplateProcessing)", *ptype));
    // Only the template for one text is read, because encode takes a single text.
    auto single = member(*post, "post_processor", "single");
    if (!single) return Fail(single.error());
    auto specials = member(*post, "post_processor", "special_tokens");
    if (!specials) return Fail(specials.error());
    if (!(*single)->is_array()) return Fail("post_processor: `single`: " + invalid_type(**single, "a sequence"));
    std::vector<TemplatePiece> pieces;
    for (const auto& item : **single) {
      if (item.is_object() && item.contains("Sequence")) {
        // A piece with no ids is the mark for the place where the encoded text goes.
        pieces.push_back({});
        continue;
      }
      auto special = member(item, "post_processor template", "SpecialToken");
      if (!special) return Fail(special.error());
      auto name = string_member(**special, "post_processor template", "id");
      if (!name) return Fail(name.error());
      // The template only names a special token; its ids are held in the `special_tokens` map
      // under that name, and there may be several.
      auto entry = member(**specials, "post_processor special_tokens", *name);
      if (!entry) return Fail(entry.error());
      auto ids = member(**entry, "post_processor special token", "ids");
      if (!ids) return Fail(ids.error());
      auto list = read_i64_list(**ids);
      if (!list) return Fail(fmt::format("post_processor special token `{}`: `ids`: {}", *name, list.error()));
      // It must not be stored: a piece without ids means the text itself, so encode would insert
      // the text at this place.
      if (list->empty()) continue;  // adds nothing
      pieces.push_back({*list});
    }
    t.template_ = std::move(pieces);
  }

  if (const Json* trunc = optional_member(root, "truncation")) {
    auto max_length = size_member(*trunc, "truncation", "max_length");
    if (!max_length) return Fail(max_length.error());
    auto direction = side_member(*trunc, "truncation");
    if (!direction) return Fail(direction.error());
    // One text is cut the same way by both strategies that allow a single text.
    auto strategy = string_member(*trunc, "truncation", "strategy");
    if (!strategy) return Fail(strategy.error());
    if (*strategy != "LongestFirst" && *strategy != "OnlyFirst")
      return Fail(fmt::format("the truncation strategy `{}` is not supported (only LongestFirst and OnlyFirst)",
                              *strategy));
    t.truncation_ = Truncation{*max_length, *direction};
  }

  if (const Json* pad = optional_member(root, "padding")) {
    // Zeroed at the start, so a file without `pad_to_multiple_of` leaves multiple_of at 0, meaning
    // no rounding. With BatchLongest, fixed stays empty and encode starts from the text's own
    // length.
    Padding p{};
    auto strategy = member(*pad, "padding", "strategy");
    if (!strategy) return Fail(strategy.error());
    if ((*strategy)->is_object() && (*strategy)->contains("Fixed")) {
      auto fixed = size_member(**strategy, "padding strategy", "Fixed");
      if (!fixed) return Fail(fixed.error());
      p.fixed = *fixed;
    } else if (!(**strategy == "BatchLongest")) {
      return Fail("padding: `strategy`: " + invalid_type(**strategy, "BatchLongest or Fixed"));
    }
    if (const Json* multiple = optional_member(*pad, "pad_to_multiple_of")) {
      auto n = read_u32(*multiple);
      if (!n) return Fail("padding: `pad_to_multiple_of`: " + n.error());
      p.multiple_of = *n;
    }
    auto direction = side_member(*pad, "padding");
    if (!direction) return Fail(direction.error());
    p.direction = *direction;
    auto pad_id = size_member(*pad, "padding", "pad_id");
    if (!pad_id) return Fail(pad_id.error());
    p.pad_id = static_cast<std::int64_t>(*pad_id);
    t.padding_ = p;
  }
  return t;
}

// The BPE model over one piece: each character its token (or its bytes' tokens, or the unknown
// token), then the merges applied lowest rank first, leftmost first among equal ranks.
void Tokenizer::encode_piece(std::string_view piece, std::vector<std::int64_t>& out, std::string& error) const {
  // This shortcut applies only when the whole piece is one vocabulary entry. Any other piece goes
  // through the characters and merges below, whatever the flag says.
  if (ignore_merges_) {
    if (auto it = vocab_.find(std::string(piece)); it != vocab_.end()) {
      out.push_back(it->second);
      return;
    }
  }
  std::vector<std::uint32_t> symbols;
  // An unknown character is held back until it is clear what follows. With fuse_unk_ a further
  // unknown one just replaces it, so three in a row give one id; without it each new one first
  // writes out the one before, giving three.
  std::optional<std::uint32_t> pending_unk;
  auto starts = char_starts(piece);
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    std::string ch(piece.substr(starts[i], starts[i + 1] - starts[i]));
    if (auto it = vocab_.find(ch); it != vocab_.end()) {
      if (pending_unk) symbols.push_back(*std::exchange(pending_unk, std::nullopt));
      symbols.push_back(it->second);
      continue;
    }
    // Every byte of the character needs a token, or the character counts as unknown; it is never
    // written in part. For "é" these are the tokens of the bytes C3 and A9.
    if (byte_fallback_ && std::all_of(ch.begin(), ch.end(), [&](char c) {
          return byte_tokens_[static_cast<unsigned char>(c)].has_value();
        })) {
      // Like the format's library, byte tokens do not end a run of unknown characters: an
      // unknown token still pending is written after them.
      for (char c : ch) symbols.push_back(*byte_tokens_[static_cast<unsigned char>(c)]);
      continue;
    }
    if (!unk_token_) continue;  // with no unknown token the character is dropped
    auto unk = vocab_.find(*unk_token_);
    if (unk == vocab_.end()) {
      // Pieces encoded earlier have already added their ids to the caller's list. encode drops
      // that list when the error is set.
      error = fmt::format("the unknown token `{}` is not in the vocabulary", *unk_token_);
      return;
    }
    if (pending_unk && !fuse_unk_) symbols.push_back(*pending_unk);
    pending_unk = unk->second;
  }
  if (pending_unk) symbols.push_back(*pending_unk);

  // Symbols in a linked list; the queue holds candidate merges, checked again when taken since a
  // neighbour may have changed under them.
  const std::size_t n = symbols.size();
  // The links are signed so that -1 can mark either end. A symbol keeps its index for the whole
  // loop; merging only changes links and marks.
  std::vector<std::int64_t> prev(n), next(n);
  std::vector<bool> gone(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<std::int64_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<std::int64_t>(i + 1) : -1;
  }
  struct Candidate {
    std::uint32_t rank;
    std::size_t pos;
    std::uint32_t result;
    // Together with std::greater this puts the smallest candidate on top of the queue: the lowest
    // rank, and among equal ranks the leftmost position.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  // Queues the pair that starts at `left` if the vocabulary has a merge for it. The result is
  // stored too, so that the pair can be recognised again when it is taken out.
  auto consider = [&](std::size_t left) {
    if (next[left] < 0) return;
    auto it = merges_.find(std::uint64_t{symbols[left]} << 32 | symbols[static_cast<std::size_t>(next[left])]);
    if (it != merges_.end()) queue.push({it->second.rank, left, it->second.result});
  };
  // Written as i + 1 < n because n may be 0, where n - 1 would wrap round to a huge number.
  for (std::size_t i = 0; i + 1 < n; ++i) consider(i);
  while (!queue.empty()) {
    Candidate top = queue.top();
    queue.pop();
    // Old candidates are not removed from the queue, only skipped here. With symbols a, b, c and
    // merges ab at rank 0 and bc at rank 1, both pairs are queued. Taking ab marks position 1 as
    // gone, so the bc candidate at position 1 is dropped when its turn comes.
    if (gone[top.pos] || next[top.pos] < 0) continue;
    auto right = static_cast<std::size_t>(next[top.pos]);
    auto it = merges_.find(std::uint64_t{symbols[top.pos]} << 32 | symbols[right]);
    // The position may still be there but hold another pair by now. Looking the pair up again and
    // comparing results makes sure that the merge carried out fits the symbols present.
    if (it == merges_.end() || it->second.result != top.result) continue;
    // The left symbol becomes the joined one and the right one is unlinked. Both directions of the
    // list have to be mended, or later lookups would pair with a symbol that is gone.
    symbols[top.pos] = top.result;
    gone[right] = true;
    next[top.pos] = next[right];
    if (next[right] >= 0) prev[static_cast<std::size_t>(next[right])] = static_cast<std::int64_t>(top.pos);
    // The new symbol forms new pairs on both sides, and neither was queued before in this form.
    // Without these two calls, merges could not build on earlier merges.
    if (prev[top.pos] >= 0) consider(static_cast<std::size_t>(prev[top.pos]));
    consider(top.pos);
  }
  // As the left index survives each merge, going through the indexes in order gives the ids in
  // text order.
  for (std::size_t i = 0; i < n; ++i) {
    if (!gone[i]) out.push_back(symbols[i]);
  }
}

std::expected<TokenEncoding, std::string> Tokenizer::encode(std::string_view text) const {
  // char_starts finds characters by their lead bytes alone and relies on this check.
  if (!is_valid_utf8(text)) return Fail("the text is not valid UTF-8");
  std::vector<std::int64_t> ids;
  std::string error;

  auto encode_plain = [&](std::string_view segment) {
    if (segment.empty()) return;
    // Normalising runs once for each stretch between added tokens, so a Prepend step adds its
    // content to every non-empty stretch, not just at the start of the text.
    std::vector<std::string> pieces{normalize(segment, normalizer_)};
    for (const auto& split : pre_tokenizer_) {
      std::vector<std::string> next;
      for (const auto& p : pieces) split_piece(p, split, next);
      pieces = std::move(next);
    }
    for (const auto& p : pieces) {
      // After the first error the remaining pieces are passed over, which keeps the first reason
      // from being overwritten.
      if (error.empty()) encode_piece(p, ids, error);
    }
  };

  // Added tokens are found in the raw text first, longest at the leftmost place; the text
  // between them is normalised and split on its own.
  std::size_t plain_from = 0;
  // The search moves byte by byte, yet it cannot cut a character in two: in valid UTF-8 a
  // continuation byte never equals the first byte of a character.
  for (std::size_t i = 0; i < text.size();) {
    const AddedToken* found = nullptr;
    for (const auto& a : added_) {
      if (text.substr(i, a.content.size()) == a.content) {
        found = &a;
        break;
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    // The text before the match has to be encoded before the token's id is added, since both go to
    // the same list and must stay in text order.
    encode_plain(text.substr(plain_from, i - plain_from));
    ids.push_back(found->id);
    i += found->content.size();
    plain_from = i;
  }
  encode_plain(text.substr(plain_from));
  if (!error.empty()) return Fail(error);

  std::size_t special_count = 0;
  if (template_) {
    // The piece that stands for the text has no ids and so adds 0 here.
    for (const auto& piece : *template_) special_count += piece.ids.size();
  }
  // The special tokens count against the limit; a limit below their number cuts nothing, as
  // with the format's library.
  if (truncation_ && truncation_->max_length >= special_count) {
    // The check above keeps this unsigned subtraction from wrapping. With a limit of 8 and 2
    // special ids, 6 ids of the text are kept: the first 6 when cutting on the right, the last 6
    // when cutting on the left. Cutting before the template is applied keeps the special tokens
    // whole.
    std::size_t keep = truncation_->max_length - special_count;
    if (ids.size() > keep) {
      if (truncation_->direction == Side::Right) {
        ids.resize(keep);
      } else {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
      }
    }
  }

  TokenEncoding out;
  if (template_) {
    for (const auto& piece : *template_) {
      if (piece.ids.empty()) {
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
      } else {
        out.ids.insert(out.ids.end(), piece.ids.begin(), piece.ids.end());
      }
    }
  } else {
    out.ids = std::move(ids);
  }
  // Set before padding, so that special tokens count as real tokens and only the padding added
  // below gets 0.
  out.attention_mask.assign(out.ids.size(), 1);

  if (padding_) {
    // The length is rounded up to the multiple: 10 ids with a multiple of 8 leave a remainder of
    // 2, so 6 are added to make 16. A fixed length is rounded in the same way.
    std::size_t length = padding_->fixed.value_or(out.ids.size());
    if (padding_->multiple_of > 0 && length % padding_->multiple_of != 0)
      length += padding_->multiple_of - length % padding_->multiple_of;
    // Padding only ever adds. A list already longer than a fixed length stays as it is; shortening
    // is left to truncation.
    if (out.ids.size() < length) {
      std::size_t missing = length - out.ids.size();
      // Ids and mask are padded on the same side by the same amount, which keeps them equal in
      // length and aligned position by position.
      auto at_ids = padding_->direction == Side::Right ? out.ids.end() : out.ids.begin();
      out.ids.insert(at_ids, missing, padding_->pad_id);
      auto at_mask = padding_->direction == Side::Right ? out.attention_mask.end() : out.attention_mask.begin();
      out.attention_mask.insert(at_mask, missing, 0);
    }
  }
  return out;
}

Result<Tokenizer> load_tokenizer(const std::filesystem::path& file) {
  static constexpr std::string_view kPrefix = "The tokenizer couldn't load: ";
  auto bytes = read_regular_file(file);
  if (!bytes) {
    // The system's error text is used only when the file could not be read; a path that is not a
    // regular file gets its own wording.
    std::string reason = bytes.error().not_regular ? "not a regular file" : std::strerror(bytes.error().err);
    return std::unexpected(AppError::io(fmt::format("{}{}", kPrefix, reason)));
  }
  // The view is needed only during this call: the tokenizer owns its strings and tables, so the
  // file's bytes can go when the function returns.
  auto parsed = Tokenizer::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return std::unexpected(AppError::msg(fmt::format("{}{}", kPrefix, parsed.error())));
  return std::move(*parsed);
}

}  // namespace tarnwick
