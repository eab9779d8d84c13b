#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tarvel {

// "EOF": the byte source ended cleanly. Compare with Is(), never by text.
extern const base::Error ErrEOF;
// "unexpected EOF": input ended inside a value that had begun.
extern const base::Error ErrUnexpectedEOF;
// A reader broke its contract by returning no bytes and no error.
extern const base::Error ErrNoProgress;

// A source of bytes, such as a connection.
//
// Thread-safety: implementations need not be safe for concurrent reads.
class Reader {
 public:
  virtual ~Reader() = default;

  // Reads at most buffer.size() bytes into `buffer` and returns how many, at least 1 when
  // buffer is not empty. At the end of the stream the error is ErrEOF; any other failure is its
  // own error.
  virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
};

// A sink of bytes, such as a connection.
class Writer {
 public:
  virtual ~Writer() = default;

  // Writes all of `data` or fails.
  virtual base::Error Write(std::string_view data) = 0;
};

// Reads exactly buffer.size() bytes. ErrEOF when the source ends before the first byte,
// ErrUnexpectedEOF when it ends after some; other read errors pass through unchanged.
base::Error ReadFull(Reader& source, std::span<char> buffer);

}  // namespace tarvel
