// The custom action the MSI package runs before it replaces the program: an update starts while
// the program that handed over is still ending, and a file in use is not replaced. Waits, at
// most about twenty seconds, until [INSTALLDIR][ProgramFileName] is gone or can be opened for
// writing. Always succeeds: when the wait runs out the installation goes ahead as it would have
// without it.
#include <windows.h>
// windows.h first: msiquery.h needs its types.
#include <msiquery.h>

namespace {

// Appends `name`'s value to `out` (of `room` characters); false when it is empty or too long.
bool append_property(MSIHANDLE install, const wchar_t* name, wchar_t* out, DWORD room) {
  DWORD used = lstrlenW(out);
  DWORD size = room - used;
  return MsiGetPropertyW(install, name, out + used, &size) == ERROR_SUCCESS && size > 0;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall WaitForProgram(MSIHANDLE install) {
  wchar_t path[MAX_PATH + 1] = {};
  if (!append_property(install, L"INSTALLDIR", path, MAX_PATH + 1) ||
      !append_property(install, L"ProgramFileName", path, MAX_PATH + 1)) {
    return ERROR_SUCCESS;
  }
  for (int tries = 0; tries < 80; ++tries) {
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return ERROR_SUCCESS;
    }
    Sleep(250);
  }
  return ERROR_SUCCESS;
}
