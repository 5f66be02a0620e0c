// Plays a program the shell starts in the Win32 tests (the default handler of http, https and
// mailto; an installer run with a parameter string): appends its arguments, joined by "|", as
// one line to the file named by CINEVO_URL_LOG.
//
// Several of these run at once when a test opens links one after another. The C runtime's
// append mode seeks to the end and then writes, so two of them could write at the same offset
// and one line was lost. A handle with append access alone has each write land at the end, and
// the line goes out in one write.
#include <windows.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* log = std::getenv("CINEVO_URL_LOG");
  if (!log || argc < 2) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) (line += i > 1 ? "|" : "") += argv[i];
  line += '\n';
  HANDLE f = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
  return ok && written == line.size() ? 0 : 1;
}
