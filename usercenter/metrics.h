#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

// The user-centre client's metrics in the default registry:
//
//   usercenter_requests_total{path,result}      counter; result "ok" (a 200 answer whose
//                                               status is 0), "refused" (one whose status
//                                               is not: the centre refused the request, as
//                                               for a wrong key or project), "error" (no
//                                               answer, another HTTP status, or a body that
//                                               does not decode)
//   usercenter_request_duration_seconds{path}   histogram of the whole exchange
//   usercenter_cache_evictions_total            counter of token-cache entries removed to
//                                               keep the cache within its bound
//   usercenter_requests_refused_total{path}     counter of requests refused unsent because
//                                               the client's cap on requests under way was
//                                               reached and its line of waiting requests
//                                               was full
//
// `path` is the API path of the request (such as "/Api/user/login"), never a query. Both
// families exist from the start of the process, with every path of api_paths.h at zero.
namespace usercenter {

// How a request to the user centre ended.
enum class RequestResult { kOk, kRefused, kError };

// Records one request to `path` that began at `started`. Does nothing while metrics are off.
void RecordRequest(std::string_view path, std::chrono::steady_clock::time_point started,
                   RequestResult result);

// Counts `entries` evicted from a token cache at its bound. Does nothing while metrics are off.
void RecordCacheEvictions(size_t entries);

// Counts one request to `path` refused at the cap, its line of waiting requests full. Does
// nothing while metrics are off.
void RecordRefusal(std::string_view path);

}  // namespace usercenter
