/* Runs the operations named by its arguments, in order, and prints one line per
 * operation: the errno it got, 0 for success. Tests run it inside the sandbox to see what
 * the seccomp programs and the tracing helper let through.
 *
 *   connect:PATH  bind:PATH        a Unix stream socket to or at a pathname
 *   connect-abstract:NAME          an abstract address
 *   connect-relative:NAME          a relative path
 *   bind-autobind                  an address of length 2
 *   connect-long:PATH              the path inside an address length of 200
 *   connect-edge:PATH              the address ends exactly where readable memory ends
 *   connect-badptr                 an address pointer that cannot be read
 *   connect-inet:PORT              TCP to 127.0.0.1:PORT
 *   socket:DOMAIN:TYPE             socket(2) with raw 64-bit arguments (hex allowed)
 *   socketpair:DOMAIN:TYPE         socketpair(2) likewise
 *   ptrace-attach  clone3  clone-untraced  io_uring  process-vm-readv
 *   fork:OP  thread:OP             OP in a child process or a new thread
 *   connect-loop:PATH:N            N connects, then prints the nanoseconds they took
 *   notified-connect:PATH          connect:PATH under a filter of its own that hands every
 *                                  connect to a listener thread, which lets it continue
 *                                  (the filter stays on the process: run it under fork:)
 *   spawn-sleeper                  forks a child that sleeps for a minute, and goes on
 *   int80                          a 32-bit system call (getpid through int 0x80)
 *   exit:N  kill-self:SIG
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

static int result(long rc) { return rc < 0 ? errno : 0; }

static int unix_call(int do_bind, const char* path, socklen_t extra) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct sockaddr_un addr[2];
  memset(addr, 0, sizeof addr);
  addr[0].sun_family = AF_UNIX;
  strncpy(addr[0].sun_path, path, sizeof addr[0].sun_path - 1);
  socklen_t len = offsetof(struct sockaddr_un, sun_path) + strlen(addr[0].sun_path) + 1 + extra;
  int rc = result(do_bind ? bind(fd, (struct sockaddr*)addr, len)
                          : connect(fd, (struct sockaddr*)addr, len));
  close(fd);
  return rc;
}

static int run(const char* op);

/* Answers one notification of the listener with "go on as if nothing had stopped it". */
static void* continue_one(void* listener) {
  struct seccomp_notif request;
  memset(&request, 0, sizeof request);
  if (ioctl((int)(long)listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return NULL;
  struct seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = request.id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  ioctl((int)(long)listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  return NULL;
}

static int notified_connect(const char* path) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof code / sizeof code[0], code};
  long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                          SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  pthread_t thread;
  if (listener >= 0) pthread_create(&thread, NULL, continue_one, (void*)listener);
  return unix_call(0, path, 0);
}

static void* thread_body(void* op) { return (void*)(long)run((const char*)op); }

static int run(const char* op) {
  const char* arg = strchr(op, ':');
  arg = arg ? arg + 1 : "";
  if (!strncmp(op, "connect:", 8)) return unix_call(0, arg, 0);
  if (!strncmp(op, "bind:", 5)) return unix_call(1, arg, 0);
  if (!strncmp(op, "notified-connect:", 17)) return notified_connect(arg);
  if (!strncmp(op, "connect-long:", 13)) return unix_call(0, arg, 200 - (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(arg) + 1));
  if (!strncmp(op, "connect-abstract:", 17) || !strncmp(op, "connect-relative:", 17)) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int abstract = op[8] == 'a';
    strncpy(addr.sun_path + abstract, arg, sizeof addr.sun_path - 2);
    socklen_t len = offsetof(struct sockaddr_un, sun_path) + abstract + strlen(arg);
    int rc = result(connect(fd, (struct sockaddr*)&addr, len));
    close(fd);
    return rc;
  }
  if (!strcmp(op, "bind-autobind")) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sa_family_t family = AF_UNIX;
    int rc = result(bind(fd, (struct sockaddr*)&family, sizeof family));
    close(fd);
    return rc;
  }
  if (!strncmp(op, "connect-edge:", 13)) {
    long page = sysconf(_SC_PAGESIZE);
    char* map = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return errno;
    mprotect(map + page, page, PROT_NONE);
    socklen_t len = offsetof(struct sockaddr_un, sun_path) + strlen(arg) + 1;
    /* Written byte by byte: the address may start at an odd offset. */
    char* addr = map + page - len;
    sa_family_t family = AF_UNIX;
    memcpy(addr, &family, sizeof family);
    memcpy(addr + offsetof(struct sockaddr_un, sun_path), arg, strlen(arg) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = result(connect(fd, (const struct sockaddr*)(const void*)addr, len));
    close(fd);
    munmap(map, 2 * page);
    return rc;
  }
  if (!strcmp(op, "connect-badptr")) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = result(syscall(SYS_connect, fd, (void*)8, 20));
    close(fd);
    return rc;
  }
  if (!strncmp(op, "connect-inet:", 13)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(atoi(arg))};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = result(connect(fd, (struct sockaddr*)&addr, sizeof addr));
    close(fd);
    return rc;
  }
  if (!strncmp(op, "socket:", 7) || !strncmp(op, "socketpair:", 11)) {
    char* end;
    unsigned long domain = strtoul(arg, &end, 0);
    unsigned long type = strtoul(end + 1, NULL, 0);
    if (op[6] == ':') {
      long fd = syscall(SYS_socket, domain, type, 0);
      if (fd >= 0) close((int)fd);
      return result(fd);
    }
    int pair[2];
    long rc = syscall(SYS_socketpair, domain, type, 0, pair);
    if (rc == 0) { close(pair[0]); close(pair[1]); }
    return result(rc);
  }
  if (!strcmp(op, "ptrace-attach")) return result(ptrace(PTRACE_ATTACH, getppid(), 0, 0));
  if (!strcmp(op, "clone3")) {
    long rc = syscall(SYS_clone3, NULL, 0);
    return result(rc);
  }
  if (!strcmp(op, "clone-untraced")) {
    long rc = syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0, 0);
    if (rc == 0) _exit(0);
    if (rc > 0) waitpid((pid_t)rc, NULL, 0);
    return result(rc);
  }
  if (!strcmp(op, "io_uring")) return result(syscall(SYS_io_uring_setup, 1, NULL));
  if (!strcmp(op, "process-vm-readv")) return result(syscall(SYS_process_vm_readv, getpid(), NULL, 0, NULL, 0, 0));
  if (!strncmp(op, "fork:", 5)) {
    int fds[2];
    if (pipe(fds) != 0) return errno;
    pid_t pid = fork();
    if (pid == 0) {
      int rc = run(arg);
      if (write(fds[1], &rc, sizeof rc) < 0) _exit(2);
      _exit(0);
    }
    close(fds[1]);
    int rc = -1;
    if (read(fds[0], &rc, sizeof rc) != sizeof rc) rc = -1;
    close(fds[0]);
    waitpid(pid, NULL, 0);
    return rc;
  }
  if (!strncmp(op, "thread:", 7)) {
    pthread_t thread;
    void* rc;
    if (pthread_create(&thread, NULL, thread_body, (void*)arg) != 0) return -1;
    pthread_join(thread, &rc);
    return (int)(long)rc;
  }
  if (!strncmp(op, "connect-loop:", 13)) {
    char path[256];
    strncpy(path, arg, sizeof path - 1);
    path[sizeof path - 1] = 0;
    char* colon = strrchr(path, ':');
    if (!colon) return EINVAL;
    *colon = 0;
    long n = atol(colon + 1);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long i = 0; i < n; ++i) {
      int rc = unix_call(0, path, 0);
      if (rc != 0) return rc;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("ns %lld\n", (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec));
    return 0;
  }
  if (!strcmp(op, "spawn-sleeper")) {
    pid_t pid = fork();
    if (pid == 0) {
      sleep(60);
      _exit(0);
    }
    return result(pid);
  }
  if (!strcmp(op, "int80")) {
    long rc;
    fflush(stdout);
    __asm__ volatile("int $0x80" : "=a"(rc) : "a"(20) : "memory");
    return rc < 0 ? (int)-rc : 0;
  }
  if (!strncmp(op, "exit:", 5)) { fflush(stdout); _exit(atoi(arg)); }
  if (!strncmp(op, "kill-self:", 10)) { fflush(stdout); kill(getpid(), atoi(arg)); pause(); }
  return -1;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    printf("%d\n", run(argv[i]));
    fflush(stdout);
  }
  return 0;
}
