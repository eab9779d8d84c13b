#include "apollo/request.h"

namespace apollo {

base::Result<reply> httprequester::request(const std::string& url, std::stop_token stop,
                                           std::optional<std::chrono::milliseconds> limit) {
  base::HttpRequest get;
  get.url = url;
  get.timeout = limit.value_or(timeout_);
  auto response = client.Do(get, std::move(stop));
  if (!response.ok()) return response.error;
  reply answer{response.value.status, std::nullopt};
  if (answer.status == 200) answer.body = std::move(response.value.body);
  return answer;
}

}  // namespace apollo
