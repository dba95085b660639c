#include "platform/chunked_body.h"

#include <algorithm>

#include "platform/http_grammar.h"

namespace tarnwick::platform {
namespace {
// Named, so that these meet no namesake of another file compiled in the same batch.
namespace chunk_grammar {

constexpr int kBadRequest = 400;
constexpr int kTooLarge = 413;

}  // namespace chunk_grammar
}  // namespace

ChunkedVerdict ChunkedBody::judge(std::string_view bytes) {
  using namespace chunk_grammar;
  while (verdict_.refusal == 0 && verdict_.length == 0 && judged_ < bytes.size()) {
    // The body has taken all it may and has not ended: whatever comes next is too much.
    if (judged_ >= budget_) {
      verdict_.refusal = kTooLarge;
      break;
    }
    if (state_ == State::Data) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(left_, std::min(bytes.size(), budget_) - judged_));
      data_.append(bytes.substr(judged_, n));
      judged_ += n;
      left_ -= n;
      if (left_ == 0) state_ = State::DataCr;
      continue;
    }
    verdict_.refusal = take(bytes[judged_]);
    ++judged_;
    if (verdict_.refusal == 0 && state_ == State::Done) verdict_.length = judged_;
  }
  return verdict_;
}

// One byte of the framing (anything but chunk data): 0 when the grammar allows it here.
int ChunkedBody::take(char c) {
  using namespace http_grammar;
  using namespace chunk_grammar;
  const bool blank = is_blank(c);
  const bool token = is_token_byte(c);
  switch (state_) {
    case State::Size: {
      const int digit = hex_value(c);
      if (digit >= 0) {
        size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
        ++digits_;
        // No chunk larger than the whole budget can fit it; stopping here also keeps the size
        // from overflowing, however many digits follow.
        return size_ > budget_ ? kTooLarge : 0;
      }
      if (digits_ == 0) return kBadRequest;
      if (c == ';') {
        state_ = State::BeforeName;
      } else if (blank) {
        state_ = State::SpaceBeforeSemi;
      } else if (c == '\r') {
        state_ = State::SizeLineEnd;
      } else {
        return kBadRequest;
      }
      return 0;
    }
    case State::SpaceBeforeSemi:
      if (c == ';') {
        state_ = State::BeforeName;
      } else if (!blank) {
        return kBadRequest;  // white space before the line's end, or between two words
      }
      return 0;
    case State::BeforeName:
      if (token) {
        state_ = State::Name;
      } else if (!blank) {
        return kBadRequest;
      }
      return 0;
    case State::Name:
      if (token) return 0;
      if (blank) {
        state_ = State::SpaceAfterName;
      } else if (c == '=') {
        state_ = State::BeforeValue;
      } else if (c == ';') {
        state_ = State::BeforeName;
      } else if (c == '\r') {
        state_ = State::SizeLineEnd;
      } else {
        return kBadRequest;
      }
      return 0;
    case State::SpaceAfterName:
      if (c == '=') {
        state_ = State::BeforeValue;
      } else if (c == ';') {
        state_ = State::BeforeName;
      } else if (!blank) {
        return kBadRequest;
      }
      return 0;
    case State::BeforeValue:
      if (token) {
        state_ = State::TokenValue;
      } else if (c == '"') {
        state_ = State::QuotedValue;
      } else if (!blank) {
        return kBadRequest;
      }
      return 0;
    case State::TokenValue:
      if (token) return 0;
      if (blank) {
        state_ = State::SpaceBeforeSemi;
      } else if (c == ';') {
        state_ = State::BeforeName;
      } else if (c == '\r') {
        state_ = State::SizeLineEnd;
      } else {
        return kBadRequest;
      }
      return 0;
    case State::QuotedValue:
      if (c == '"') {
        state_ = State::AfterQuoted;
      } else if (c == '\\') {
        state_ = State::QuotedPair;
      } else if (!is_quoted_text_byte(c)) {
        return kBadRequest;
      }
      return 0;
    case State::QuotedPair:
      if (!is_value_byte(c)) return kBadRequest;
      state_ = State::QuotedValue;
      return 0;
    case State::AfterQuoted:
      if (blank) {
        state_ = State::SpaceBeforeSemi;
      } else if (c == ';') {
        state_ = State::BeforeName;
      } else if (c == '\r') {
        state_ = State::SizeLineEnd;
      } else {
        return kBadRequest;
      }
      return 0;
    case State::SizeLineEnd:
      if (c != '\n') return kBadRequest;  // a bare CR
      if (size_ == 0) {
        state_ = State::FieldStart;  // the last chunk: trailer fields may follow
      } else {
        left_ = size_;
        state_ = State::Data;
      }
      size_ = 0;
      digits_ = 0;
      return 0;
    case State::Data:
      return 0;  // judge() takes data a run at a time
    case State::DataCr:
      // Exactly CRLF ends a chunk's data: anything else means the size and the data disagree.
      if (c != '\r') return kBadRequest;
      state_ = State::DataLf;
      return 0;
    case State::DataLf:
      if (c != '\n') return kBadRequest;
      state_ = State::Size;
      return 0;
    case State::FieldStart:
      if (c == '\r') {
        state_ = State::FinalLf;
      } else if (token) {
        state_ = State::FieldName;
      } else {
        return kBadRequest;  // a fold, or no name
      }
      return 0;
    case State::FieldName:
      if (c == ':') {
        state_ = State::FieldValue;
      } else if (!token) {
        return kBadRequest;  // white space before the colon among them
      }
      return 0;
    case State::FieldValue:
      if (c == '\r') {
        state_ = State::FieldLineEnd;
      } else if (!is_value_byte(c)) {
        return kBadRequest;
      }
      return 0;
    case State::FieldLineEnd:
      if (c != '\n') return kBadRequest;
      state_ = State::FieldStart;
      return 0;
    case State::FinalLf:
      if (c != '\n') return kBadRequest;
      state_ = State::Done;
      return 0;
    case State::Done:
      return 0;  // judge() reads nothing past the body
  }
  return kBadRequest;
}

}  // namespace tarnwick::platform
