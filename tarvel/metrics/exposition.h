#pragma once

#include <string>
#include <string_view>
#include <vector>

// Pieces of the Prometheus text exposition format 0.0.4:
//
//   # HELP <name> <help, with \ and newline escaped>
//   # TYPE <name> counter|gauge|histogram
//   <name>{<label>="<value, with \ " and newline escaped>",...} <value>
//
// A histogram writes <name>_bucket{...,le="<bound>"} with cumulative counts, the last with
// le="+Inf", then <name>_sum and <name>_count.
namespace tarvel::metrics {

// The content type of a scrape's answer.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Appends the HELP and TYPE lines of a family.
void AppendFamilyHead(std::string& out, std::string_view name, std::string_view help,
                      std::string_view type);

// Appends one sample line. `extra_name`/`extra_value`, when `extra_name` is not empty, is one
// more label after the others (the le of a histogram bucket).
void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, double value,
                  std::string_view extra_name = {}, std::string_view extra_value = {});

// A sample value as the format writes it: integers without a fraction, +Inf, -Inf, NaN, else
// the shortest text that reads back as the same double.
std::string FormatValue(double value);

// A label value with backslash, double quote and newline escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace tarvel::metrics
