/* The floor under the router's start: a program that reads one line, answers it with an
   initialize result that carries the line's id, and then waits for the end of its input. */
#define _GNU_SOURCE
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

int main(void) {
  static char line[1 << 16];
  size_t n = 0;
  ssize_t got;
  while (n < sizeof line && (got = read(0, line + n, sizeof line - n)) > 0) {
    n += (size_t)got;
    if (memchr(line, '\n', n)) break;
  }
  const char* id = "null";
  size_t idLen = 4;
  const char* at = memmem(line, n, "\"id\":", 5);
  if (at) {
    const char* end = at + 5;
    while (end < line + n && *end != ',' && *end != '}') end++;
    id = at + 5;
    idLen = (size_t)(end - id);
  }
  static const char head[] = "{\"id\":";
  static const char tail[] =
      ",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2025-06-18\","
      "\"serverInfo\":{\"name\":\"bare\",\"version\":\"1\"}}}\n";
  struct iovec parts[3] = {{(void*)head, sizeof head - 1}, {(void*)id, idLen}, {(void*)tail, sizeof tail - 1}};
  if (writev(1, parts, 3) < 0) return 1;
  while (read(0, line, sizeof line) > 0) {
  }
  return 0;
}
