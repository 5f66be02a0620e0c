// Reads a Windows program's resources through the system's own calls, as Explorer and the
// loader do, and compares them with what the build should have embedded.
// Usage: resource_check <program.exe> <version a.b.c.d> <product name> <icon images>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Grows with each failed check and decides the exit code at the end.
int failures = 0;

// Prints the value found on success as well as on failure, and lets the run go on so that one run
// reports all mismatches.
void check(bool ok, const char* what, const std::wstring& got) {
  std::fwprintf(stdout, L"%ls %hs: %ls\n", ok ? L"ok  " : L"FAIL", what, got.c_str());
  if (!ok) ++failures;
}

// Looks up the first language and code page pair, then builds the path to the string from it:
// language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\FileVersion. A failed
// lookup returns a text in brackets, which then fails the comparison and shows up in the output.
std::wstring string_value(const std::vector<BYTE>& info, const wchar_t* name) {
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &size) ||
      size < sizeof(Translation))
    return L"(no translation)";
  wchar_t path[128];
  std::swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                translation->code_page, name);
  wchar_t* value = nullptr;
  if (!VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &size) || !value)
    return L"(missing)";
  // The pointer leads into info; returning a wstring copies the text out.
  return value;
}

}  // namespace

// Returns 2 for wrong usage, 1 when a check fails or the program's resources can't be read, and 0
// otherwise.
int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fwprintf(stderr, L"usage: resource_check <exe> <version> <product> <icon images>\n");
    return 2;
  }
  const wchar_t* exe = argv[1];
  const std::wstring version = argv[2], product = argv[3];
  const int images = _wtoi(argv[4]);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
  std::vector<BYTE> info(size);
  if (size == 0 || !GetFileVersionInfoW(exe, 0, size, info.data())) {
    std::fwprintf(stdout, L"FAIL no version resource in %ls (error %lu)\n", exe, GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) && fixed) {
    wchar_t text[64];
    // Each 32-bit half packs two numbers, high word first: 0x00010002 and 0x00030004 give 1.2.3.4.
    // The comparison is by text, so the version argument needs all four parts and no leading
    // zeros.
    std::swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS),
                  LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                  LOWORD(fixed->dwFileVersionLS));
    check(version == text, "fixed file version", text);
    std::swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(fixed->dwProductVersionMS),
                  LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                  LOWORD(fixed->dwProductVersionLS));
    check(version == text, "fixed product version", text);
  } else {
    check(false, "fixed version block", L"(missing)");
  }
  // These strings are stored apart from the numeric block above, so they can differ from it and
  // are checked separately.
  for (const wchar_t* name : {L"FileVersion", L"ProductVersion"}) {
    const std::wstring v = string_value(info, name);
    // One side is made a wstring because comparing two plain pointers would compare addresses, not
    // text.
    check(v == version, name == std::wstring(L"FileVersion") ? "FileVersion" : "ProductVersion", v);
  }
  for (const wchar_t* name : {L"ProductName", L"FileDescription"}) {
    const std::wstring v = string_value(info, name);
    check(v == product, name == std::wstring(L"ProductName") ? "ProductName" : "FileDescription", v);
  }

  // Loaded as data, the program's resources can be read without running its code.
  HMODULE module = LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) {
    std::fwprintf(stdout, L"FAIL cannot load %ls as data (error %lu)\n", exe, GetLastError());
    return 1;
  }
  // The icon group's header: reserved, type 1, then the number of images.
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));
  // Stays -1 if the group is missing, which can't match a real number of images.
  int count = -1;
  if (group) {
    if (const auto* header = static_cast<const WORD*>(LockResource(LoadResource(module, group))))
      count = header[2];
  }
  check(count == images, "icon group 32512 images", std::to_wstring(count));

  HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  std::string text;
  if (manifest) {
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
    // Resource data has a size and need not end in a null, so the length is passed explicitly.
    text.assign(bytes, SizeofResource(module, manifest));
  }
  const auto has = [&](const char* needle) { return text.find(needle) != std::string::npos; };
  // This is a plain text search, not XML parsing: the order of attributes, the quotes and the
  // spacing must match exactly.
  check(has("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
        "manifest common controls 6.0.0.0", manifest ? L"present" : L"no manifest");
  check(has(">PerMonitorV2, PerMonitor<") && has(">true/pm<"), "manifest per-monitor DPI",
        manifest ? L"present" : L"no manifest");
  // Pointers into the resources end here; the manifest text and icon count have already been
  // copied.
  FreeLibrary(module);
  std::fwprintf(stdout, L"%d failed\n", failures);
  return failures ? 1 : 0;
}
