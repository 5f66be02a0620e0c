// The test side of the WebView2 test double (WebView2Loader.dll built from double.cpp): what a
// Wine test calls, through GetProcAddress, to play the runtime's part and read what the program
// asked of it. Everything runs on the thread that created the environment; the double's events
// arrive as posted window messages there, so a test pumps messages until double_pending() is 0.
//
// Strings are UTF-8. A returned string stays valid until the next call that returns one.
#pragma once

#include <cstdint>

extern "C" {
// Everything back to a fresh process: no environment, no cookies, an empty log.
using DoubleReset = void (*)();
// 1: environment creation fails as with no runtime installed (0x80070002, no callback).
using DoubleSetRuntimeMissing = void (*)(int missing);
// Posted steps not yet run.
using DoublePending = int (*)();
// What the program asked and what the double reported, one line each, oldest first.
using DoubleLog = const char* (*)();
// The web view's state as JSON: environment, controller, settings, scripts, filters, source.
using DoubleStateJson = const char* (*)();
// The profile's cookies as a JSON array of objects.
using DoubleCookiesJson = const char* (*)();
// A navigation the page starts (main frame or a child frame); returns its navigation id.
using DoubleSimulateNavigation = std::uint64_t (*)(const char* url, int main_frame,
                                                   int user_initiated);
// The next main-frame navigation fails with this COREWEBVIEW2_WEB_ERROR_STATUS (0: none).
using DoubleSetNavigationError = void (*)(int web_error_status);
// The next main-frame navigation to `from` is redirected to `to`: a second NavigationStarting,
// redirected, with the same navigation id.
using DoubleSetRedirect = void (*)(const char* from, const char* to);
using DoubleSimulateNewWindow = void (*)(const char* url, int user_initiated);
// A download of `url`, suggested at `path`, whose body is `content`.
using DoubleSimulateDownload = void (*)(const char* url, const char* path, const char* content);
// The next download's body stops after `bytes` (-1: it arrives whole): the download ends
// interrupted by a network failure.
using DoubleSetDownloadBreak = void (*)(long long bytes);
// 1: the page asks before it goes and the user answers "Stay": a program navigation ends before
// its NavigationStarting. 0: the page goes.
using DoubleSetPageStays = void (*)(int stays);
// The user zooms the page to `factor`.
using DoubleSimulateUserZoom = void (*)(double factor);
// ProcessFailed with this COREWEBVIEW2_PROCESS_FAILED_KIND.
using DoubleProcessFailed = void (*)(int kind);
using DoubleSimulateWindowClose = void (*)();
// An accelerator key; returns whether a handler marked it handled.
using DoubleSimulateKey = int (*)(int kind, unsigned virtual_key);
// A resource request of the page: {"status":..,"reason":..,"headers":..,"body":..}, or "" when no
// filter matches or no handler answered.
using DoubleSimulateResourceRequest = const char* (*)(const char* url);
// The JSON that every ExecuteScript answers in place of its script's own result (the script still
// runs), until reset or called with nullptr.
using DoubleSetScriptResult = void (*)(const char* json);
}
