#pragma once
// Test-only: one GET through libcurl.
#include <curl/curl.h>

#include <string>

namespace zorvela::video_track_driver::testing_support {

// The response code (0 when the request failed); the body into *body.
inline long http_get(const std::string& url, std::string* body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string sink;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  long code = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  if (body) *body = sink;
  return code;
}

}  // namespace zorvela::video_track_driver::testing_support
