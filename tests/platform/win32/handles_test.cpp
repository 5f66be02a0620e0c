// The Win32 owners under Wine: each releases its value once, "none" is the kind's own
// (NULL or INVALID_HANDLE_VALUE), moves hand the value over, and a window owner cuts the
// window from its object before destroying it.
#include "platform/win32/handles.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace cinevo::platform::win32 {
namespace {

bool handle_open(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

TEST(Win32Handles, KernelHandlesCloseOnceAndMovesHandThemOver) {
  OwnedHandle first(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(first);
  const HANDLE raw = first.get();
  OwnedHandle second = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from owner is empty
  EXPECT_EQ(second.get(), raw);
  EXPECT_TRUE(handle_open(raw));
  second.reset();
  EXPECT_FALSE(second);
  EXPECT_FALSE(handle_open(raw));

  // Given up, a handle stays open for whoever took it.
  OwnedHandle kept(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE taken = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(handle_open(taken));
  CloseHandle(taken);
}

TEST(Win32Handles, EachKindKnowsItsOwnNone) {
  EXPECT_FALSE(OwnedHandle());
  EXPECT_FALSE(OwnedHandle(nullptr));
  EXPECT_FALSE(OwnedFile());
  EXPECT_EQ(OwnedFile().get(), INVALID_HANDLE_VALUE);
  // CreateFileW's failure is no handle to close.
  const OwnedFile missing(CreateFileW(L"C:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(missing);
}

TEST(Win32Handles, OutParametersFillTheOwnersAndTheReadEndsWhenTheWriteEndCloses) {
  OwnedHandle read_end, write_end;
  ASSERT_TRUE(CreatePipe(read_end.put(), write_end.put(), nullptr, 0));
  ASSERT_TRUE(read_end);
  ASSERT_TRUE(write_end);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(write_end.get(), "abc", 3, &n, nullptr));
  write_end.reset();
  std::string got;
  char buf[16];
  while (ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(Win32Handles, GdiObjectsAndIconsAreDeleted) {
  OwnedGdi<HBRUSH> brush(CreateSolidBrush(RGB(1, 2, 3)));
  ASSERT_TRUE(brush);
  const HBRUSH raw = brush.get();
  EXPECT_EQ(GetObjectType(raw), static_cast<DWORD>(OBJ_BRUSH));
  brush.reset();
  EXPECT_EQ(GetObjectType(raw), 0u);

  OwnedIcon icon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION)));
  ASSERT_TRUE(icon);
  const HICON copy = icon.get();
  icon.reset();
  ICONINFO info{};
  EXPECT_FALSE(GetIconInfo(copy, &info));
}

// Wine does not tell a freed local block from a live one (LocalFlags says 0 for both), so what
// is checked is that the system's own buffers land in the owners through put().
TEST(Win32Handles, SystemBuffersLandInTheirOwnersThroughPut) {
  OwnedLocal<wchar_t*> text;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(text.put()), 0, nullptr);
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(text);
  EXPECT_GE(LocalSize(text.get()), n * sizeof(wchar_t));
  EXPECT_EQ(wcslen(text.get()), n);

  OwnedCoTask<wchar_t*> folder;
  ASSERT_TRUE(SUCCEEDED(
      SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, folder.put())));
  ASSERT_TRUE(folder);
  EXPECT_NE(std::wstring(folder.get()).find(L"AppData"), std::wstring::npos);
  EXPECT_FALSE(OwnedLocal<void*>());
  EXPECT_FALSE(OwnedCoTask<void*>());
}

// What the window's procedure saw of its object when WM_DESTROY came.
LONG_PTR g_object_at_destroy = -1;

LRESULT CALLBACK record_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) g_object_at_destroy = GetWindowLongPtrW(hwnd, GWLP_USERDATA);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST(Win32Handles, AWindowOwnerCutsTheObjectOffBeforeDestroying) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = record_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"CinevoHandlesTest";
  ASSERT_TRUE(RegisterClassExW(&wc));
  auto make = [&] {
    OwnedWindow w(CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr));
    SetWindowLongPtrW(w.get(), GWLP_USERDATA, 42);
    return w;
  };

  OwnedWindow window = make();
  ASSERT_TRUE(window);
  const HWND raw = window.get();
  window.reset();
  EXPECT_FALSE(IsWindow(raw));
  EXPECT_EQ(g_object_at_destroy, 0);

  // Given up (the system is taking it down), the window is left to whoever destroys it.
  g_object_at_destroy = -1;
  OwnedWindow given = make();
  const HWND left = given.release();
  EXPECT_TRUE(IsWindow(left));
  DestroyWindow(left);
  EXPECT_EQ(g_object_at_destroy, 42);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

}  // namespace
}  // namespace cinevo::platform::win32
