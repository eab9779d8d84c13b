/*
 * Turns exposition text back into samples and looks values up in them. ParseExposition cuts the
 * text into lines, and the helpers consume each line from the front: a name, optional labels, one
 * space, then the value. The helpers share a string_view passed by reference, so each starts where
 * the one before it stopped. The lookups work on the resulting vector, and DefaultRegistryValue
 * runs the whole path on the default registry.
 */
#include "tarvel/metrics/parse.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "tarvel/metrics/registry.h"

namespace tarvel::metrics {
namespace {

// Digits are refused in first position, so "9a" yields no name while "a9" is taken whole.
bool isNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// Moves `line` past the name. An empty result means that no name starts here, and `line` is then
// unchanged.
std::string_view takeName(std::string_view& line) {
  size_t n = 0;
  while (n < line.size() && isNameChar(line[n], n == 0)) ++n;
  std::string_view name = line.substr(0, n);
  line.remove_prefix(n);
  return name;
}

// Reads a quoted label value with its escapes; false when it is not closed.
bool takeQuoted(std::string_view& line, std::string& value) {
  // Characters are appended to `value`, so the caller passes an empty string. `line` moves only on
  // success.
  if (line.empty() || line[0] != '"') return false;
  for (size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      line.remove_prefix(i + 1);
      return true;
    }
    // An escaped quote does not end the value. \n becomes a newline, and other escapes keep just
    // the character after the backslash. A backslash in last place falls to the else branch, and
    // the value then counts as unclosed.
    if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      value += next == 'n' ? '\n' : next;
    } else {
      value += c;
    }
  }
  return false;
}

// Expects `line` to start with '{' and leaves it just after '}'. Both "{}" and a comma before the
// closing brace are accepted, and a repeated label keeps its last value. On false, `labels` may be
// partly filled.
bool parseLabels(std::string_view& line, std::map<std::string, std::string>& labels) {
  line.remove_prefix(1);  // '{'
  for (;;) {
    if (!line.empty() && line[0] == '}') {
      line.remove_prefix(1);
      return true;
    }
    const std::string_view name = takeName(line);
    if (name.empty() || line.empty() || line[0] != '=') return false;
    line.remove_prefix(1);
    std::string value;
    if (!takeQuoted(line, value)) return false;
    labels[std::string(name)] = std::move(value);
    if (!line.empty() && line[0] == ',') line.remove_prefix(1);
  }
}

bool parseValue(std::string_view text, double& value) {
  const size_t end = text.find(' ');
  // strtod needs a terminated string, which a view into the text does not give. Text after the
  // first space, such as a timestamp, is left unread.
  const std::string token(text.substr(0, end));
  if (token.empty()) return false;
  char* stop = nullptr;
  value = std::strtod(token.c_str(), &stop);  // also reads +Inf, -Inf and NaN
  // The whole token must be a number: "1x" stops at the x and fails.
  return stop == token.c_str() + token.size();
}

}  // namespace

base::Result<std::vector<Sample>> ParseExposition(std::string_view text) {
  std::vector<Sample> samples;
  size_t number = 0;
  while (!text.empty()) {
    // Counts comment and empty lines too, so the number in an error matches the line in the text.
    ++number;
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line[0] == '#') continue;
    Sample sample;
    sample.name = std::string(takeName(line));
    bool ok = !sample.name.empty();
    if (ok && !line.empty() && line[0] == '{') ok = parseLabels(line, sample.labels);
    ok = ok && !line.empty() && line[0] == ' ';
    if (ok) {
      line.remove_prefix(1);
      ok = parseValue(line, sample.value);
    }
    // One bad line discards the samples gathered so far.
    if (!ok) return base::Error::Format("metrics line {} is malformed", number);
    samples.push_back(std::move(sample));
  }
  return samples;
}

double SampleValue(const std::vector<Sample>& samples, std::string_view name,
                   const std::map<std::string, std::string>& labels) {
  // The first match wins. The label maps are sorted, so the order in which labels were written
  // does not matter.
  for (const Sample& sample : samples) {
    if (sample.name == name && sample.labels == labels) return sample.value;
  }
  return 0;
}

HistogramSnapshot HistogramFromSamples(const std::vector<Sample>& samples, std::string_view name,
                                       const std::map<std::string, std::string>& labels) {
  const std::string bucket = std::string(name) + "_bucket";
  // Has one slot per finite bound and a last one for +Inf.
  std::array<uint64_t, kBucketBounds.size() + 1> cumulative{};
  for (const Sample& sample : samples) {
    if (sample.name != bucket) continue;
    auto le = sample.labels.find("le");
    if (le == sample.labels.end()) continue;
    std::map<std::string, std::string> rest = sample.labels;
    rest.erase("le");
    if (rest != labels) continue;
    const double bound = std::strtod(le->second.c_str(), nullptr);
    for (size_t i = 0; i < cumulative.size(); ++i) {
      // Finite bounds are compared exactly, so the printed bound must read back as the same
      // double.
      if (i == kBucketBounds.size() ? std::isinf(bound) : bound == kBucketBounds[i]) {
        cumulative[i] = static_cast<uint64_t>(sample.value);
      }
    }
  }
  HistogramSnapshot snapshot;
  for (size_t i = 0; i < cumulative.size(); ++i) {
    const uint64_t below = i == 0 ? 0 : cumulative[i - 1];
    // Undoes the running totals: 2, 5, 5 become 2, 3, 0. A total below the one before it gives 0,
    // where the unsigned subtraction would wrap around.
    snapshot.counts[i] = cumulative[i] >= below ? cumulative[i] - below : 0;
  }
  snapshot.sum = SampleValue(samples, std::string(name) + "_sum", labels);
  return snapshot;
}

// Renders and parses the whole registry on each call. Expose takes the registry's mutex, so this
// must not be called from a collector or a metric callback. A failed parse gives 0, just like a
// missing sample.
double DefaultRegistryValue(std::string_view name,
                            const std::map<std::string, std::string>& labels) {
  auto samples = ParseExposition(Registry::Default().Expose());
  return samples.ok() ? SampleValue(samples.value, name, labels) : 0;
}

}  // namespace tarvel::metrics
