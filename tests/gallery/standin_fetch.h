// One request to the Plumeris stand-in through plain libcurl, for the stand-in's own tests: they
// check what goes over the wire, so no client of ours sits between the test and the stand-in.
#pragma once

#include <curl/curl.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::standin {

struct Got {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;  // as received, line ends removed

  // The value of the first header with that name (any letter case), surrounding blanks removed.
  std::string header(std::string_view name) const {
    for (const auto& line : header_lines) {
      auto colon = line.find(':');
      if (colon != name.size() || colon == std::string::npos) continue;
      bool same = true;
      for (std::size_t i = 0; i < colon && same; ++i) same = std::tolower(line[i]) == std::tolower(name[i]);
      if (!same) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      return value;
    }
    return {};
  }
};

inline size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

inline size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * count;
}

// Sends `body` with POST, PUT and PATCH; other methods send none.
inline Got fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                 const std::string& body = {}) {
  Got got;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got.header_lines);
  got.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return got;
}

}  // namespace tarnwick::standin
