// The TLS module (tunro-tls.so): client sessions through OpenSSL behind the table of
// platform_tls_module.h. A context is OpenSSL's SSL_CTX, a session its SSL object, which
// holds its own reference to the context; an AES-128-CBC decryption is an EVP cipher
// context. No call waits, and no C++ runtime is used (the
// module is built without exceptions), so the module needs OpenSSL and the C library
// only.
//
// OpenSSL is initialised without its configuration file and without its error texts:
// the system's file may reorder or narrow what a client offers (Debian's offers P-384
// first, which costs every TLS 1.3 handshake a second round trip), and reading it, and
// the texts, costs about 0.6 MB of every https recording's memory. The policy is set in
// code instead: at least TLS 1.2, security level 2, X25519 first among the groups. The
// texts of one library are loaded when a reason of that library must be told (reasonOf).
// Their loaders are deprecated in OpenSSL 3 (they are the only way to load one
// library's texts once the initialisation left them out), hence the define.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform_tls_module.h"

namespace {

ssl_st* sslOf(TunroTls* tls) { return reinterpret_cast<ssl_st*>(tls); }
const ssl_st* sslOf(const TunroTls* tls) { return reinterpret_cast<const ssl_st*>(tls); }

bool isAddressLiteral(const char* host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host, buffer) == 1 || ::inet_pton(AF_INET6, host, buffer) == 1;
}

// The groups a client offers, in its order: its key share is for the first one.
constexpr const char* kGroups = "X25519:P-256:X448:P-384:P-521";

// Loads the error texts of OpenSSL's library `lib`, for a reason of that library that
// must be told; a library already loaded is not loaded again.
void loadTexts(int lib) {
  struct Loader {
    int lib;
    int (*load)();
  };
  static constexpr Loader kLoaders[] = {
      {ERR_LIB_SSL, ERR_load_SSL_strings},       {ERR_LIB_SYS, ERR_load_ERR_strings},
      {ERR_LIB_X509, ERR_load_X509_strings},     {ERR_LIB_X509V3, ERR_load_X509V3_strings},
      {ERR_LIB_PEM, ERR_load_PEM_strings},       {ERR_LIB_ASN1, ERR_load_ASN1_strings},
      {ERR_LIB_BIO, ERR_load_BIO_strings},       {ERR_LIB_EVP, ERR_load_EVP_strings},
      {ERR_LIB_BUF, ERR_load_BUF_strings},       {ERR_LIB_OBJ, ERR_load_OBJ_strings},
      {ERR_LIB_RSA, ERR_load_RSA_strings},       {ERR_LIB_EC, ERR_load_EC_strings},
      {ERR_LIB_DH, ERR_load_DH_strings},         {ERR_LIB_DSA, ERR_load_DSA_strings},
      {ERR_LIB_BN, ERR_load_BN_strings},         {ERR_LIB_RAND, ERR_load_RAND_strings},
      {ERR_LIB_CRYPTO, ERR_load_CRYPTO_strings}, {ERR_LIB_CONF, ERR_load_CONF_strings},
      {ERR_LIB_OCSP, ERR_load_OCSP_strings},     {ERR_LIB_PKCS7, ERR_load_PKCS7_strings},
      {ERR_LIB_PKCS12, ERR_load_PKCS12_strings}, {ERR_LIB_OSSL_STORE, ERR_load_OSSL_STORE_strings},
  };
  for (const Loader& loader : kLoaders)
    if (loader.lib == lib) loader.load();
}

// OpenSSL's reason for the failure of a call that gave `code`, in one line, into
// `reason`. Empties the thread's error queue, so that an old error never explains a
// later failure.
void reasonOf(const ssl_st* ssl, int code, int savedErrno, char* reason, std::size_t size) {
  const unsigned long first = ERR_peek_error();
  if (first != 0) {
    loadTexts(ERR_GET_LIB(first));
    const char* text = ERR_reason_error_string(first);
    if (text != nullptr)
      std::snprintf(reason, size, "%s", text);
    else
      std::snprintf(reason, size, "error %d", ERR_GET_REASON(first));
    if (ssl != nullptr && ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      const long verify = SSL_get_verify_result(ssl);
      const std::size_t used = std::strlen(reason);
      if (verify != X509_V_OK && used < size)
        std::snprintf(reason + used, size - used, ": %s", X509_verify_cert_error_string(verify));
    }
  } else if (code == SSL_ERROR_SYSCALL) {
    std::snprintf(reason, size, "%s", savedErrno != 0 ? std::strerror(savedErrno) : "connection closed by the server");
  } else if (code == SSL_ERROR_ZERO_RETURN) {
    std::snprintf(reason, size, "connection closed by the server");
  } else {
    std::snprintf(reason, size, "TLS error %d", code);
  }
  ERR_clear_error();
}

