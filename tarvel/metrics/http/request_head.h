#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel::metrics {

// How much of a request head a reader takes.
struct HeadLimits {
  size_t max_bytes = 8192;  // request line, header lines and the empty line that ends them
  size_t max_fields = 64;   // header lines
};

// What a reader knows about the head it is given.
enum class HeadState {
  kIncomplete,       // no empty line yet, and the limits still hold
  kComplete,         // a well-formed head: Head() describes it
  kBadRequest,       // 400: malformed
  kUriTooLong,       // 414: the request line alone passes max_bytes
  kFieldsTooLarge,   // 431: the head passes max_bytes or max_fields
  kVersionNotKnown,  // 505: a protocol other than HTTP/1.0 and HTTP/1.1
};

// The parts of a request head the metrics endpoint acts on. The views point into the reader
// that made it and stay valid until its next Add or Next.
struct RequestHead {
  std::string_view method;
  std::string_view target;  // as sent, query included
  bool http10 = false;      // HTTP/1.0 rather than HTTP/1.1
  bool has_body = false;    // a Content-Length other than 0, or a Transfer-Encoding
  bool keep_alive = true;   // false after "Connection: close", and for HTTP/1.0 without
                            // "Connection: keep-alive"
};

// Reads one HTTP/1.1 request head at a time from the bytes of a connection, as they arrive.
//
// Lines end in CRLF or a bare LF; empty lines before the request line are skipped. The head is
// checked in this order: the request line's length (414), the head's length and field count
// (431), then its form (400) and the protocol version (505). A head is only parsed once its
// empty line has come, and each byte is searched for it once, so a client that sends a byte at
// a time costs linear work.
//
// Holds at most max_bytes + 1 bytes of a head (Room says how many more it takes), plus the
// bytes that came after a complete head until Next.
//
// Thread-safety: none; one reader per connection.
class HeadReader {
 public:
  explicit HeadReader(HeadLimits limits = {}) : limits_(limits) {}

  // How many more bytes Add takes now; 0 once the state is not kIncomplete.
  size_t Room() const;

  // Appends `bytes` (at most Room()) and returns the state of the head.
  HeadState Add(std::string_view bytes);

  HeadState State() const { return state_; }
  // The head; only meaningful in state kComplete.
  const RequestHead& Head() const { return head_; }
  // True once any byte of the current head has arrived (empty lines before it do not count).
  bool Started() const;

  // Drops the complete head and starts on the bytes that followed it; returns the new state.
  HeadState Next();

 private:
  HeadState evaluate();
  HeadState parse(std::string_view head);

  const HeadLimits limits_;
  std::string buffer_;
  size_t searched_ = 0;   // bytes of buffer_ already searched for the end of the head
  size_t head_size_ = 0;  // in state kComplete: the bytes of buffer_ that form the head
  HeadState state_ = HeadState::kIncomplete;
  RequestHead head_;
};

}  // namespace tarvel::metrics
