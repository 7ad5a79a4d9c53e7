/* Runs a program and prints its peak resident set size in KiB (ru_maxrss of the waited-for child)
 * as the last line on stderr; exits with the program's status. For machines without GNU time.
 * Build: cc -O2 -o maxrss maxrss.c
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: maxrss PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("maxrss: fork");
    return 1;
  }
  if (child == 0) {
    execvp(argv[1], argv + 1);
    perror("maxrss: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) < 0) {
    perror("maxrss: wait4");
    return 1;
  }
  fprintf(stderr, "%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
