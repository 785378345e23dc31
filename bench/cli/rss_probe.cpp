// Runs a program and writes its peak resident memory in KiB, its exit status and the processor
// time it used (user and system, in microseconds) to descriptor 3.
// A separate small process, because a child's peak counts the memory of the process it was
// spawned from until its exec (a large benchmark process would inflate every figure).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    close(3);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) < 0) return 2;
  long cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_usec;
  dprintf(3, "%ld %d %ld\n", usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1, cpu_us);
  return 0;
}
