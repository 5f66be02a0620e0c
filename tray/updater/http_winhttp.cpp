// The updater's HTTPS GET on WinHTTP, for the Windows build: the same rules as the libcurl
// client (https only, for the first address and every redirect; certificate and host-name
// checks; a connect time-out; a stall time-out; a cap on the body size) and the same texts.
#include <windows.h>
#include <winhttp.h>

#include <charconv>
#include <memory>
#include <string>

#include "base/text.h"
#include "tray/updater/http.h"

namespace cinevo::updater::http {
namespace {

struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string too_large_text(std::uint64_t max) {
  return "the response is larger than the limit of " + std::to_string(max) + " bytes";
}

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
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = std::string(base::trim(narrow({buffer, n})));
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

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

bool starts_with_https(std::string_view url) {
  return base::ascii_lower(url.substr(0, 8)) == "https://";
}

}  // namespace

base::Result<Response> get(const Request& request, const Options& options) {
  if (!options.ca_file.empty())
    return base::fail("this build trusts the system's certificate authorities only");
  if (!starts_with_https(request.url))
    return base::fail("only https is allowed", "the address " + request.url + " is not https");

  const std::wstring url = wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS)
    return base::fail("the address is not valid", request.url);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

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

  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return base::fail(error_text(GetLastError()));
  Handle req(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                WINHTTP_FLAG_SECURE));
  if (!req) return base::fail(error_text(GetLastError()));
  HINTERNET h = req.get();

  // Redirects are followed, never from https to http: such a redirect comes back as the 3xx
  // answer itself and is refused below.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  DWORD redirects = static_cast<DWORD>(options.max_redirects);
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof(redirects));

  std::wstring headers;
  for (const auto& [name, value] : request.headers) headers += wide(name + ": " + value) + L"\r\n";
  if (!WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    const DWORD e = GetLastError();
    if (e == ERROR_WINHTTP_TIMEOUT)
      return base::fail("could not connect within " + amount_text(options.connect_timeout));
    return base::fail(error_text(e));
  }
  if (!WinHttpReceiveResponse(h, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_WINHTTP_TIMEOUT) return base::fail(stalled_text(options.stall_timeout));
    return base::fail(error_text(e));
  }

  Response r;
  DWORD status = 0;
  DWORD size = sizeof(status);
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  r.status = static_cast<long>(status);
  r.reason = std::string(base::trim(narrow(query_text(h, WINHTTP_QUERY_STATUS_TEXT))));
  const std::string length = narrow(query_text(h, WINHTTP_QUERY_CONTENT_LENGTH));
  if (std::uint64_t v = 0; !length.empty()) {
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), v);
    if (ec == std::errc() && end == length.data() + length.size()) r.content_length = v;
  }

  if (r.status >= 300 && r.status <= 399) {
    const std::string location = narrow(query_text(h, WINHTTP_QUERY_LOCATION));
    if (!location.empty() && !starts_with_https(location))
      return base::fail("only https is allowed", "the redirect to " + location + " is not https");
  }
  // The caller only needs the status of a refusal.
  if (!is_success(r.status)) return r;
  if (r.content_length && *r.content_length > request.max_body)
    return base::fail(too_large_text(request.max_body));

  std::uint64_t received = 0;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      const DWORD e = GetLastError();
      if (e == ERROR_WINHTTP_TIMEOUT) return base::fail(stalled_text(options.stall_timeout));
      return base::fail(error_text(e));
    }
    if (got == 0) break;
    if (received + got > request.max_body) return base::fail(too_large_text(request.max_body));
    received += got;
    const std::string_view piece(buffer.data(), got);
    if (request.sink) {
      if (auto st = request.sink(piece); !st) return base::fail(st.error());
    } else {
      if (r.body.empty() && r.content_length) r.body.reserve(*r.content_length);
      r.body.append(piece);
    }
    if (request.on_chunk) request.on_chunk(got, r.content_length);
  }
  return r;
}

}  // namespace cinevo::updater::http
