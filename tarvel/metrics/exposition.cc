/*
 * Builds Prometheus text by appending to the caller's string. AppendSample passes label values
 * through EscapeLabelValue and numbers through FormatValue, while AppendFamilyHead escapes the
 * help itself, because help text keeps its double quotes as they are. Metric and label names are
 * written as given.
 */
#include "tarvel/metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace tarvel::metrics {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The bound keeps the cast exact and within int64_t: 3.0 is written as 3, while 1e15 falls
  // through to fmt's shortest form.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

void AppendFamilyHead(std::string& out, std::string_view name, std::string_view help,
                      std::string_view type) {
  out.append("# HELP ").append(name).append(" ");
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `values` needs at least as many entries as `names`; the loop indexes both without a check.
void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, double value, std::string_view extra_name,
                  std::string_view extra_value) {
  out.append(name);
  if (!names.empty() || !extra_name.empty()) {
    out += '{';
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ',';
      out.append(names[i]).append("=\"").append(EscapeLabelValue(values[i])).append("\"");
    }
    if (!extra_name.empty()) {
      // Without other labels the extra one stands alone, as in {le="0.5"}.
      if (!names.empty()) out += ',';
      out.append(extra_name).append("=\"").append(EscapeLabelValue(extra_value)).append("\"");
    }
    out += '}';
  }
  out.append(" ").append(FormatValue(value)).append("\n");
}

}  // namespace tarvel::metrics
