// The event loop: the thread's message loop, and a message-only window whose messages turn the
// task queue and fire its timers.
#include <algorithm>
#include <cstdio>
#include <utility>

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

// Call it right after the failed call: another system call in between may replace the thread's
// last error.
std::string last_error_text() { return error_text(GetLastError()); }

void name_this_thread(const std::string& name) {
  // Looked up at run time: older systems (and older import libraries) lack the call.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up once, on the first call; where the function is missing the pointer stays null and
  // threads go unnamed.
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(GetCurrentThread(), widen(name).c_str());
}

namespace {
constexpr wchar_t kLoopClass[] = L"CinevoLoop";
}

void MessageNativeLoop::wake(std::weak_ptr<TaskQueue> /*queue*/) {
  std::lock_guard lock(target_->mutex);
  // One message per turn: a task that runs a modal loop (a message box, a menu) does not hold
  // back the ones behind it. Before the window exists the wake waits for it.
  if (!target_->window || !PostMessageW(target_->window, kRunTasks, 0, 0)) target_->missed = true;
}

namespace {
class MessageTimer final : public Timer {
 public:
  MessageTimer(std::weak_ptr<LoopWindow> target, UINT_PTR id)
      : target_(std::move(target)), id_(id) {}
  ~MessageTimer() override {
    auto target = target_.lock();
    if (!target) return;
    std::function<void()> dropped;  // its captures go outside the lock
    std::lock_guard lock(target->mutex);
    auto it = target->timers.find(id_);
    if (it == target->timers.end()) return;
    dropped = std::move(it->second);
    target->timers.erase(it);
    if (target->window) KillTimer(target->window, id_);
  }

 private:
  std::weak_ptr<LoopWindow> target_;
  UINT_PTR id_;
};
}  // namespace

std::unique_ptr<Timer> MessageNativeLoop::start_timer(std::chrono::milliseconds delay,
                                                      std::function<void()> fire) {
  std::lock_guard lock(target_->mutex);
  const UINT_PTR id = target_->next_timer++;
  target_->timers.emplace(id, std::move(fire));
  // Timers need the message window, which the builder makes before anything can ask for one.
  const auto ms = static_cast<UINT>(std::clamp<std::chrono::milliseconds::rep>(
      delay.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
  if (target_->window) SetTimer(target_->window, id, ms, nullptr);
  return std::make_unique<MessageTimer>(target_, id);
}

std::chrono::milliseconds MessageNativeLoop::monotonic() {
  return std::chrono::milliseconds(GetTickCount64());
}

MessageLoop::MessageLoop()
    : queue_(TaskQueue::create(std::make_unique<MessageNativeLoop>(target_))) {}

MessageLoop::~MessageLoop() {
  {
    std::lock_guard lock(target_->mutex);
    target_->window = nullptr;
  }
  // Only the loop thread can destroy its windows; elsewhere they are left to the process's end,
  // no longer pointing here.
  if (!queue_->on_loop_thread()) {
    for (HWND h : {window_.get(), session_window_.get()})
      if (h) SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    (void)window_.release();
    (void)session_window_.release();
    return;
  }
  window_.reset();
  session_window_.reset();
}

Status MessageLoop::start() {
  queue_->adopt_current_thread();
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
  std::lock_guard lock(target_->mutex);
  target_->window = window_.get();
  // Tasks posted before the window existed.
  if (std::exchange(target_->missed, false) && !PostMessageW(window_.get(), kRunTasks, 0, 0))
    target_->missed = true;
  return {};
}

LRESULT CALLBACK MessageLoop::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<MessageLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && msg == kRunTasks) {
    self->queue_->run_next();
    return 0;
  }
  if (self && msg == WM_TIMER) {
    self->fire_timer(static_cast<UINT_PTR>(wp));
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

void MessageLoop::fire_timer(UINT_PTR id) {
  std::function<void()> fire;
  {
    std::lock_guard lock(target_->mutex);
    KillTimer(window_.get(), id);  // one shot
    auto it = target_->timers.find(id);
    if (it == target_->timers.end()) return;
    fire = std::move(it->second);
    target_->timers.erase(it);
  }
  if (fire) fire();
}

void MessageLoop::session_ending() {
  if (!session_end_ || quit_asked_) return;
  session_end_();
  // The system ends the process once this message is answered: the loop runs on here until
  // the exit has gone through (a held-back exit saves first) or the time is up.
  const ULONGLONG deadline = GetTickCount64() + 10000;
  MSG msg;
  while (!quit_asked_ && GetTickCount64() < deadline) {
    // Waits at most 100 ms at a time, so the deadline is checked even when no message comes.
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
  queue_->adopt_current_thread();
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
  if (queue_->on_loop_thread()) {
    quit_asked_ = true;
    PostQuitMessage(code);
  } else if (window_) {
    PostMessageW(window_.get(), kStopLoop, static_cast<WPARAM>(code), 0);
  }
}

}  // namespace cinevo::platform::win32
