/*
 * Performs one GET under the requester's time limit and sorts the outcome into error, no body or
 * body.
 */
#include "apollo/request.h"

namespace apollo {

base::Result<std::optional<std::string>> httprequester::request(const std::string& url,
                                                                std::stop_token stop) {
  base::HttpRequest get;
  get.url = url;
  get.timeout = timeout_;
  auto response = client.Do(get, std::move(stop));
  if (!response.ok()) return response.error;
  // This empty optional differs from the optional holding an empty string that a 200 without
  // content gives.
  if (response.value.status != 200) return std::optional<std::string>();
  return std::optional<std::string>(std::move(response.value.body));
}

}  // namespace apollo
