/* The limit under the router's calls: a bare C program that does the router's I/O for a tool call
   and nothing else. It reads the line on its standard input; on that thread it writes the consent
   slot's read ("shared.get") to the engine's socket; the thread that reads the socket writes the
   call ("tools.call", the line's arguments passed on as they came) when that read is answered,
   and a fixed answer line when the call is. So the threads, the system calls and the wake-ups
   are the router's: the lines of one read send their frames in one write, and what the frames of
   one read make the reader send goes out in one write to each side. It checks nothing, decodes
   nothing and logs nothing; it answers initialize and other requests with fixed results.

   It reads only what bench_router sends it: one request per line, "id" a number, a tools/call's
   "params" {"name":..., "arguments":...} ending the line. Usage: bench_relay SOCKET */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

/* Calls in flight at most (bench_router keeps up to 64): a call's engine ids and its slot come
   from its number, and slots are reused in turn, so that their buffers stay warm. */
#define SLOTS 256
#define GATHER 256

struct buffer {
  char* p;
  size_t len, cap;
};

static void need(struct buffer* b, size_t more) {
  if (b->len + more <= b->cap) return;
  size_t cap = b->cap ? b->cap : 256;
  while (cap < b->len + more) cap *= 2;
  b->p = realloc(b->p, cap);
  if (!b->p) {
    perror("bench_relay: realloc");
    _exit(1);
  }
  b->cap = cap;
}

static void put(struct buffer* b, const void* bytes, size_t n) {
  need(b, n);
  memcpy(b->p + b->len, bytes, n);
  b->len += n;
}

static void puts0(struct buffer* b, const char* s) { put(b, s, strlen(s)); }

/* One call: its request id on the AI app's side and its frame to the engine, built by the line's
   reader before it sends the consent read, read by the socket's reader after that is answered. */
struct slot {
  atomic_int ready;
  char id[32];
  size_t idLen;
  struct buffer frame;
};

static struct slot slots[SLOTS];
static int sock = -1;
static pthread_mutex_t sockMu = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t outMu = PTHREAD_MUTEX_INITIALIZER;

static void writeAll(int fd, pthread_mutex_t* mu, struct iovec* parts, int count) {
  pthread_mutex_lock(mu);
  while (count > 0) {
    struct msghdr m = {.msg_iov = parts, .msg_iovlen = (size_t)count};
    ssize_t n = fd == sock ? sendmsg(fd, &m, MSG_NOSIGNAL) : writev(fd, parts, count);
    if (n < 0) {
      pthread_mutex_unlock(mu);
      _exit(fd == sock ? 3 : 0); /* the engine or the AI app went away */
    }
    while (count > 0 && (size_t)n >= parts->iov_len) {
      n -= (ssize_t)parts->iov_len;
      parts++;
      count--;
    }
    if (count > 0) {
      parts->iov_base = (char*)parts->iov_base + n;
      parts->iov_len -= (size_t)n;
    }
  }
  pthread_mutex_unlock(mu);
}

/* "Content-Length: N\r\n\r\n" and the body's head; the body goes on with `rest` bytes. */
static void frameHead(struct buffer* b, long id, const char* method, size_t rest) {
  char head[128];
  int bodyHead = snprintf(head, sizeof head, "{\"id\":%ld,\"jsonrpc\":\"2.0\",\"method\":\"%s\",\"params\":", id, method);
  char len[48];
  int n = snprintf(len, sizeof len, "Content-Length: %zu\r\n\r\n", (size_t)bodyHead + rest);
  put(b, len, (size_t)n);
  put(b, head, (size_t)bodyHead);
}

/* The value after `"key":` in s[0..n), up to the next ',' or '}' (a number or a short token). */
static const char* member(const char* s, size_t n, const char* key, size_t* len) {
  const char* at = memmem(s, n, key, strlen(key));
  if (!at) return NULL;
  const char* v = at + strlen(key);
  const char* end = v;
  while (end < s + n && *end != ',' && *end != '}') end++;
  *len = (size_t)(end - v);
  return v;
}

static void answer(const char* id, size_t idLen, const char* result) {
  struct iovec parts[3] = {{"{\"id\":", 6}, {(void*)id, idLen}, {(void*)result, strlen(result)}};
  writeAll(1, &outMu, parts, 3);
}

/* The socket's reader: consent answers send their calls, call answers send their answer lines. */
static void* readEngine(void* unused) {
  (void)unused;
  static const char tail[] = ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"garden.cmpx holds one network.\","
                             "\"type\":\"text\"}],\"isError\":false}}\n";
  struct buffer in = {0}, lines = {0};
  struct iovec calls[GATHER];
  size_t begin = 0;
  need(&in, 1 << 20);
  for (;;) {
    if (in.cap - in.len < (1 << 16)) {
      memmove(in.p, in.p + begin, in.len - begin);
      in.len -= begin;
      begin = 0;
      need(&in, 1 << 20);
    }
    ssize_t got = read(sock, in.p + in.len, in.cap - in.len);
    if (got <= 0) _exit(3);
    in.len += (size_t)got;
    int ncalls = 0;
    lines.len = 0;
    for (;;) {
      const char* h = in.p + begin;
      size_t have = in.len - begin;
      const char* end = memmem(h, have, "\r\n\r\n", 4);
      if (!end) break;
      size_t body = strtoul(h + 15, NULL, 10); /* after "Content-Length:" */
      size_t head = (size_t)(end - h) + 4;
      if (have - head < body) {
        need(&in, head + body - have);
        break;
      }
      const char* b = h + head;
      begin += head + body;
      if (body < 7 || memcmp(b, "{\"id\":", 6) != 0) continue; /* a notification */
      long id = strtol(b + 6, NULL, 10);
      if (id < 2) continue; /* the handshake */
      struct slot* s = &slots[(id / 2) % SLOTS];
      if (id % 2 == 0) {
        while (!atomic_load_explicit(&s->ready, memory_order_acquire)) {
        }
        calls[ncalls].iov_base = s->frame.p;
        calls[ncalls].iov_len = s->frame.len;
        if (++ncalls == GATHER) {
          writeAll(sock, &sockMu, calls, ncalls);
          ncalls = 0;
        }
      } else {
        puts0(&lines, "{\"id\":");
        put(&lines, s->id, s->idLen);
        put(&lines, tail, sizeof tail - 1);
        atomic_store_explicit(&s->ready, 0, memory_order_relaxed);
      }
    }
    if (ncalls > 0) writeAll(sock, &sockMu, calls, ncalls);
    if (lines.len > 0) {
      struct iovec part = {lines.p, lines.len};
      writeAll(1, &outMu, &part, 1);
    }
    if (begin == in.len) begin = in.len = 0;
  }
  return NULL;
}

