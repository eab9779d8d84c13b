#pragma once

#include <curl/curl.h>

#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/http_client.h"

namespace base {

// libcurl's global set-up, once per process; every user of curl handles calls it first.
void InitCurlOnce();

// One HTTP exchange on a libcurl easy handle: the options every request of an HttpClient gets
// (time limit, maximum body, no proxy from the environment, protocols, no "Expect"), the body
// and status line it reads, and the outcome once curl is done with it. HttpClient::Do runs it
// with curl_easy_perform; an event-loop driver runs the same exchange through a curl multi
// handle, so both follow one set of rules.
//
// Ownership: the exchange keeps a copy of the request (curl reads the URL and the body from it
// while the transfer runs) and its header list; it does not own the easy handle, which must
// outlive it and not be reset while the transfer runs.
// Thread-safety: none; one thread at a time.
class HttpExchange {
 public:
  // Resets `curl` and sets it up for `request`. A `stop` that can be stopped aborts the
  // transfer once a stop is requested (checked by curl about once a second); it must outlive
  // the exchange.
  HttpExchange(CURL* curl, HttpRequest request, const HttpClientOptions& options,
               const std::stop_token* stop = nullptr);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // The outcome of the transfer that ended with `code`: the answer (any status) or an error
  // whose text names the method, the URL and why it failed.
  Result<HttpResponse> Finish(CURLcode code);

 private:
  struct BodySink {
    std::string* body;
    size_t max_bytes;
    bool overflowed = false;
  };
  static size_t appendBody(char* data, size_t size, size_t count, void* user);

  CURL* const curl_;
  const HttpRequest request_;
  // The request's URL as curl is given it: the origin and the target, when they split.
  std::string origin_;
  std::string target_;
  // Added to the error when the system's CA store cannot be read; empty with a CA file.
  std::string missing_store_hint_;
  HttpResponse response_;
  BodySink sink_;
  curl_slist* headers_ = nullptr;
  char curl_error_[CURL_ERROR_SIZE] = {};
};

}  // namespace base
