/* Talks to the loopback bridge the way a proxied command would: through the port named in
 * HTTP_PROXY. Each argument is one step; each prints one line.
 *
 *   env             the proxy variables as the command sees them
 *   send:N          one connection: N bytes out, then the end of input; prints the reply
 *   hold            opens a connection and keeps it
 *   refused         opens a connection; prints "closed" if the bridge closes it at once
 *   release         closes the held connection
 *   send-retry:N    like send:N, retried for up to 3 s while the bridge is still busy
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int bridge_port(void) {
  const char* proxy = getenv("HTTP_PROXY");
  const char* colon = proxy ? strrchr(proxy, ':') : NULL;
  return colon ? atoi(colon + 1) : -1;
}

static int open_bridge(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(bridge_port())};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Sends n bytes, ends the input, returns the reply (or NULL when the connection was
 * closed before any reply). */
static int exchange(long n, char* reply, size_t size) {
  int fd = open_bridge();
  if (fd < 0) return -1;
  static char chunk[65536];
  memset(chunk, 'x', sizeof chunk);
  for (long sent = 0; sent < n;) {
    long part = n - sent < (long)sizeof chunk ? n - sent : (long)sizeof chunk;
    ssize_t w = send(fd, chunk, part, MSG_NOSIGNAL);
    if (w <= 0) { close(fd); return -1; }
    sent += w;
  }
  shutdown(fd, SHUT_WR);
  size_t got = 0;
  ssize_t r;
  while (got + 1 < size && (r = read(fd, reply + got, size - 1 - got)) > 0) got += r;
  reply[got] = 0;
  close(fd);
  return (int)got;
}

int main(int argc, char** argv) {
  int held = -1;
  char reply[256];
  for (int i = 1; i < argc; ++i) {
    const char* op = argv[i];
    if (!strcmp(op, "env")) {
      const char* names[] = {"HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                             "no_proxy", "PIP_PROXY", "docker_https_proxy"};
      for (size_t k = 0; k < sizeof names / sizeof *names; ++k) {
        const char* v = getenv(names[k]);
        printf("%s=%s\n", names[k], v ? v : "(unset)");
      }
    } else if (!strncmp(op, "send:", 5) || !strncmp(op, "send-retry:", 11)) {
      long n = atol(strchr(op, ':') + 1);
      int retry = op[4] == '-';
      int got = -1;
      for (int attempt = 0; attempt < (retry ? 300 : 1); ++attempt) {
        got = exchange(n, reply, sizeof reply);
        if (got > 0) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
      }
      printf("%s", got > 0 ? reply : "no reply\n");
    } else if (!strcmp(op, "hold")) {
      held = open_bridge();
      if (held >= 0) send(held, "h", 1, MSG_NOSIGNAL);
      printf("%s\n", held >= 0 ? "held" : "failed");
    } else if (!strcmp(op, "refused")) {
      int fd = open_bridge();
      struct pollfd p = {fd, POLLIN, 0};
      char byte;
      int closed = fd >= 0 && poll(&p, 1, 3000) == 1 && read(fd, &byte, 1) <= 0;
      printf("%s\n", closed ? "closed" : "open");
      if (fd >= 0) close(fd);
    } else if (!strcmp(op, "release")) {
      if (held >= 0) close(held);
      held = -1;
      printf("released\n");
    }
    fflush(stdout);
  }
  return 0;
}
