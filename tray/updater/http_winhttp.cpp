// The updater's HTTPS GET on WinHTTP, for the Windows build: the same rules as the libcurl
// client (https only, for the first address and every redirect; certificate and host-name
// checks; a connect time-out; a stall time-out; a cap on the body size) and the same texts.
#include <windows.h>
#include <winhttp.h>

#include <charconv>
#include <memory>
#include <string>

#include "base/text.h"
#include "base/utf16.h"
#include "tray/updater/http.h"

namespace cinevo::updater::http {
namespace {

using base::narrow;
using base::widen;

// Lets one unique_ptr type own session, connection and request handles alike, so early error
// returns close whatever has been opened.
struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;



bool is_success(long status) { return status >= 200 && status <= 299; }

std::string too_large_text(std::uint64_t max) {
  return "the response is larger than the limit of " + std::to_string(max) + " bytes";
}

// Whole seconds are shown as such, anything else in milliseconds: 30000 ms gives "30 s", 1500 ms
// gives "1500 ms".
std::string amount_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string stalled_text(std::chrono::milliseconds timeout) {
  return "the transfer stalled: no data received for " + amount_text(timeout);
}

// WinHTTP's own texts live in winhttp.dll's message table; Wine has none, so the common
// failures are named here.
std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve the host name";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate is not valid for this host or not trusted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the secure connection failed";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "too many redirects";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not valid HTTP";
    case ERROR_WINHTTP_INVALID_URL: return "the address is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the address's scheme is not known";
    default: break;
  }
  wchar_t* buffer = nullptr;
  // With the allocate flag the function expects the address of a pointer, hence the cast, and the
  // text it returns must be released with LocalFree. Inserts are ignored because no arguments are
  // passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = std::string(base::trim(narrow({buffer, n})));
  if (buffer != nullptr) LocalFree(buffer);
  // Keeps the message from being empty when no table knows the code.
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

// Asks twice: the first call has no buffer and fails with the size needed, the second fills it.
// Sizes are in bytes, and only the first includes the terminator: for "OK" it asks for 6 bytes, so
// 3 characters are allocated, and the second call reports 4, so the text is cut to 2. A header
// that is absent gives an empty string.
std::wstring query_text(HINTERNET request, DWORD info, const wchar_t* name = nullptr) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, name ? name : WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, info, name ? name : WINHTTP_HEADER_NAME_BY_INDEX, out.data(),
                           &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  out.resize(size / sizeof(wchar_t));
  return out;
}

// Wine passes the socket's own time-out through instead of WinHTTP's.
bool is_timeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

// The scheme is compared without regard to case. An address shorter than 8 characters simply
// compares unequal.
bool starts_with_https(std::string_view url) {
  return base::ascii_lower(url.substr(0, 8)) == "https://";
}

// A redirect's target against the address it came from: absolute, scheme-relative,
// host-relative or relative to the folder.
std::string resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  // The search starts after "://", so the first slash found begins the path. Without one the
  // result is npos, and the whole base becomes the origin.
  const auto authority_end = base.find('/', base.find("://") + 3);
  const std::string origin = base.substr(0, authority_end);
  // Keeps the base's scheme with its colon and adds the location. This must come before the
  // single-slash test, which a location starting with two slashes would pass as well.
  if (location.rfind("//", 0) == 0) return base.substr(0, base.find("://") + 1) + location;
  if (location.rfind('/', 0) == 0) return origin + location;
  std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  // The query goes first, so that a slash inside it is not taken for a folder: from "/a/b?x=/c"
  // the folder is "/a/", and the location "d" gives "/a/d".
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Holds the connection together with its request, because the body is still to be read through
// them after send() returns. Members are destroyed in reverse order, so the request is closed
// before its connection.
struct Sent {
  Handle connection, request;
  long status = 0;
};

// One GET of `url`, up to the answer's headers.
base::Result<Sent> send(HINTERNET session, const std::string& url, const std::wstring& headers,
                        const Options& options) {
  const std::wstring wurl = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 with a null pointer asks for pointers into wurl instead of copies. They are not
  // terminated, so the strings below are built with their lengths, and wurl must outlive that
  // step.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS)
    return base::fail("the address is not valid", url);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment is not sent.
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The query belongs to the request path, so it is put back: "/a" with "?b=1#c" becomes "/a?b=1".
  // Without a "#" the find gives npos and the whole text is kept.
  path.append(extra.substr(0, extra.find(L'#')));
  if (path.empty()) path = L"/";

  Sent out;
  out.connection.reset(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (!out.connection) return base::fail(error_text(GetLastError()));
  out.request.reset(WinHttpOpenRequest(out.connection.get(), L"GET", path.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       WINHTTP_FLAG_SECURE));
  if (!out.request) return base::fail(error_text(GetLastError()));
  HINTERNET h = out.request.get();
  // Redirects are followed here, not by WinHTTP, so that each target's scheme is checked.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  // Waiting for the answer's headers has a time-out of its own.
  DWORD response_ms = static_cast<DWORD>(options.stall_timeout.count());
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof(response_ms));

  // Resolving, connecting and the TLS handshake happen in this call, so a time-out here is
  // reported as a failure to connect. The header length is in characters, not bytes.
  if (!WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    const DWORD e = GetLastError();
    if (is_timeout(e))
      return base::fail("could not connect within " + amount_text(options.connect_timeout));
    return base::fail(error_text(e));
  }
  // The request has gone out by now, so a time-out counts as a stall.
  if (!WinHttpReceiveResponse(h, nullptr)) {
    const DWORD e = GetLastError();
    if (is_timeout(e)) return base::fail(stalled_text(options.stall_timeout));
    return base::fail(error_text(e));
  }
  DWORD status = 0;
  DWORD size = sizeof(status);
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  out.status = static_cast<long>(status);
  return out;
}

