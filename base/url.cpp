#include "base/url.h"

#include <curl/curl.h>

#include "base/text.h"

namespace cinevo::base {
namespace {

CURLU* h(void* p) { return static_cast<CURLU*>(p); }

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

Url::Url(void* handle) : handle_(handle) {}

Result<Url> Url::parse(std::string_view text) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("out of memory");
  const std::string copy(text);
  const CURLUcode rc =
      curl_url_set(u, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail(curl_url_strerror(rc));
  }
  // Browsers compare hosts case-insensitively and show them lower-cased.
  if (auto host = get_part(u, CURLUPART_HOST)) {
    const std::string lower = ascii_lower(*host);
    if (lower != *host) curl_url_set(u, CURLUPART_HOST, lower.c_str(), 0);
  }
  return Url(u);
}

Url::Url(const Url& other) : handle_(curl_url_dup(h(other.handle_))) {}
Url& Url::operator=(const Url& other) {
  if (this != &other) {
    curl_url_cleanup(h(handle_));
    handle_ = curl_url_dup(h(other.handle_));
  }
  return *this;
}
Url::Url(Url&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    curl_url_cleanup(h(handle_));
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}
Url::~Url() { curl_url_cleanup(h(handle_)); }

std::string Url::scheme() const { return get_part(h(handle_), CURLUPART_SCHEME).value_or(""); }

std::optional<std::string> Url::host() const {
  auto host = get_part(h(handle_), CURLUPART_HOST);
  if (host && host->empty()) return std::nullopt;
  return host;
}

std::string Url::path() const { return get_part(h(handle_), CURLUPART_PATH).value_or(""); }

std::string Url::text() const { return get_part(h(handle_), CURLUPART_URL).value_or(""); }

bool Url::set_host(std::string_view host) {
  const std::string lower = ascii_lower(host);
  CURLU* copy = curl_url_dup(h(handle_));
  if (copy == nullptr) return false;
  if (curl_url_set(copy, CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK ||
      !get_part(copy, CURLUPART_URL)) {
    curl_url_cleanup(copy);
    return false;
  }
  curl_url_cleanup(h(handle_));
  handle_ = copy;
  return true;
}

void Url::set_path(std::string_view path) {
  const std::string copy(path);
  curl_url_set(h(handle_), CURLUPART_PATH, copy.c_str(), 0);
}

void Url::clear_query_and_fragment() {
  curl_url_set(h(handle_), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(h(handle_), CURLUPART_FRAGMENT, nullptr, 0);
}

}  // namespace cinevo::base
