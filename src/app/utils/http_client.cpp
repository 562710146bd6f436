#include "app/utils/http_client.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

namespace obrelin::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Response* response = nullptr;
  std::exception_ptr sink_error;
  bool too_large = false;
  bool idle_expired = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
};

bool is_success_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->last_activity = Clock::now();
  if (t->request->sink && is_success_status(t->curl)) {
    // The sink is C++ and may throw; no exception may unwind through libcurl.
    try {
      t->request->sink(std::string_view(data, len));
    } catch (...) {
      t->sink_error = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (t->response->body.size() + len > t->request->body_limit) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response->body.append(data, len);
  return len;
}

// libcurl's own low-speed limit averages over a window; what is wanted here is
// "nothing has moved for `timeout`", measured from the last byte either way.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  curl_off_t connected_us = 0;
  curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connected_us);
  if (connected_us == 0) {
    t->last_activity = now;  // still connecting: the connect time-out applies
    return 0;
  }
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->request->timeout) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect time-out is set
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return true;
    default: return false;
  }
}

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto tenths = (ms.count() + 50) / 100;
  std::string s = std::to_string(tenths / 10);
  if (tenths % 10 != 0) s += "," + std::to_string(tenths % 10);
  return s;
}

}  // namespace

Response perform(const Request& request) {
  global_init_once();
  Response response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) {
    response.failure = Failure::transfer;
    response.error = "client HTTP indisponible";
    return response;
  }
  CURL* curl = handle.get();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& h : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  }

  Transfer t;
  t.curl = curl;
  t.request = &request;
  t.response = &response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = static_cast<long>(request.timeout.count());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  if (code == CURLE_OK) return response;

  if (t.too_large) {
    response.failure = Failure::transfer;
    response.error = "réponse trop volumineuse (plus de " + std::to_string(request.body_limit) + " octets)";
  } else if (t.idle_expired) {
    response.failure = Failure::transfer;
    response.error =
        "délai d'attente dépassé : aucune donnée reçue du serveur pendant " + seconds_text(request.timeout) + " s";
  } else {
    response.failure = is_connect_failure(code) ? Failure::connect : Failure::transfer;
    response.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }
  response.body.clear();
  return response;
}

}  // namespace obrelin::http
