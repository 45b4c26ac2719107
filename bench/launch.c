// launch [-i FILE] [NAME=VALUE]... PROGRAM [ARGUMENT]...
//
// Runs PROGRAM with FILE as standard input and the given variables added to
// the environment, by replacing itself rather than starting a child. hyperfine
// can then time commands that read standard input without a shell: a shell's
// start-up is several times what kez itself costs, and subtracting it, as
// hyperfine otherwise does, is only as exact as its calibration. What this
// adds instead is one exec of a tiny static program, which bench/run measures
// and takes off.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int next = 1;
  if (next + 1 < argc && strcmp(argv[next], "-i") == 0) {
    const int fd = open(argv[next + 1], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
      perror(argv[next + 1]);
      return 127;
    }
    close(fd);
    next += 2;
  }
  for (; next < argc && strchr(argv[next], '=') != NULL; ++next) {
    if (putenv(argv[next]) != 0) {
      perror("putenv");
      return 127;
    }
  }
  if (next >= argc) {
    fprintf(stderr, "usage: launch [-i FILE] [NAME=VALUE]... PROGRAM [ARGUMENT]...\n");
    return 2;
  }
  execvp(argv[next], argv + next);
  perror(argv[next]);
  return 127;
}
