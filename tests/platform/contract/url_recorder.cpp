// Plays a program the shell starts in the Win32 tests (the default handler of http, https and
// mailto; an installer run with a parameter string): appends its arguments, joined by "|", as
// one line to the file named by CINEVO_URL_LOG.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* log = std::getenv("CINEVO_URL_LOG");
  if (!log || argc < 2) return 2;
  FILE* f = std::fopen(log, "a");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s%s", i > 1 ? "|" : "", argv[i]);
  std::fprintf(f, "\n");
  std::fclose(f);
  return 0;
}
