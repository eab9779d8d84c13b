#include "tarvel/io.h"

namespace tarvel {

const base::Error ErrEOF = base::Error::Sentinel("EOF");
const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
const base::Error ErrNoProgress = base::Error::Sentinel("read returned no data and no error");

base::Error ReadFull(Reader& source, std::span<char> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    base::Result<size_t> read = source.Read(buffer.subspan(done));
    if (!read.ok()) {
      if (read.error.Is(ErrEOF) && done > 0) return ErrUnexpectedEOF;
      return read.error;
    }
    // A reader that keeps answering with nothing would otherwise spin here forever.
    if (read.value == 0) return ErrNoProgress;
    done += read.value;
  }
  return {};
}

}  // namespace tarvel
