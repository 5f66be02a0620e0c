// Ownership of Win32 values in one place: a move-only owner per kind, released the way the
// system wants. A value the backend only borrows (a shared or system icon, a window passed to a
// call) stays a raw handle; only what the backend made and must give back is held here.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include <utility>

namespace cinevo::platform::win32 {

template <class Traits>
class Owned {
 public:
  using Value = typename Traits::Value;

  Owned() = default;
  explicit Owned(Value value) : value_(value) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : value_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  [[nodiscard]] Value get() const { return value_; }
  explicit operator bool() const { return value_ != Traits::none(); }
  // Gives the value up without releasing it: for one the system is already taking down.
  [[nodiscard]] Value release() { return std::exchange(value_, Traits::none()); }
  // The value is taken off this owner before it is released, so code that runs during the
  // release (a window's last messages) finds the owner empty.
  void reset(Value value = Traits::none()) {
    const Value old = std::exchange(value_, value);
    if (old != Traits::none()) Traits::release(old);
  }
  // For a `Value*` out-parameter (CreatePipe, OpenProcessToken); what was held goes first.
  [[nodiscard]] Value* put() {
    reset();
    return &value_;
  }

 private:
  Value value_ = Traits::none();
};

// Every window of this backend keeps its object in GWLP_USERDATA for its procedure. An owner that
// lets a window go cuts that link first: the object may be on its way out, and the window's last
// messages then go to the default procedure. A window is destroyed only by the thread that made
// it; elsewhere DestroyWindow fails and the window stays.
struct WindowRelease {
  using Value = HWND;
  static Value none() { return nullptr; }
  static void release(Value h) {
    SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    DestroyWindow(h);
  }
};
struct IconRelease {
  using Value = HICON;
  static Value none() { return nullptr; }
  static void release(Value h) { DestroyIcon(h); }
};
// Pens, brushes, fonts, bitmaps: a GDI object must be out of every device context first.
template <class T>
struct GdiRelease {
  using Value = T;
  static Value none() { return nullptr; }
  static void release(Value h) { DeleteObject(h); }
};
struct MenuRelease {
  using Value = HMENU;
  static Value none() { return nullptr; }
  static void release(Value h) { DestroyMenu(h); }
};
// Kernel handles that say "none" with NULL: mutexes, processes, threads, tokens, pipes from
// CreatePipe.
struct HandleRelease {
  using Value = HANDLE;
  static Value none() { return nullptr; }
  static void release(Value h) { CloseHandle(h); }
};
// Handles from CreateFileW and CreateNamedPipeW, which say "none" with INVALID_HANDLE_VALUE.
struct FileRelease {
  using Value = HANDLE;
  static Value none() { return INVALID_HANDLE_VALUE; }
  static void release(Value h) { CloseHandle(h); }
};

// Buffers the system allocates for the caller: LocalAlloc's (FormatMessageW's
// FORMAT_MESSAGE_ALLOCATE_BUFFER, CommandLineToArgvW, the SID and security-descriptor string
// conversions) and COM's task allocator (SHGetKnownFolderPath).
template <class T>
struct LocalRelease {
  using Value = T;
  static Value none() { return nullptr; }
  static void release(Value p) { LocalFree(p); }
};
template <class T>
struct CoTaskRelease {
  using Value = T;
  static Value none() { return nullptr; }
  static void release(Value p) { CoTaskMemFree(p); }
};

using OwnedWindow = Owned<WindowRelease>;
using OwnedIcon = Owned<IconRelease>;
template <class T>
using OwnedGdi = Owned<GdiRelease<T>>;
using OwnedMenu = Owned<MenuRelease>;
using OwnedHandle = Owned<HandleRelease>;
using OwnedFile = Owned<FileRelease>;
template <class T>
using OwnedLocal = Owned<LocalRelease<T>>;
template <class T>
using OwnedCoTask = Owned<CoTaskRelease<T>>;

// The two handles CreateProcessW gives back.
struct OwnedProcess {
  explicit OwnedProcess(const PROCESS_INFORMATION& info)
      : process(info.hProcess), thread(info.hThread) {}
  OwnedHandle process;
  OwnedHandle thread;
};

}  // namespace cinevo::platform::win32
