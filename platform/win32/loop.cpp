// The event loop: the thread's message loop, and a message-only window whose one message
// drains the queue of posted tasks.
#include <cstdio>

#include "platform/win32/backend.h"

namespace cinevo::platform::win32 {

std::string error_text(DWORD code) {
  OwnedLocal<wchar_t*> text;
  // With ALLOCATE_BUFFER the buffer argument is where the system puts its own buffer.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(text.put()), 0, nullptr);
  std::wstring wide = n ? std::wstring(text.get(), n) : L"";
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
    wide.pop_back();
  if (wide.empty()) return "system error " + std::to_string(code);
  return narrow(wide);
}

std::string last_error_text() { return error_text(GetLastError()); }

void name_this_thread(const std::string& name) {
  // Looked up at run time: older systems (and older import libraries) lack the call.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(GetCurrentThread(), widen(name).c_str());
}

namespace {
constexpr wchar_t kLoopClass[] = L"CinevoLoop";
}

MessageLoop::MessageLoop() = default;

MessageLoop::~MessageLoop() {
  // Only the loop thread can destroy its windows; elsewhere they are left to the process's end.
  if (!on_loop_thread()) {
    (void)window_.release();
    (void)session_window_.release();
    return;
  }
  window_.reset();
  session_window_.reset();
}

Status MessageLoop::start() {
  {
    std::lock_guard lock(mutex_);
    owner_ = GetCurrentThreadId();
  }
  if (window_) return {};
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kLoopClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return base::fail("event loop", last_error_text());
  window_.reset(CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                wc.hInstance, this));
  if (!window_) return base::fail("event loop", last_error_text());
  SetWindowLongPtrW(window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // A hidden top-level window: the session's end is told to top-level windows only.
  session_window_.reset(CreateWindowExW(WS_EX_TOOLWINDOW, kLoopClass, L"", WS_POPUP, 0, 0, 0, 0,
                                        nullptr, nullptr, wc.hInstance, this));
  if (session_window_)
    SetWindowLongPtrW(session_window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  std::lock_guard lock(mutex_);
  // Tasks posted before the window existed.
  if (!queue_.empty() && !signalled_)
    signalled_ = PostMessageW(window_.get(), kRunTasks, 0, 0) != 0;
  return {};
}

Status MessageLoop::post(Task run, Task abandon) {
  std::lock_guard lock(mutex_);
  if (ended_) return base::fail("post", "the event loop has ended");
  queue_.emplace_back(std::move(run), std::move(abandon));
  if (window_ && !signalled_) {
    if (!PostMessageW(window_.get(), kRunTasks, 0, 0)) {
      queue_.pop_back();
      return base::fail("post", last_error_text());
    }
    signalled_ = true;
  }
  return {};
}

bool MessageLoop::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return owner_ == GetCurrentThreadId();
}

bool MessageLoop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

LRESULT CALLBACK MessageLoop::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<MessageLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && msg == kRunTasks) {
    self->drain();
    return 0;
  }
  if (self && msg == kStopLoop) {
    self->exit_code_ = static_cast<int>(wp);
    self->quit_asked_ = true;
    PostQuitMessage(static_cast<int>(wp));
    return 0;
  }
  if (self && msg == WM_QUERYENDSESSION) return TRUE;
  if (self && msg == WM_ENDSESSION) {
    if (wp) self->session_ending();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void MessageLoop::drain() {
  Task run;
  {
    std::lock_guard lock(mutex_);
    signalled_ = false;
    if (queue_.empty()) return;
    run = std::move(queue_.front().first);
    queue_.pop_front();
    // One task per message: a task that runs a modal loop (a message box, a menu) does not
    // hold back the ones behind it.
    if (!queue_.empty()) signalled_ = PostMessageW(window_.get(), kRunTasks, 0, 0) != 0;
  }
  if (run) run();
}

void MessageLoop::session_ending() {
  if (!session_end_ || quit_asked_) return;
  session_end_();
  // The system ends the process once this message is answered: the loop runs on here until
  // the exit has gone through (a held-back exit saves first) or the time is up.
  const ULONGLONG deadline = GetTickCount64() + 10000;
  MSG msg;
  while (!quit_asked_ && GetTickCount64() < deadline) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    while (!quit_asked_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit_asked_ = true;
        exit_code_ = static_cast<int>(msg.wParam);
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Handed back to the outer loop, which ends with it.
  if (quit_asked_) PostQuitMessage(exit_code_);
}

int MessageLoop::run() {
  {
    std::lock_guard lock(mutex_);
    owner_ = GetCurrentThreadId();
  }
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return exit_code_;
}

void MessageLoop::quit(int code) {
  exit_code_ = code;
  if (on_loop_thread()) {
    quit_asked_ = true;
    PostQuitMessage(code);
  } else if (window_) {
    PostMessageW(window_.get(), kStopLoop, static_cast<WPARAM>(code), 0);
  }
}

void MessageLoop::finish() {
  std::deque<std::pair<Task, Task>> abandoned;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    abandoned.swap(queue_);
  }
  for (auto& [run, abandon] : abandoned) {
    if (abandon) abandon();
  }
}

}  // namespace cinevo::platform::win32
