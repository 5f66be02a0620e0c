// Plays the system's default handler for http, https and mailto in the Win32 contract run:
// appends the URL it was given to the file named by CINEVO_URL_LOG.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* log = std::getenv("CINEVO_URL_LOG");
  if (!log || argc < 2) return 2;
  FILE* f = std::fopen(log, "a");
  if (!f) return 1;
  std::fprintf(f, "%s\n", argv[1]);
  std::fclose(f);
  return 0;
}
