// The reaper: runs one program and is the adoptive parent (child subreaper)
// of everything that program starts, so a process that left for a session of
// its own, or whose parent exited, is still one of its descendants. When its
// starter closes the control socket, or ends, it ends them all and exits.
//
// Run from the bytes the launcher carries (reaped_child.cpp), single-threaded,
// with nothing but the C library. Arguments: the control socket's descriptor,
// then the program and its arguments. It says on the socket "started" or
// "failed <errno>", and "exited <wait status>" once the program has ended.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void say(int control, const char* word, int value, bool with_value = true) {
  char line[64];
  const int length = with_value ? snprintf(line, sizeof line, "%s %d\n", word, value)
                                : snprintf(line, sizeof line, "%s\n", word);
  (void)send(control, line, static_cast<size_t>(length), MSG_NOSIGNAL);
}

// Calls `each` with every number of the file, which separates them by spaces
// or line feeds; false when the file cannot be opened.
template <class Each>
bool each_number(const char* path, Each each) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  long number = -1;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        number = (number < 0 ? 0 : number * 10) + (buffer[i] - '0');
      } else if (number >= 0) {
        each(number);
        number = -1;
      }
    }
  }
  if (number >= 0) each(number);
  close(fd);
  return true;
}

// The parent named in /proc/<pid>/stat, after the command's closing bracket.
long parent_of(long pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char* close_bracket = nullptr;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == ')') close_bracket = c;
  }
  long parent = -1;
  char state = 0;
  if (close_bracket == nullptr || sscanf(close_bracket + 1, " %c %ld", &state, &parent) != 2) {
    return -1;
  }
  return parent;
}

// Kills every child this process has now, the orphans it adopted among them.
void kill_children() {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
  if (each_number(path, [](long child) { kill(static_cast<pid_t>(child), SIGKILL); })) return;
  // A kernel without the children file: every process's parent is looked at.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const long pid = atol(entry->d_name);
    if (parent_of(pid) == getpid()) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  closedir(proc);
}

// Ends every descendant: a killed child's children come to this process, and
// are killed in the next round, until it has no child left.
void end_all() {
  for (;;) {
    kill_children();
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0 && errno == ECHILD) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int control = atoi(argv[1]);
  if (control < 3 || fcntl(control, F_SETFD, FD_CLOEXEC) != 0) return 2;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    say(control, "failed", errno);
    return 1;
  }
  sigset_t child_ended;
  sigset_t none;
  sigemptyset(&child_ended);
  sigemptyset(&none);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  const int ends = signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
  if (ends < 0) {
    say(control, "failed", errno);
    return 1;
  }

  // The program starts as this process was started: every signal at its
  // default, none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t program = -1;
  const int failed = posix_spawn(&program, argv[2], nullptr, &attributes, argv + 2, environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    say(control, "failed", failed);
    return 0;
  }
  say(control, "started", 0, false);
  // Only the program's processes hold the starter's output pipe from here on.
  const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_device >= 0) {
    dup2(null_device, STDOUT_FILENO);
    close(null_device);
  }

  for (;;) {
    pollfd watched[2] = {{control, POLLIN, 0}, {ends, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) {
      signalfd_siginfo info;
      while (read(ends, &info, sizeof info) > 0) {
      }
      int status = 0;
      pid_t ended = 0;
      while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended == program) say(control, "exited", status);
      }
    }
    if (watched[0].revents != 0) {
      char byte = 0;
      const ssize_t got = recv(control, &byte, 1, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // closed: the starter is done with the program
    }
  }
  end_all();
  return 0;
}