// Other 3xx codes, such as 304, are not followed and reach the caller as plain answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Sets up one session, follows redirects by calling send() again for each target, then reads the
// body of a 2xx answer in pieces. The session is declared before the request handles, so it is
// closed after them.
base::Result<Response> get(const Request& request, const Options& options) {
  if (!options.ca_file.empty())
    return base::fail("this build trusts the system's certificate authorities only");
  if (!starts_with_https(request.url))
    return base::fail("only https is allowed", "the address " + request.url + " is not https");

  Handle session(WinHttpOpen(L"Cinevo", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)  // Windows before 8.1 has no automatic proxy type.
    session.reset(WinHttpOpen(L"Cinevo", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return base::fail("could not create an HTTP request", error_text(GetLastError()));

  // TLS 1.2 and newer only; a system that does not know the 1.3 flag gets 1.2.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                     sizeof(protocols));
  }
  // The receive time-out applies to each wait for data: it is the stall limit. Sending a
  // small GET waits on the connection as well, so it has the connect time-out.
  const int connect_ms = static_cast<int>(options.connect_timeout.count());
  const int stall_ms = static_cast<int>(options.stall_timeout.count());
  WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, connect_ms, stall_ms);

  std::wstring headers;
  // WinHTTP takes all extra headers as one string, with the lines separated by CR LF.
  for (const auto& [name, value] : request.headers) headers += widen(name + ": " + value) + L"\r\n";

  std::string url = request.url;
  base::Result<Sent> sent = send(session.get(), url, headers, options);
  // The counter holds the redirects already followed. With a limit of 10, ten are followed and the
  // eleventh fails; with 0 the first one fails. A failed send() ends the loop and is reported
  // after it.
  for (long redirects = 0; sent && is_redirect(sent->status); ++redirects) {
    const std::string location = narrow(query_text(sent->request.get(), WINHTTP_QUERY_LOCATION));
    if (location.empty()) break;  // an answer like any other
    if (redirects >= options.max_redirects)
      return base::fail("too many redirects (more than " + std::to_string(options.max_redirects) +
                        ")");
    // url moves along with each hop, so a relative location is resolved against the address that
    // sent it, not against the first one.
    url = resolve(url, location);
    if (!starts_with_https(url))
      return base::fail("only https is allowed", "the redirect to " + url + " is not https");
    sent = send(session.get(), url, headers, options);
  }
  if (!sent) return base::fail(sent.error());
  HINTERNET h = sent->request.get();

  Response r;
  r.status = sent->status;
  r.reason = std::string(base::trim(narrow(query_text(h, WINHTTP_QUERY_STATUS_TEXT))));
  const std::string length = narrow(query_text(h, WINHTTP_QUERY_CONTENT_LENGTH));
  if (std::uint64_t v = 0; !length.empty()) {
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), v);
    // The length counts only if the whole text is a number that fits: "12a" or an overflowing
    // value leaves it unset, and the body is then limited by the running count alone.
    if (ec == std::errc() && end == length.data() + length.size()) r.content_length = v;
  }
  // The caller only needs the status of a refusal.
  if (!is_success(r.status)) return r;
  // An announced length over the limit is refused before any of the body is read.
  if (r.content_length && *r.content_length > request.max_body)
    return base::fail(too_large_text(request.max_body));

  std::uint64_t received = 0;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      const DWORD e = GetLastError();
      if (is_timeout(e)) return base::fail(stalled_text(options.stall_timeout));
      return base::fail(error_text(e));
    }
    if (got == 0) break;
    // Checked before the piece is passed on, so no more than max_body bytes are delivered. With a
    // limit of 100000, pieces of 65536 and 40000 bytes fail at the second, when the sink already
    // has the first; a sink must therefore cope with a partial body. The default limit of 0
    // refuses any body that is not empty.
    if (received + got > request.max_body) return base::fail(too_large_text(request.max_body));
    received += got;
    // The view points into the buffer that the next read overwrites, so a sink must copy what it
    // wants to keep.
    const std::string_view piece(buffer.data(), got);
    if (request.sink) {
      if (auto st = request.sink(piece); !st) return base::fail(st.error());
    } else {
      // Reserved once, at the first piece. The announced length has passed the limit above, so
      // this cannot ask for more than max_body.
      if (r.body.empty() && r.content_length) r.body.reserve(*r.content_length);
      r.body.append(piece);
    }
    // Reported after the piece has been stored or accepted by the sink, so progress does not count
    // a refused one.
    if (request.on_chunk) request.on_chunk(got, r.content_length);
  }
  return r;
}

}  // namespace cinevo::updater::http
