#pragma once

#include <chrono>
#include <string_view>

// The user-centre client's metrics in the default registry:
//
//   usercenter_requests_total{path,result}      counter; result "ok" (a 200 answer), "error"
//   usercenter_request_duration_seconds{path}   histogram of the whole exchange
//   usercenter_requests_refused_total{path}     counter of requests refused unsent because
//                                               the client's cap on requests under way was
//                                               reached
//
// `path` is the API path of the request (such as "/Api/user/login"), never a query. Both
// families exist from the start of the process, with every path of api_paths.h at zero.
namespace usercenter {

// Records one request to `path` that began at `started`. Does nothing while metrics are off.
void RecordRequest(std::string_view path, std::chrono::steady_clock::time_point started, bool ok);

// Counts one request to `path` refused at the cap. Does nothing while metrics are off.
void RecordRefusal(std::string_view path);

}  // namespace usercenter
