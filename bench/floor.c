/* tunro-bench-floor: the least a recorder of an ICY stream can do, the floor beside which
 * the bench shows Tunro and curl: one request, then reads of up to READ KiB, the metadata
 * blocks dropped and the audio of each read written in one gathered write.
 *
 *   tunro-bench-floor [-r READ_KIB] [-l LOWAT] [-p PREALLOC_MIB] [-c CAFILE] URL FILE
 *
 * URL is http:// or https:// (verified against CAFILE), a numeric IPv4 host. -l sets the
 * socket's receive low-water mark (as writedelay does); -p preallocates the file that
 * far ahead of its end (fallocate, FALLOC_FL_KEEP_SIZE) and gives back the rest at the end. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static SSL* ssl;
static long get(int fd, char* b, size_t n) {
  size_t got = 0, more;
  if (!ssl) return read(fd, b, n);
  do  /* every record the session holds, up to the buffer's end */
    if (SSL_read_ex(ssl, b + got, n - got, &more) != 1) break;
  while ((got += more) < n && SSL_has_pending(ssl));
  return (long)got;
}
int main(int argc, char** argv) {
  long piece = 1024, lowat = 0, ahead = 0, c;
  const char* ca = 0;
  while ((c = getopt(argc, argv, "r:l:p:c:")) != -1)
    if (c == 'r') piece = atol(optarg); else if (c == 'l') lowat = atol(optarg);
    else if (c == 'p') ahead = atol(optarg) << 20; else if (c == 'c') ca = optarg; else return 1;
  char host[64], path[256] = "/";
  int port = 80, tls = argc - optind == 2 && !strncmp(argv[optind], "https:", 6);
  if (argc - optind != 2 || sscanf(strchr(argv[optind], ':') + 3, "%63[0-9.]:%d%255s", host, &port, path) < 2) return 1;
  int fd = socket(AF_INET, SOCK_STREAM, 0), out = open(argv[optind + 1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  inet_pton(AF_INET, host, &a.sin_addr);
  if (out < 0 || connect(fd, (struct sockaddr*)&a, sizeof a)) return 1;
  if (tls) {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 65536);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, 0);
    if (!ca || SSL_CTX_load_verify_locations(ctx, ca, 0) != 1 || !(ssl = SSL_new(ctx)) || !SSL_set_fd(ssl, fd) ||
        !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) || SSL_connect(ssl) != 1) return 2;
  }
  char* b = malloc((size_t)piece << 10), req[512];
  int n = snprintf(req, sizeof req, "GET %s HTTP/1.0\r\nHost: %s\r\nIcy-MetaData: 1\r\n\r\n", path, host);
  if (tls ? SSL_write(ssl, req, n) != n : write(fd, req, (size_t)n) != n) return 1;
  long got = 0, metaint = 0, m;
  char* end = 0;
  while (!end && got < 8191 && (m = get(fd, b + got, 8191 - (size_t)got)) > 0) b[got += m] = 0, end = strstr(b, "\r\n\r\n");
  if (!end) return 1;
  for (char* h = b; h < end; h = strchr(h, '\n') + 1) if (!strncasecmp(h, "icy-metaint:", 12)) metaint = atol(h + 12);
  if (lowat) setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);  /* once the answer is in */
  long audio = metaint ? metaint : -1, block = -1, start = end + 4 - b;  /* block: bytes of the block left, -1: none */
  long long written = 0, allocated = 0;
  for (m = got - start, memmove(b, end + 4, (size_t)m); m > 0 || (m = get(fd, b, (size_t)piece << 10)) > 0; m = 0) {
    struct iovec v[256];
    int k = 0;
    for (long i = 0, take; i < m; i += take) {
      if (block == 0) take = 1, block = (unsigned char)b[i] * 16L;  /* its length byte */
      else if (block > 0) take = block < m - i ? block : m - i, block -= take;
      else {
        take = audio < 0 || audio > m - i ? m - i : audio;
        if (k == 256 && writev(out, v, k) < 0) return 1;
        if (k == 256) k = 0;
        v[k++] = (struct iovec){b + i, (size_t)take}, written += take;
        if (audio > 0 && !(audio -= take)) block = 0;
        continue;
      }
      if (!block) block = -1, audio = metaint;
    }
    while (ahead && written > allocated) fallocate(out, FALLOC_FL_KEEP_SIZE, allocated, ahead), allocated += ahead;
    if (k && writev(out, v, k) < 0) return 1;
  }
  if (ahead && ftruncate(out, written)) return 1;
  return close(out) ? 1 : 0;
}
