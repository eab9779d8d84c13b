#pragma once

#include <string>
#include <string_view>
#include <vector>

// The configuration client's metrics in the default registry:
//
//   apollo_polls_total{result}                                counter; result "changed" (the
//                                                             centre reported releases),
//                                                             "unchanged" or "error"
//   apollo_config_updates_total{namespace}                    counter of fetched releases
//                                                             whose document parses
//   apollo_config_rejected_total{namespace}                   counter of fetched releases
//                                                             whose document does not parse,
//                                                             or that the service refused
//   apollo_config_last_update_timestamp_seconds{namespace}    gauge, Unix time of the last
//                                                             release counted in updates
//   apollo_notifications_ignored_total                        counter of notifications for
//                                                             namespaces the client does not
//                                                             watch (not fetched, not kept)
//
// The families exist from the start of the process, so that a scrape shows every one of them
// before anything happened. Each recording function does nothing while metrics are off.
namespace apollo {

enum class PollResult { kChanged, kUnchanged, kError };

void RecordPoll(PollResult result);
// A notification of a namespace that is not watched was ignored.
void RecordIgnoredNotification();
// A new release of `namespace_name` was fetched and applied to its cache; `readable` tells
// whether its document parses (a properties namespace always does).
void RecordConfigUpdate(std::string_view namespace_name, bool readable);
// A release of `namespace_name` that parses was refused by the service that reads it.
void RecordConfigRejected(std::string_view namespace_name);
// Shows the counters of each of `namespace_names` at zero until their first release.
void PrepareNamespaceMetrics(const std::vector<std::string>& namespace_names);

}  // namespace apollo
