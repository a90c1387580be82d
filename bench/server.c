/* tunro-bench-server: the full-speed rows' ICY server, as light as a server can be, so
 * that a row measures the reader and not the server. It serves one connection on
 * 127.0.0.1 (port chosen by the system, printed as "PORT n"), answers "HTTP/1.0 200 OK"
 * with icy-metaint METAINT when the request asks for Icy-MetaData (no blocks otherwise),
 * sends BYTES bytes of the test station's audio as fast as the reader reads them, closes,
 * and prints "SERVED 1 SECONDS" (from accept to close).
 *
 *   tunro-bench-server METAINT BYTES [CERT KEY]    (with CERT and KEY: over TLS)
 *
 * The stream is one prepared buffer sent over and over: its audio is a multiple of 128
 * station frames and of METAINT, so from one copy to the next only the frame numbers
 * (8 bytes a frame) change, and the title of its first block, which alternates between
 * two songs (a song cut at every copy, about every 6 MB). Every other block is empty. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { FRAME = 384, NUMBER_AT = 21 };
static const char TITLE[] = "StreamTitle='Bench - Song A';";

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}
/* Where audio offset o of a copy lies in its buffer: past the blocks before it, the
 * first of which holds the title. */
static unsigned long long at(unsigned long long o, unsigned long long metaint, unsigned long long title) {
  unsigned long long blocks = metaint ? o / metaint : 0;
  return o + blocks + (blocks ? title : 0);
}
static unsigned long long gcd(unsigned long long a, unsigned long long b) { return b ? gcd(b, a % b) : a; }

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) { fprintf(stderr, "usage: %s METAINT BYTES [CERT KEY]\n", argv[0]); return 1; }
  unsigned long long metaint = strtoull(argv[1], 0, 10), total = strtoull(argv[2], 0, 10);
  SSL_CTX* ctx = 0;
  if (argc == 5) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[3]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[4], SSL_FILETYPE_PEM) != 1) { fprintf(stderr, "bad certificate\n"); return 1; }
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof a;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) || listen(ls, 1) || getsockname(ls, (struct sockaddr*)&a, &len)) return 1;
  printf("PORT %d\n", ntohs(a.sin_port));
  fflush(stdout);
  int fd = accept(ls, 0, 0);
  double t0 = now();
  SSL* ssl = 0;
  if (ctx && (!(ssl = SSL_new(ctx)) || !SSL_set_fd(ssl, fd) || SSL_accept(ssl) != 1)) { fprintf(stderr, "handshake failed\n"); return 1; }
  char request[8192];
  size_t got = 0;
  while (got < sizeof request - 1 && !strstr(request, "\r\n\r\n")) {
    int n = ssl ? SSL_read(ssl, request + got, (int)(sizeof request - 1 - got)) : (int)read(fd, request + got, sizeof request - 1 - got);
    if (n <= 0) return 1;
    request[got += (size_t)n] = 0;
  }
  if (!strcasestr(request, "Icy-MetaData: 1") && !strcasestr(request, "Icy-MetaData:1")) metaint = 0;
  char head[256];
  int h = metaint ? snprintf(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: %llu\r\n\r\n", metaint)
                  : snprintf(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
  /* The audio of one copy: a common multiple of 128 frames and of metaint, 4 MiB or more. */
  unsigned long long unit = 128 * FRAME, audio;
  if (metaint) unit = unit / gcd(unit, metaint) * metaint;
  audio = unit * ((4ull << 20) / unit + 1);
  unsigned long long blocks = metaint ? audio / metaint : 0, title = (sizeof TITLE - 1 + 15) / 16 * 16;
  char* buf = calloc(audio + blocks + title + 1, 1);
  unsigned long long frames = audio / FRAME, size = 0, titleAt = 0;
  for (unsigned long long o = 0; o < audio; ++o) {
    unsigned long long k = o / FRAME, p = o % FRAME;
    buf[size++] = (char)(p < 4 ? (unsigned char)"\xFF\xFB\x94\xC4"[p] : p < NUMBER_AT + 8 ? 0 : (k + p) % 128);
    if (metaint && (o + 1) % metaint == 0) {
      if (o + 1 == metaint) { titleAt = size; buf[size++] = (char)(title / 16); memcpy(buf + size, TITLE, sizeof TITLE - 1); size += title; }
      else buf[size++] = 0;
    }
  }
  if (ssl ? SSL_write(ssl, head, h) != h : write(fd, head, (size_t)h) != h) return 1;
  for (unsigned long long copy = 0, sent = 0; sent < total; ++copy) {
    /* Frame numbers and title of this copy; then the whole buffer, or the part of it that
     * holds the audio still to send (its last bytes of audio, not the block after them). */
    for (unsigned long long j = 0; j < frames; ++j)
      for (unsigned long long k = copy * frames + j, d = 0; d < 8; ++d)
        buf[at(j * FRAME + NUMBER_AT + d, metaint, title)] = (char)((k >> (4 * (7 - d))) & 15);
    if (metaint) buf[titleAt + 1 + (strchr(TITLE, 'A') - TITLE)] = (char)('A' + copy % 2);
    unsigned long long want = total - sent < audio ? total - sent : audio;
    unsigned long long end = want == audio ? size : at(want - 1, metaint, title) + 1;
    for (unsigned long long from = 0; from < end;) {
      size_t piece = end - from < (1u << 20) ? (size_t)(end - from) : (1u << 20);
      int n = ssl ? SSL_write(ssl, buf + from, (int)piece) : (int)write(fd, buf + from, piece);
      if (n <= 0) { fprintf(stderr, "the reader went away\n"); return 1; }
      from += (unsigned long long)n;
    }
    sent += want;
  }
  if (ssl) SSL_shutdown(ssl);
  close(fd);
  printf("SERVED 1 %.3f\n", now() - t0);
  return 0;
}
