// The search model's text tokenizer: a reader of Hugging Face "tokenizer.json" files for the parts
// the search model uses, and the encoding of one text with its special tokens. Everything the
// file says about normalising, splitting, the special tokens around the text, truncation and
// padding is followed as the format's own library follows it; a component outside that set is
// refused when the file is read, never skipped, so a text is never encoded differently from the
// way the model was trained.
//
// Understood: a BPE model (byte fallback, unknown token with or without fusing, whole words kept
// with ignore_merges; no dropout, no subword prefix or suffix); added tokens matched on the raw
// text (not normalised, no stripping, not single-word); the normalizers Replace (literal pattern),
// Prepend and Sequence; the pre-tokenizers Split (literal pattern, any behaviour, not inverted)
// and Sequence; the post-processor TemplateProcessing; truncation and padding of one text. The
// decoder is not read: nothing here turns ids back into text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace tarnwick {

// The ids of one encoded text and its attention mask (1 for a token, 0 for padding), of equal
// length.
struct TokenEncoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> attention_mask;
};

class Tokenizer {
 public:
  // Reads a tokenizer.json text. Fails with the reason alone (bad JSON, a missing member, a
  // component this reader does not know, a merge whose parts or result are not in the
  // vocabulary); load_tokenizer puts the user's sentence in front of it.
  static std::expected<Tokenizer, std::string> parse(std::string_view json_text);

  // Encodes one text with the special tokens the file's post-processor adds, then truncates
  // and pads as the file says. Fails with the reason alone for text that is not UTF-8 and for a
  // character that needs an unknown token the vocabulary lacks. Safe from several threads at
  // once: encoding only reads.
  std::expected<TokenEncoding, std::string> encode(std::string_view text) const;

  struct Rewrite {  // one normalizer step: Replace (pattern -> content) or Prepend (content)
    bool prepend = false;
    std::string pattern;
    std::string content;
  };
  enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
  struct Split {
    std::string pattern;
    SplitBehavior behavior;
  };
  struct AddedToken {
    std::string content;
    std::int64_t id;
  };
  struct TemplatePiece {  // the text itself when `ids` is empty, else a special token's ids
    std::vector<std::int64_t> ids;
  };
  enum class Side { Left, Right };
  struct Truncation {
    std::size_t max_length;
    Side direction;
  };
  struct Padding {
    std::optional<std::size_t> fixed;  // absent: the longest of the batch, here the text itself
    std::size_t multiple_of;           // 0: none
    Side direction;
    std::int64_t pad_id;
  };
  struct Merge {
    std::uint32_t rank;
    std::uint32_t result;
  };

 private:
  Tokenizer() = default;
  void encode_piece(std::string_view piece, std::vector<std::int64_t>& out, std::string& error) const;

  std::vector<Rewrite> normalizer_;
  std::vector<Split> pre_tokenizer_;
  std::vector<AddedToken> added_;  // longest first, so the first match at a place is the longest
  std::optional<std::vector<TemplatePiece>> template_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::unordered_map<std::uint64_t, Merge> merges_;  // key: left id << 32 | right id
  std::array<std::optional<std::uint32_t>, 256> byte_tokens_;
  std::optional<std::string> unk_token_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
};

// Reads and parses the file. Every failure is "The tokenizer couldn't load: " and its reason.
Result<Tokenizer> load_tokenizer(const std::filesystem::path& file);

}  // namespace tarnwick
