/*
 * Cuts a stream of bytes into HTTP/1.x request heads while holding no more than one byte over the
 * size limit. Add appends bytes and evaluates the buffer: evaluate finds where the head ends and
 * applies the size limit, then parse checks the syntax and fills head_. A complete head stays
 * until Next drops it and evaluates the bytes behind it, which yields pipelined requests in order.
 * Refusals are final: neither Add nor Next leaves such a state.
 */
#include "tarvel/metrics/http/request_head.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tarvel::metrics {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  // The empty check matters because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Visible characters only: no space, no control character.
bool isVisible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the comparison; as
    // unsigned they pass.
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

// Field values may hold spaces and tabs, never another control character.
bool isFieldValue(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u != 0x7f) || c == '\t';
  });
}

std::string_view trimSpace(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters only, so the result does not depend on the locale.
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The next line of `rest` without its CRLF or LF, which are taken off `rest`.
std::string_view takeLine(std::string_view& rest) {
  // Without an LF the whole rest is the line. An exhausted `rest` gives an empty line, just as an
  // empty line does.
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

size_t HeadReader::Room() const {
  if (state_ != HeadState::kIncomplete || buffer_.size() > limits_.max_bytes) return 0;
  // The extra byte separates a head of exactly max_bytes, which is accepted, from a longer one: at
  // a limit of 8192 an empty buffer takes 8193.
  return limits_.max_bytes + 1 - buffer_.size();
}

// Line ends alone do not count, since evaluate skips them before a request line.
bool HeadReader::Started() const { return buffer_.find_first_not_of("\r\n") != std::string::npos; }

HeadState HeadReader::Add(std::string_view bytes) {
  if (state_ != HeadState::kIncomplete) return state_;
  // Bytes past Room() are dropped, so a caller should read no more than that at a time.
  buffer_.append(bytes.substr(0, Room()));
  return state_ = evaluate();
}

HeadState HeadReader::Next() {
  if (state_ != HeadState::kComplete) return state_;
  buffer_.erase(0, head_size_);
  searched_ = 0;
  head_size_ = 0;
  head_ = {};
  // Evaluated at once because the next head may already be buffered whole, with no further bytes
  // coming to trigger it.
  return state_ = evaluate();
}

HeadState HeadReader::evaluate() {
  // Empty lines before a request line are skipped; a lone CR at the end may start one.
  size_t skip = 0;
  while (skip < buffer_.size()) {
    if (buffer_[skip] == '\n') {
      ++skip;
    } else if (buffer_.compare(skip, 2, "\r\n") == 0) {
      skip += 2;
    } else {
      break;
    }
  }
  if (skip > 0) {
    buffer_.erase(0, skip);
    // Keeps the offset on the same byte after the erase. If "\r" was searched and "\n" then
    // arrives, searched_ is 1 and skip is 2, so it becomes 0.
    searched_ = searched_ > skip ? searched_ - skip : 0;
  }

  // The head ends at an LF that follows an LF or a CRLF.
  size_t end = std::string::npos;
  // Resumes at the first unsearched byte but looks back at earlier ones, so an ending split
  // between two calls is found: after "A\r\n\r", a new "\n" at 4 ends the head at 5.
  for (size_t lf = buffer_.find('\n', searched_); lf != std::string::npos;
       lf = buffer_.find('\n', lf + 1)) {
    if ((lf >= 1 && buffer_[lf - 1] == '\n') ||
        (lf >= 2 && buffer_[lf - 1] == '\r' && buffer_[lf - 2] == '\n')) {
      end = lf + 1;
      break;
    }
  }
  searched_ = end == std::string::npos ? buffer_.size() : end;

  // Once the end is known, pipelined bytes behind it do not count towards the limit.
  const size_t size = end == std::string::npos ? buffer_.size() : end;
  if (size > limits_.max_bytes) {
    const size_t line_end = buffer_.find('\n');
    // Blames the request line when it alone fills the limit, otherwise the fields.
    return line_end == std::string::npos || line_end >= limits_.max_bytes
               ? HeadState::kUriTooLong
               : HeadState::kFieldsTooLarge;
  }
  if (end == std::string::npos) return HeadState::kIncomplete;
  head_size_ = end;
  return parse(std::string_view(buffer_).substr(0, end));
}

HeadState HeadReader::parse(std::string_view head) {
  // Every LF but those of the request line and of the empty line ends a field.
  if (size_t(std::count(head.begin(), head.end(), '\n')) > limits_.max_fields + 2) {
    return HeadState::kFieldsTooLarge;
  }
  std::string_view rest = head;
  const std::string_view request_line = takeLine(rest);
  const size_t space = request_line.find(' ');
  // With no space at all, space + 1 wraps to 0 and this search fails too, so the check below
  // covers both.
  const size_t second = request_line.find(' ', space + 1);
  if (space == std::string_view::npos || second == std::string_view::npos) {
    return HeadState::kBadRequest;
  }
  RequestHead parsed;
  parsed.method = request_line.substr(0, space);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving two characters from 4. A third space
  // would land in the version and be refused there.
  parsed.target = request_line.substr(space + 1, second - space - 1);
  const std::string_view version = request_line.substr(second + 1);
  if (!isToken(parsed.method) || parsed.target.empty() || !isVisible(parsed.target)) {
    return HeadState::kBadRequest;
  }
  if (version == "HTTP/1.0") {
    parsed.http10 = true;
    parsed.keep_alive = false;
  } else if (version != "HTTP/1.1") {
    // "HTTP/2.0" is well formed but not known; "HTTP/2" is a bad request.
    const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") &&
                             std::isdigit(static_cast<unsigned char>(version[5])) &&
                             version[6] == '.' &&
                             std::isdigit(static_cast<unsigned char>(version[7]));
    return well_formed ? HeadState::kVersionNotKnown : HeadState::kBadRequest;
  }

  for (std::string_view line = takeLine(rest); !line.empty(); line = takeLine(rest)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadState::kBadRequest;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimSpace(line.substr(colon + 1));
    // A name that is not a token also refuses folded lines (starting with a space).
    if (!isToken(name) || !isFieldValue(value)) return HeadState::kBadRequest;
    if (equalsIgnoringCase(name, "Content-Length")) {
      // The digits are checked but not converted, so no length can overflow; a sign or a list is
      // refused.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return HeadState::kBadRequest;
      }
      // "0" and "000" announce no body, "10" does.
      if (value.find_first_not_of('0') != std::string_view::npos) parsed.has_body = true;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      parsed.has_body = true;
    } else if (equalsIgnoringCase(name, "Connection")) {
      for (std::string_view options = value; !options.empty();) {
        const size_t comma = options.find(',');
        const std::string_view option = trimSpace(options.substr(0, comma));
        options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
        if (equalsIgnoringCase(option, "close")) parsed.keep_alive = false;
        // Counts for HTTP/1.0 only, so on HTTP/1.1 it cannot undo an earlier "close".
        if (equalsIgnoringCase(option, "keep-alive") && parsed.http10) parsed.keep_alive = true;
      }
    }
  }
  // Assigned only after every check has passed, so a refused head leaves no partial result.
  head_ = parsed;
  return HeadState::kComplete;
}

}  // namespace tarvel::metrics