// The status of a call that gave `result` (not success); the reason when it failed.
int statusOf(const ssl_st* ssl, int result, int savedErrno, char* reason, std::size_t size) {
  const int code = SSL_get_error(ssl, result);
  if (code == SSL_ERROR_WANT_READ) return kTunroTlsWantRead;
  if (code == SSL_ERROR_WANT_WRITE) return kTunroTlsWantWrite;
  reasonOf(ssl, code, savedErrno, reason, size);
  return kTunroTlsFailed;
}

// How much a session reads from the socket at once: several records, so that a fast
// stream costs one receive for many of them (records are at most 16 KiB).
constexpr std::size_t kReadAhead = 65536;

// True when `name` is that of a certificate in a hashed folder: 8 hex digits, '.', a number.
bool isHashedName(const char* name) {
  int i = 0;
  for (; i < 8; ++i)
    if (std::strchr("0123456789abcdef", name[i]) == nullptr || name[i] == '\0') return false;
  if (name[i++] != '.' || name[i] < '0' || name[i] > '9') return false;
  while (name[i] >= '0' && name[i] <= '9') ++i;
  return name[i] == '\0';
}

// True when `folder` holds at least one hashed certificate name.
bool holdsHashedCertificates(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (isHashedName(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The system's trust store, where OpenSSL keeps it (SSL_CERT_DIR and SSL_CERT_FILE
// honoured): the hashed folder, whose certificates are read only when a chain needs
// them, or else the whole bundle.
void loadSystemStore(ssl_ctx_st* ctx) {
  const char* folder = std::getenv(X509_get_default_cert_dir_env());
  if (folder == nullptr) folder = X509_get_default_cert_dir();
  const char* bundle = std::getenv(X509_get_default_cert_file_env());
  if (bundle == nullptr) bundle = X509_get_default_cert_file();
  // A list of folders, as OpenSSL takes it: the first one tells.
  char first[4096];
  std::snprintf(first, sizeof first, "%s", folder);
  first[std::strcspn(first, ":")] = '\0';
  if (holdsHashedCertificates(first) && SSL_CTX_load_verify_locations(ctx, nullptr, folder) == 1) return;
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx, bundle, nullptr) != 1) ERR_clear_error();  // cafile may do
}

TunroTlsContext* newContext(int verify, const char* caFile, char* reason, std::size_t size) {
  // Once per process; the calls after the first do nothing.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                   nullptr);
  ERR_clear_error();
  ssl_ctx_st* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    reasonOf(nullptr, SSL_ERROR_SSL, 0, reason, size);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    reasonOf(nullptr, SSL_ERROR_SSL, 0, reason, size);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // A partial write is continued with the same bytes, not necessarily the same buffer.
  // The record buffers are kept (no SSL_MODE_RELEASE_BUFFERS): a fast stream drains the
  // read buffer at nearly every read, and giving it back does not lower the peak memory.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
  if (verify != 0) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    loadSystemStore(ctx);
    if (caFile[0] != '\0' && SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1) {
      const int used = std::snprintf(reason, size, "cannot load the CA file %s: ", caFile);
      if (used >= 0 && static_cast<std::size_t>(used) < size)
        reasonOf(nullptr, SSL_ERROR_SSL, 0, reason + used, size - static_cast<std::size_t>(used));
      SSL_CTX_free(ctx);
      return nullptr;
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return reinterpret_cast<TunroTlsContext*>(ctx);
}

void freeContext(TunroTlsContext* context) { SSL_CTX_free(reinterpret_cast<ssl_ctx_st*>(context)); }

TunroTls* create(TunroTlsContext* context, TunroTlsSocket socket, const char* host, char* reason,
                 std::size_t size) {
  const int fd = static_cast<int>(socket);
  ERR_clear_error();
  ssl_ctx_st* ctx = reinterpret_cast<ssl_ctx_st*>(context);
  ssl_st* ssl = SSL_new(ctx);  // holds its own reference to the context
  // The socket BIO does not close the descriptor: the caller owns it.
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    reasonOf(ssl, SSL_ERROR_SSL, 0, reason, size);
    SSL_free(ssl);
    return nullptr;
  }
  const bool literal = isAddressLiteral(host);
  // SNI carries names only; a certificate for an address names it as an IP entry.
  if (!literal && host[0] != '\0') SSL_set_tlsext_host_name(ssl, host);
  if (SSL_CTX_get_verify_mode(ctx) != SSL_VERIFY_NONE && host[0] != '\0') {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host) : X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (set != 1) {
      std::snprintf(reason, size, "cannot check the host name %s", host);
      ERR_clear_error();
      SSL_free(ssl);
      return nullptr;
    }
  }
  return reinterpret_cast<TunroTls*>(ssl);
}

