/*
 * Performs one blocking HTTPS GET through libcurl and turns its outcome into a Response or a
 * single error text. get configures an easy handle and points the callbacks at one Transfer on its
 * own stack, which is the state they share. Headers arrive first and set the status and announced
 * length, by which on_body then decides whether to refuse, stream or collect the data. A callback
 * can only stop curl with a generic code, so it first records its reason in Transfer, and get
 * looks at those reasons before curl's own result.
 */
#include "tray/updater/http.h"

#include <charconv>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/text.h"

namespace cinevo::updater::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

// State of one get call, covering all the responses of a redirect chain. status, reason and
// content_length describe the latest response; too_large, sink_error, stalled and body_skipped say
// why a callback ended the transfer.
struct Transfer {
  const Request* request = nullptr;
  Clock::duration stall_timeout{};
  Clock::time_point last_activity = Clock::now();
  bool stalled = false;
  long status = 0;
  std::string reason;
  std::optional<std::uint64_t> content_length;
  std::string body;
  std::uint64_t received = 0;
  std::optional<std::string> sink_error;
  bool too_large = false;
  bool body_skipped = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string too_large_text(std::uint64_t max) {
  return "the response is larger than the limit of " + std::to_string(max) + " bytes";
}

// Called for every header line of every response, redirects included.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // What the previous response said has to go here; otherwise the Content-Length of a 302 would be
  // taken for that of the 200 after it.
  if (line.substr(0, 5) == "HTTP/") {
    // A new response starts: "HTTP/1.1 404 Not Found" or "HTTP/2 404".
    t.status = 0;
    t.reason.clear();
    t.content_length.reset();
    const auto sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" rest is "404 Not Found": the number ends at the space and the
    // reason follows it. "HTTP/2 404" has no second space, so the reason stays empty. A code that
    // does not parse leaves the status 0, which is not a success.
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      long code = 0;
      std::from_chars(rest.data(), rest.data() + rest.size(), code);
      t.status = code;
      const auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t.reason = std::string(base::trim(rest.substr(sp2 + 1)));
    }
    return n;
  }
  if (line.empty()) {
    // End of this response's headers: refuse an announced body over the cap before reading it.
    if (is_success(t.status) && t.content_length && *t.content_length > t.request->max_body) {
      t.too_large = true;
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos &&
      base::ascii_lower(line.substr(0, colon)) == "content-length") {
    // The whole value must be one number. Anything else leaves the length unknown, and then the
    // running count in on_body alone enforces the cap.
    const std::string_view value = base::trim(line.substr(colon + 1));
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && end == value.data() + value.size()) t.content_length = v;
  }
  return n;
}

// Called only with the body of the final response.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  if (!is_success(t.status)) {
    // The caller only needs the status of a refusal.
    t.body_skipped = true;
    return 0;
  }
  // Checked before the chunk is passed on: with a cap of 10 and 8 bytes received, a chunk of 3 is
  // refused whole. A max_body left at 0 refuses any non-empty body.
  if (t.received + n > t.request->max_body) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  if (t.request->sink) {
    if (auto st = t.request->sink(std::string_view(data, n)); !st) {
      t.sink_error = st.error();
      return 0;
    }
  } else {
    // The announced length cannot force a huge allocation, because on_header has already refused
    // one above max_body.
    if (t.body.empty() && t.content_length) t.body.reserve(*t.content_length);
    t.body.append(data, n);
  }
  // Reported after the chunk was stored or accepted by the sink, so progress never counts refused
  // data.
  if (t.request->on_chunk) t.request->on_chunk(n, t.content_length);
  return n;
}

// The connection is up (the connect time-out covered it): the stall clock starts now.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// curl's own low-speed check averages over a window of several seconds, so after a few bytes
// it would wait that much longer; this measures the time since the last byte.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // Returning 0 lets the transfer go on; any other value makes curl abort it.
  if (Clock::now() - t.last_activity < t.stall_timeout) return 0;
  t.stalled = true;
  return 1;
}

// Whole seconds are shown as such: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string stalled_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                            : std::to_string(ms) + " ms";
  return "the transfer stalled: no data received for " + amount;
}

// Checks can run on several threads, and the process-wide curl set-up must happen once before any
// handle is created.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<Response> get(const Request& request, const Options& options) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return base::fail("could not create an HTTP request");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // On success the returned pointer is the head of the list, which after the first header is the
    // one already owned. Ownership is therefore released before the reset, which would otherwise
    // free the list it is about to hold. On failure the old list is untouched and still freed by
    // headers.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return base::fail("out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  // curl keeps plain pointers to t, error and the header list, so all of them must stay alive
  // until curl_easy_perform returns.
  Transfer t;
  t.request = &request;
  t.stall_timeout = options.stall_timeout;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for its time-outs, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // https only, for the first address and every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // Progress calls are off by default; without this on_progress would never run and stalls would
  // go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  // These come before rc because curl reports the same aborts only as a write or callback error,
  // which would hide the real cause.
  if (t.too_large) return base::fail(too_large_text(request.max_body));
  if (t.sink_error) return base::fail(*t.sink_error);
  if (t.stalled) return base::fail(stalled_text(options.stall_timeout));
  // A write error caused by skipping the body of a non-2xx answer is no failure: the status has
  // arrived and is returned as an ordinary Response.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.body_skipped)) {
    // curl does not fill the buffer for every error, so the general text for the code stands in.
    const std::string message = error[0] != '\0' ? error : curl_easy_strerror(rc);
    // curl says "not supported or disabled" for an http address or redirect; say why.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) return base::fail("only https is allowed", message);
    return base::fail(message);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Response r;
  r.status = status;
  r.reason = std::move(t.reason);
  r.content_length = t.content_length;
  if (is_success(status)) r.body = std::move(t.body);
  return r;
}

}  // namespace cinevo::updater::http