static void connectEngine(const char* path) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || strlen(path) >= sizeof addr.sun_path) _exit(3);
  strcpy(addr.sun_path, path);
  if (connect(sock, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("bench_relay: connect");
    _exit(3);
  }
  static const char params[] =
      "{\"client\":{\"name\":\"bench relay\",\"parentPid\":1,\"version\":\"0.1.0\"},\"protocol\":\"0.33\"}}";
  struct buffer f = {0};
  frameHead(&f, 1, "handshake", sizeof params - 1);
  put(&f, params, sizeof params - 1);
  struct iovec part = {f.p, f.len};
  writeAll(sock, &sockMu, &part, 1);
  /* The handshake's answer (and whatever comes with it) is read before the first call. */
  char reply[65536];
  size_t n = 0;
  while (n < sizeof reply) {
    ssize_t got = read(sock, reply + n, sizeof reply - n);
    if (got <= 0) _exit(3);
    n += (size_t)got;
    const char* end = memmem(reply, n, "\r\n\r\n", 4);
    if (end && n - (size_t)(end + 4 - reply) >= strtoul(reply + 15, NULL, 10)) break;
  }
  free(f.p);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench_relay SOCKET\n");
    return 2;
  }
  connectEngine(argv[1]);
  pthread_t reader;
  if (pthread_create(&reader, NULL, readEngine, NULL) != 0) return 1;

  static const char consentParams[] = "{\"name\":\"tovra.agents\"}}";
  static const char callHead[] = "{\"answerWithinMs\":40000,\"arguments\":";
  struct buffer in = {0}, consent = {0};
  size_t begin = 0, scanned = 0;
  long calls = 0;
  int widened = 0;
  for (;;) {
    if (begin > 0 && in.cap - in.len < (1 << 16)) {
      memmove(in.p, in.p + begin, in.len - begin);
      in.len -= begin;
      scanned -= begin;
      begin = 0;
    }
    /* As the router reads: 64 KiB, or as much as the partial line holds up to 1 MiB, when the
       pipe grows to 1 MiB too. */
    size_t want = in.len - begin < (1 << 16) ? 1 << 16 : in.len - begin > (1 << 20) ? 1 << 20 : in.len - begin;
    if (want == (1 << 20) && !widened) {
      (void)fcntl(0, F_SETPIPE_SZ, 1 << 20); /* not a pipe, or not allowed: reads stay as they are */
      widened = 1;
    }
    need(&in, want);
    ssize_t got = read(0, in.p + in.len, want);
    if (got <= 0) break;
    in.len += (size_t)got;
    consent.len = 0;
    for (char* nl; (nl = memchr(in.p + scanned, '\n', in.len - scanned)) != NULL;) {
      const char* line = in.p + begin;
      size_t n = (size_t)(nl - line);
      begin = scanned = (size_t)(nl - in.p) + 1;
      size_t idLen = 0;
      const char* id = member(line, n, "\"id\":", &idLen);
      if (!id || idLen >= sizeof slots[0].id) continue; /* a notification */
      if (!memmem(line, n, "\"method\":\"tools/call\"", 21)) {
        answer(id, idLen,
               memmem(line, n, "\"method\":\"initialize\"", 21)
                   ? ",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":"
                     "\"2025-06-18\",\"serverInfo\":{\"name\":\"relay\",\"version\":\"1\"}}}\n"
                   : ",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
        continue;
      }
      size_t nameLen = 0;
      const char* name = member(line, n, "\"name\":", &nameLen);
      const char* args = memmem(line, n, "\"arguments\":", 12);
      if (!name || !args || n < 2) continue;
      args += 12;
      size_t argsLen = (size_t)(line + n - 2 - args); /* up to the closing "}}" */
      calls++;
      struct slot* s = &slots[calls % SLOTS];
      memcpy(s->id, id, idLen);
      s->idLen = idLen;
      s->frame.len = 0;
      size_t rest = sizeof callHead - 1 + argsLen + 8 + nameLen + 2;
      frameHead(&s->frame, 2 * calls + 1, "tools.call", rest);
      put(&s->frame, callHead, sizeof callHead - 1);
      put(&s->frame, args, argsLen);
      puts0(&s->frame, ",\"name\":");
      put(&s->frame, name, nameLen);
      puts0(&s->frame, "}}");
      atomic_store_explicit(&s->ready, 1, memory_order_release);
      frameHead(&consent, 2 * calls, "shared.get", sizeof consentParams - 1);
      put(&consent, consentParams, sizeof consentParams - 1);
    }
    if (consent.len > 0) {
      struct iovec part = {consent.p, consent.len};
      writeAll(sock, &sockMu, &part, 1);
    }
    if (begin == in.len) begin = scanned = in.len = 0;
    else scanned = in.len;
  }
  return 0;
}
