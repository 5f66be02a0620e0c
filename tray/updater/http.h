// HTTPS GET over libcurl for the updater: certificate and host-name checks, redirects that
// stay on https, a connect time-out, a stall time-out and a cap on the body size.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace cinevo::updater::http {

struct Options {
  // Certificate authorities to trust in place of the system's (tests use their own CA);
  // empty: the system's.
  std::filesystem::path ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives nothing for this long is aborted; a slow one that keeps moving
  // has no deadline. Checked about once a second.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  long max_redirects = 10;
};

using Header = std::pair<std::string, std::string>;
// The size of one received chunk and the announced total, when known.
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// Takes the body of a 2xx answer piece by piece instead of collecting it; an error ends
// the transfer with that error.
using BodySink = std::function<base::Status(std::string_view)>;

struct Request {
  std::string url;
  std::vector<Header> headers;
  std::uint64_t max_body = 0;  // a larger announced or received body fails the request
  ChunkCallback on_chunk;
  BodySink sink;  // when set, Response::body stays empty
};

struct Response {
  long status = 0;
  std::string reason;  // the reason phrase as received; empty over HTTP/2
  std::optional<std::uint64_t> content_length;
  std::string body;  // read only for statuses 200 to 299
};

// A failure to send or to receive is an error; any status is an answer.
base::Result<Response> get(const Request& request, const Options& options);

// "404 Not Found": the code and the received reason phrase, or the standard one.
std::string status_text(long status, std::string_view reason);

}  // namespace cinevo::updater::http
