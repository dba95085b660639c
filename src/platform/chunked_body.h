// A chunked request body read as strictly as HTTP/1.1's grammar (RFC 9112, section 7.1) writes
// it, before httplib sees the body.
//
// httplib reads chunks leniently: a size is whatever strtoul makes of the line ("0x2", " 2" and
// "+2" all pass), an extension is whatever follows, any line after a chunk's data ends the body,
// and a trailer field is refused. A proxy or relay in front of the door that reads the same
// bytes by the grammar then ends the body somewhere else, and what one takes for the next
// request the other took for this one's body. The door reads the framing itself, refuses what
// the grammar does not allow, and hands httplib the body it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::platform {

struct ChunkedVerdict {
  // 0 while nothing is wrong with what has come; else the status that refuses the request: 400
  // for framing outside the grammar, 413 for a body that does not end within the budget.
  int refusal = 0;
  // The bytes of the whole chunked body (chunks, last chunk, trailer fields and the final empty
  // line) once they have all come and nothing was refused; 0 until then.
  std::size_t length = 0;
};

// Judges one chunked body as its bytes arrive, each byte once, so a bad byte is refused as soon
// as it comes and a body that trickles in byte by byte costs no more than one that comes at once.
//
// What it takes: chunk-size = 1*HEXDIG (leading zeros allowed, no sign, no "0x", no white space
// before it); chunk extensions *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] ),
// white space only where BWS stands, so never right before the line's end; each line ended by
// CRLF (a bare CR or a bare LF is refused); exactly CRLF after each chunk's data; a last chunk of
// size zero; trailer fields of a token name, a colon right after it and a value of visible
// bytes, bytes past ASCII, spaces and tabs (no fold); and the final empty line. Trailer fields
// are judged and dropped: nothing in the door reads one. Not safe from several threads at once.
class ChunkedBody {
 public:
  // `budget`: the most bytes the body may take as sent, framing included.
  explicit ChunkedBody(std::size_t budget) : budget_(budget) {}

  // `bytes` is the body from its first byte as far as it has come (what follows the body, the
  // next request, may be there too); each call passes what the one before did and perhaps more.
  // Once a verdict is final (a refusal, or the body's length) every later call gives it again.
  ChunkedVerdict judge(std::string_view bytes);

  // The chunks' data joined, as far as it has been judged; the whole body once the verdict
  // gives its length.
  const std::string& data() const { return data_; }

  // For the next request on the connection.
  void restart() { *this = ChunkedBody(budget_); }

 private:
  enum class State {
    Size,            // in the chunk-size, `digits_` read so far
    SpaceBeforeSemi, // BWS after the size or a value: only more of it or ";" may follow
    BeforeName,      // after ";": BWS or the extension's name
    Name,
    SpaceAfterName,  // BWS after a name: more of it, "=" or ";"
    BeforeValue,     // after "=": BWS, a token or a quoted string
    TokenValue,
    QuotedValue,
    QuotedPair,      // after a backslash in a quoted string
    AfterQuoted,
    SizeLineEnd,     // the CR of the size line has come
    Data,            // `left_` bytes of data still to come
    DataCr,          // the CR after the data
    DataLf,
    FieldStart,      // a trailer field line, or the final empty line
    FieldName,
    FieldValue,
    FieldLineEnd,    // the CR of a trailer field line has come
    FinalLf,         // the CR of the final empty line has come
    Done,
  };

  int take(char c);

  std::size_t budget_;
  ChunkedVerdict verdict_;
  std::size_t judged_ = 0;  // bytes judged so far
  State state_ = State::Size;
  std::size_t digits_ = 0;    // of the size in hand
  std::uint64_t size_ = 0;    // the size in hand, once its digits are read
  std::uint64_t left_ = 0;    // data of the chunk in hand still to come
  std::string data_;
};

}  // namespace tarnwick::platform