int handshake(TunroTls* tls, char* reason, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_connect(sslOf(tls));
  if (result == 1) return kTunroTlsDone;
  return statusOf(sslOf(tls), result, errno, reason, size);
}

int read(TunroTls* tls, void* buffer, std::size_t size, std::size_t* got, char* reason, std::size_t reasonSize) {
  ssl_st* ssl = sslOf(tls);
  ERR_clear_error();
  errno = 0;
  *got = 0;
  const int result = SSL_read_ex(ssl, buffer, size, got);
  if (result == 1) return kTunroTlsDone;
  const int savedErrno = errno;
  const int code = SSL_get_error(ssl, result);
  if (code == SSL_ERROR_ZERO_RETURN) return kTunroTlsClosed;
  // A close without the alert: the end of the stream all the same (many servers do it).
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && savedErrno == 0) return kTunroTlsClosed;
  return statusOf(ssl, result, savedErrno, reason, reasonSize);
}

int write(TunroTls* tls, const void* data, std::size_t size, std::size_t* sent, char* reason, std::size_t reasonSize) {
  ERR_clear_error();
  errno = 0;
  *sent = 0;
  const int result = SSL_write_ex(sslOf(tls), data, size, sent);
  if (result == 1) return kTunroTlsDone;
  return statusOf(sslOf(tls), result, errno, reason, reasonSize);
}

std::size_t pending(const TunroTls* tls) {
  const int n = SSL_pending(sslOf(tls));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

int buffered(const TunroTls* tls) { return SSL_has_pending(sslOf(tls)); }

void shutdown(TunroTls* tls) {
  // Non-blocking socket: the alert goes out if the kernel takes it, else is dropped.
  SSL_shutdown(sslOf(tls));
  ERR_clear_error();
}

void destroy(TunroTls* tls) { SSL_free(sslOf(tls)); }

// ---- AES-128-CBC with PKCS7 padding, through EVP

evp_cipher_ctx_st* cipherOf(TunroAes* aes) { return reinterpret_cast<evp_cipher_ctx_st*>(aes); }

TunroAes* aesNew(const unsigned char* key, const unsigned char* iv, char* reason, std::size_t size) {
  ERR_clear_error();
  evp_cipher_ctx_st* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1) {
    reasonOf(nullptr, SSL_ERROR_SSL, 0, reason, size);
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return reinterpret_cast<TunroAes*>(ctx);
}

int aesUpdate(TunroAes* aes, const unsigned char* in, std::size_t size, unsigned char* out, std::size_t* written,
              char* reason, std::size_t reasonSize) {
  ERR_clear_error();
  *written = 0;
  // EVP takes an int: the caller's steps are far below its limit.
  int got = 0;
  if (size > 0x7FFFFFF0 || EVP_DecryptUpdate(cipherOf(aes), out, &got, in, static_cast<int>(size)) != 1) {
    reasonOf(nullptr, SSL_ERROR_SSL, 0, reason, reasonSize);
    return kTunroTlsFailed;
  }
  *written = static_cast<std::size_t>(got);
  return kTunroTlsDone;
}

int aesFinish(TunroAes* aes, unsigned char* out, std::size_t* written, char* reason, std::size_t reasonSize) {
  ERR_clear_error();
  *written = 0;
  int got = 0;
  if (EVP_DecryptFinal_ex(cipherOf(aes), out, &got) != 1) {
    if (ERR_peek_error() == 0) {
      std::snprintf(reason, reasonSize, "bad decrypt");
    } else {
      reasonOf(nullptr, SSL_ERROR_SSL, 0, reason, reasonSize);
    }
    ERR_clear_error();
    return kTunroTlsFailed;
  }
  *written = static_cast<std::size_t>(got);
  return kTunroTlsDone;
}

void aesFree(TunroAes* aes) { EVP_CIPHER_CTX_free(cipherOf(aes)); }

const TunroTlsInterface kInterface = {
    kTunroTlsInterfaceVersion, newContext, freeContext, create, handshake, read, write, pending, buffered,
    shutdown, destroy, aesNew, aesUpdate, aesFinish, aesFree,
};

}  // namespace

extern "C" TUNRO_TLS_EXPORT const TunroTlsInterface* tunro_tls_interface() {
  return &kInterface;
}
