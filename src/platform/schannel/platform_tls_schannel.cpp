// The Windows TLS module (tunro-tls.dll): client sessions through Schannel, the system's
// own TLS, behind the table of platform_tls_module.h. No call waits: a step that needs
// the socket says WantRead or WantWrite, and the recorder waits.
//
// Schannel's own check of the server's certificate is turned off
// (SCH_CRED_MANUAL_CRED_VALIDATION) and this module checks it itself, because that
// check is not one to rely on: under Wine it accepts an unknown CA, a wrong host name
// and an expired certificate alike, and CertVerifyCertificateChainPolicy misses an
// unknown CA there and refuses an IP address in the subjectAltName. So the chain is
// built against the system's store, and against the CAs of `cafile` alone (an engine
// whose only roots they are), and must have no fault; the host name or address is
// matched against the certificate's names here; and the reasons are the texts OpenSSL
// gives on POSIX ("certificate verify failed: certificate has expired", ...).
//
// AES-128-CBC decryption (encrypted HLS segments) is BCrypt's, the system's own
// cryptography; only the PKCS7 padding of the last block is checked here.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <subauth.h>  // UNICODE_STRING, for SCH_CREDENTIALS
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>
#include <bcrypt.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_tls_module.h"

namespace {

// ---- text and small helpers

std::wstring widen(const char* utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), n);
  wide.pop_back();
  return wide;
}

void say(char* reason, std::size_t size, const char* text) {
  if (size > 0) std::snprintf(reason, size, "%s", text);
}

// The statuses of SSPI that a TLS client meets, by name, with a text of their own, for a
// system whose FormatMessage has none for them (Wine has none for any SEC_E_ status).
struct StatusName {
  long status;
  const char* name;
  const char* text;
};
#define TUNRO_STATUS(code, text) {static_cast<long>(code), #code, text}
constexpr StatusName kStatusNames[] = {
    TUNRO_STATUS(SEC_E_INSUFFICIENT_MEMORY, "not enough memory"),
    TUNRO_STATUS(SEC_E_INVALID_HANDLE, "the handle is not valid"),
    TUNRO_STATUS(SEC_E_UNSUPPORTED_FUNCTION, "the function is not supported"),
    TUNRO_STATUS(SEC_E_TARGET_UNKNOWN, "the target is unknown"),
    TUNRO_STATUS(SEC_E_INTERNAL_ERROR, "an internal error of the security package"),
    TUNRO_STATUS(SEC_E_SECPKG_NOT_FOUND, "the security package was not found"),
    TUNRO_STATUS(SEC_E_INVALID_TOKEN, "the token is not valid"),
    TUNRO_STATUS(SEC_E_LOGON_DENIED, "the logon was denied"),
    TUNRO_STATUS(SEC_E_UNKNOWN_CREDENTIALS, "the credentials are unknown"),
    TUNRO_STATUS(SEC_E_NO_CREDENTIALS, "no credentials are available"),
    TUNRO_STATUS(SEC_E_MESSAGE_ALTERED, "the message was altered"),
    TUNRO_STATUS(SEC_E_OUT_OF_SEQUENCE, "the message is out of sequence"),
    TUNRO_STATUS(SEC_E_CONTEXT_EXPIRED, "the session has expired"),
    TUNRO_STATUS(SEC_E_INCOMPLETE_MESSAGE, "the message is incomplete"),
    TUNRO_STATUS(SEC_E_BUFFER_TOO_SMALL, "the buffer is too small"),
    TUNRO_STATUS(SEC_E_WRONG_PRINCIPAL, "the certificate names another server"),
    TUNRO_STATUS(SEC_E_TIME_SKEW, "the clocks of the two sides are too far apart"),
    TUNRO_STATUS(SEC_E_UNTRUSTED_ROOT, "the certificate chain ends at an untrusted root"),
    TUNRO_STATUS(SEC_E_ILLEGAL_MESSAGE, "the message is unexpected or badly formed"),
    TUNRO_STATUS(SEC_E_CERT_UNKNOWN, "an unknown error with the certificate"),
    TUNRO_STATUS(SEC_E_CERT_EXPIRED, "the certificate has expired"),
    TUNRO_STATUS(SEC_E_DECRYPT_FAILURE, "the message cannot be decrypted"),
    TUNRO_STATUS(SEC_E_ALGORITHM_MISMATCH, "the two sides have no protocol or cipher in common"),
    TUNRO_STATUS(SEC_E_CERT_WRONG_USAGE, "the certificate is not meant for this use"),
    TUNRO_STATUS(SEC_I_CONTEXT_EXPIRED, "the peer has closed the session"),
    TUNRO_STATUS(SEC_I_RENEGOTIATE, "the peer asks for a new handshake"),
};
#undef TUNRO_STATUS

// The text of a failed SSPI or system call: its code, and the system's message when it
// has one ("SEC_E_ILLEGAL_MESSAGE" and the like have theirs on Windows), else the name
// and text of kStatusNames after the code.
void sayStatus(char* reason, std::size_t size, const char* what, long status) {
  wchar_t* message = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  char text[256] = "";
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(n), text, sizeof text - 1, nullptr, nullptr);
  if (message != nullptr) ::LocalFree(message);
  std::size_t end = std::strlen(text);
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) text[--end] = '\0';
  if (size == 0) return;
  const unsigned long code = static_cast<unsigned long>(status);
  if (end > 0) {
    std::snprintf(reason, size, "%s: %s (0x%08lX)", what, text, code);
    return;
  }
  for (const StatusName& known : kStatusNames) {
    if (known.status == status) {
      std::snprintf(reason, size, "%s: error 0x%08lX (%s: %s)", what, code, known.name, known.text);
      return;
    }
  }
  std::snprintf(reason, size, "%s: error 0x%08lX", what, code);
}

SOCKET socketOf(TunroTlsSocket socket) { return static_cast<SOCKET>(socket); }

// ---- the session

const DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

// What the sessions of a process share: Schannel's credentials and the certificates of
// cafile, read once. Freed once its maker and every session made of it let it go.
struct Context {
  bool verify = true;
  std::vector<BYTE> caCertificates;  // the DER certificates of cafile, one after the other
  std::vector<DWORD> caSizes;
  CredHandle credentials{};
  bool haveCredentials = false;
  unsigned users = 1;

  ~Context() {
    if (haveCredentials) ::FreeCredentialsHandle(&credentials);
  }
};

void letGo(Context* context) {
  if (--context->users == 0) delete context;
}

struct Session {
  SOCKET socket = INVALID_SOCKET;
  std::wstring host;  // SNI and the name checked; empty: neither
  std::string hostUtf8;
  Context* shared = nullptr;
  CtxtHandle context{};
  bool haveContext = false;
  bool handshakeDone = false;
  SecPkgContext_StreamSizes sizes{};
  std::vector<char> incoming;  // received, not yet taken by Schannel
  std::vector<char> outgoing;  // made by Schannel, not yet sent
  std::size_t committed = 0;   // plain bytes of the record in `outgoing` (write)
  std::vector<char> plain;     // decrypted, not yet read
  std::size_t plainStart = 0;
  bool closed = false;         // the peer ended the stream

  ~Session() {
    if (haveContext) ::DeleteSecurityContext(&context);
    if (shared != nullptr) letGo(shared);
  }
};

Session* sessionOf(TunroTls* tls) { return reinterpret_cast<Session*>(tls); }
const Session* sessionOf(const TunroTls* tls) { return reinterpret_cast<const Session*>(tls); }

// Sends what `outgoing` holds as far as the socket takes it: Done when all of it went,
// WantWrite when the socket is full, Failed when the connection is gone.
int flush(Session& s, char* reason, std::size_t size) {
  while (!s.outgoing.empty()) {
    const int n = ::send(s.socket, s.outgoing.data(), static_cast<int>(s.outgoing.size()), 0);
    if (n == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return kTunroTlsWantWrite;
      sayStatus(reason, size, "send failed", error);
      return kTunroTlsFailed;
    }
    s.outgoing.erase(s.outgoing.begin(), s.outgoing.begin() + n);
  }
  return kTunroTlsDone;
}

// Takes what the socket has into `incoming`: Done when something came, WantRead when
// nothing is there yet, Closed at the end of the stream, Failed on an error.
int receive(Session& s, char* reason, std::size_t size) {
  char buffer[16384];
  const int n = ::recv(s.socket, buffer, sizeof buffer, 0);
  if (n > 0) {
    s.incoming.insert(s.incoming.end(), buffer, buffer + n);
    return kTunroTlsDone;
  }
  if (n == 0) return kTunroTlsClosed;
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return kTunroTlsWantRead;
  sayStatus(reason, size, "recv failed", error);
  return kTunroTlsFailed;
}

// Queues the tokens Schannel made, and frees them.
void queueTokens(Session& s, SecBuffer* buffers, unsigned long count) {
  for (unsigned long i = 0; i < count; ++i) {
    SecBuffer& b = buffers[i];
    if (b.pvBuffer == nullptr) continue;
    if (b.BufferType == SECBUFFER_TOKEN && b.cbBuffer > 0) {
      const char* bytes = static_cast<const char*>(b.pvBuffer);
      s.outgoing.insert(s.outgoing.end(), bytes, bytes + b.cbBuffer);
    }
    ::FreeContextBuffer(b.pvBuffer);
    b.pvBuffer = nullptr;
  }
}

// Frees the tokens Schannel made without sending them.
void dropTokens(SecBuffer* buffers, unsigned long count) {
  for (unsigned long i = 0; i < count; ++i)
    if (buffers[i].pvBuffer != nullptr) {
      ::FreeContextBuffer(buffers[i].pvBuffer);
      buffers[i].pvBuffer = nullptr;
    }
}

// Keeps of `incoming` only the bytes that an EXTRA buffer says Schannel did not take.
void keepExtra(Session& s, const SecBuffer* buffers, unsigned long count) {
  for (unsigned long i = 0; i < count; ++i) {
    if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0) {
      s.incoming.erase(s.incoming.begin(), s.incoming.end() - static_cast<std::ptrdiff_t>(buffers[i].cbBuffer));
      return;
    }
  }
  s.incoming.clear();
}

// ---- the certificate check

// The DER certificates of a PEM file, in order; false when it cannot be read.
bool loadPem(const char* path, Context& s) {
  const std::wstring wide = widen(path);
  const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buffer[8192];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) text.append(buffer, got);
  ::CloseHandle(file);
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    const std::size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    const std::size_t length = stop + end.size() - at;
    DWORD n = 0;
    if (::CryptStringToBinaryA(text.data() + at, static_cast<DWORD>(length), CRYPT_STRING_BASE64HEADER, nullptr, &n,
                               nullptr, nullptr) != 0 &&
        n > 0) {
      const std::size_t old = s.caCertificates.size();
      s.caCertificates.resize(old + n);
      if (::CryptStringToBinaryA(text.data() + at, static_cast<DWORD>(length), CRYPT_STRING_BASE64HEADER,
                                 s.caCertificates.data() + old, &n, nullptr, nullptr) != 0) {
        s.caCertificates.resize(old + n);
        s.caSizes.push_back(n);
      } else {
        s.caCertificates.resize(old);
      }
    }
    at = stop + end.size();
  }
  return true;
}

// A certificate store that closes itself.
struct Store {
  HCERTSTORE handle = nullptr;
  ~Store() {
    if (handle != nullptr) ::CertCloseStore(handle, 0);
  }
};

struct Chain {
  PCCERT_CHAIN_CONTEXT context = nullptr;
  ~Chain() {
    if (context != nullptr) ::CertFreeCertificateChain(context);
  }
  DWORD status() const { return context != nullptr ? context->TrustStatus.dwErrorStatus : ~0u; }
};

struct Engine {
  HCERTCHAINENGINE handle = nullptr;
  ~Engine() {
    if (handle != nullptr) ::CertFreeCertificateChainEngine(handle);
  }
};

// The chain of `leaf` for a TLS server, built by `engine` (null: the system's, with its
// store of trusted roots), with the certificates the server sent as extra ones.
bool buildChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT leaf, Chain& chain) {
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  return ::CertGetCertificateChain(engine, leaf, nullptr, leaf->hCertStore, &para, 0, nullptr, &chain.context) != 0;
}

// An engine whose only trusted roots are the certificates of `store`.
bool exclusiveEngine(HCERTSTORE store, Engine& engine) {
  // Windows 8 and later take the whole record; Wine 8 knows it only up to the field
  // before dwExclusiveFlags (the record of Windows 7), and refuses the longer size.
  const DWORD sizes[] = {sizeof(CERT_CHAIN_ENGINE_CONFIG),
                         static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags))};
  for (const DWORD size : sizes) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = size;
    config.hExclusiveRoot = store;
    if (::CertCreateCertificateChainEngine(&config, &engine.handle) != 0) return true;
  }
  return false;
}

constexpr DWORD kTrustFaults = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                               CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC |
                               CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_POLICY_CONSTRAINTS |
                               CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_NAME_CONSTRAINTS |
                               CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_REVOKED;

// Why a chain does not reach a trusted root, in OpenSSL's words.
const char* trustFault(const Chain& chain, PCCERT_CONTEXT leaf) {
  const DWORD status = chain.status();
  if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return "certificate signature failure";
  if ((status & CERT_TRUST_IS_REVOKED) != 0) return "certificate revoked";
  const bool selfSigned = ::CertCompareCertificateName(X509_ASN_ENCODING, &leaf->pCertInfo->Subject,
                                                       &leaf->pCertInfo->Issuer) != 0;
  if (selfSigned) return "self-signed certificate";
  if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) return "self-signed certificate in certificate chain";
  if ((status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) return "unable to get local issuer certificate";
  return "certificate chain not trusted";
}

// True when the certificate names `host`: a DNS name of its subjectAltName (one "*"
// stands for one whole left-most label), or for an address literal an IP address of it;
// without DNS names, the subject's common name.
bool namesHost(PCCERT_CONTEXT leaf, const std::wstring& host, bool& isAddress) {
  unsigned char address[16];
  int addressSize = 0;
  if (::InetPtonW(AF_INET, host.c_str(), address) == 1)
    addressSize = 4;
  else if (::InetPtonW(AF_INET6, host.c_str(), address) == 1)
    addressSize = 16;
  isAddress = addressSize > 0;
  const auto dnsMatches = [&](const wchar_t* name) {
    if (name == nullptr) return false;
    if (name[0] == L'*' && name[1] == L'.') {
      const std::size_t dot = host.find(L'.');
      if (dot == std::wstring::npos || dot == 0) return false;
      return ::CompareStringOrdinal(name + 1, -1, host.c_str() + dot, -1, TRUE) == CSTR_EQUAL;
    }
    return ::CompareStringOrdinal(name, -1, host.c_str(), -1, TRUE) == CSTR_EQUAL;
  };
  bool sawDns = false;
  bool matched = false;
  const PCERT_EXTENSION extension =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, leaf->pCertInfo->cExtension, leaf->pCertInfo->rgExtension);
  if (extension != nullptr) {
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD n = 0;
    if (::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                              extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &n) != 0) {
      for (DWORD i = 0; i < names->cAltEntry && !matched; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
          sawDns = true;
          matched = !isAddress && dnsMatches(entry.pwszDNSName);
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && isAddress) {
          matched = entry.IPAddress.cbData == static_cast<DWORD>(addressSize) &&
                    std::memcmp(entry.IPAddress.pbData, address, static_cast<std::size_t>(addressSize)) == 0;
        }
      }
      ::LocalFree(names);
    }
  }
  if (matched || isAddress || sawDns) return matched;
  wchar_t common[256] = L"";
  ::CertGetNameStringW(leaf, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), common, 256);
  return dnsMatches(common);
}

// Checks the server's certificate; false with the reason when it is not to be trusted.
bool checkCertificate(Session& s, char* reason, std::size_t size) {
  PCCERT_CONTEXT leaf = nullptr;
  const SECURITY_STATUS status = ::QueryContextAttributesW(&s.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
  if (status != SEC_E_OK || leaf == nullptr) {
    sayStatus(reason, size, "certificate verify failed: no certificate from the server", status);
    return false;
  }
  struct Release {
    PCCERT_CONTEXT c;
    ~Release() { ::CertFreeCertificateContext(c); }
  } release{leaf};

  Chain system;
  buildChain(nullptr, leaf, system);
  Chain extra;
  Store caStore;
  Engine engine;
  if (!s.shared->caSizes.empty()) {
    caStore.handle = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    std::size_t at = 0;
    for (const DWORD n : s.shared->caSizes) {
      if (caStore.handle != nullptr)
        ::CertAddEncodedCertificateToStore(caStore.handle, X509_ASN_ENCODING, s.shared->caCertificates.data() + at, n,
                                           CERT_STORE_ADD_ALWAYS, nullptr);
      at += n;
    }
    if (caStore.handle != nullptr && exclusiveEngine(caStore.handle, engine)) buildChain(engine.handle, leaf, extra);
  }
  // The chain to judge: one that reaches a trusted root, the cafile's first; else the
  // one that tells best why none does.
  const Chain* chosen = nullptr;
  for (const Chain* c : {&extra, &system})
    if (chosen == nullptr && c->context != nullptr && (c->status() & kTrustFaults) == 0) chosen = c;
  char text[200];
  if (chosen == nullptr) {
    const Chain& told = extra.context != nullptr ? extra : system;
    std::snprintf(text, sizeof text, "certificate verify failed: %s", trustFault(told, leaf));
    say(reason, size, text);
    return false;
  }
  bool isAddress = false;
  if (!s.host.empty() && !namesHost(leaf, s.host, isAddress)) {
    say(reason, size, isAddress ? "certificate verify failed: IP address mismatch"
                                : "certificate verify failed: hostname mismatch");
    return false;
  }
  const DWORD faults = chosen->status();
  if ((faults & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const bool early = ::CompareFileTime(&now, &leaf->pCertInfo->NotBefore) < 0;
    say(reason, size, early ? "certificate verify failed: certificate is not yet valid"
                            : "certificate verify failed: certificate has expired");
    return false;
  }
  if ((faults & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
    say(reason, size, "certificate verify failed: unsupported certificate purpose");
    return false;
  }
  if (faults != 0) {
    std::snprintf(text, sizeof text, "certificate verify failed: chain status 0x%lx", static_cast<unsigned long>(faults));
    say(reason, size, text);
    return false;
  }
  return true;
}

// ---- the table's functions

TunroTlsContext* newContext(int verify, const char* caFile, char* reason, std::size_t size) {
  Context* s = new Context;
  s->verify = verify != 0;
  if (s->verify && caFile[0] != '\0' && (!loadPem(caFile, *s) || s->caSizes.empty())) {
    char text[600];
    std::snprintf(text, sizeof text, "cannot load the CA file %s: no certificate could be read from it", caFile);
    say(reason, size, text);
    delete s;
    return nullptr;
  }
  // TLS 1.2 and 1.3 where the system has both (SCH_CREDENTIALS, Windows 10 and later;
  // Wine offers 1.2 only); the older record where that one is refused.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  TimeStamp expiry{};
  SECURITY_STATUS status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                       SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr, nullptr,
                                                       &s->credentials, &expiry);
  if (status != SEC_E_OK) {
    SCHANNEL_CRED classic{};
    classic.dwVersion = SCHANNEL_CRED_VERSION;
    classic.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    classic.dwFlags = flags;
    status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                         &classic, nullptr, nullptr, &s->credentials, &expiry);
  }
  if (status != SEC_E_OK) {
    sayStatus(reason, size, "no TLS credentials from Schannel", status);
    delete s;
    return nullptr;
  }
  s->haveCredentials = true;
  return reinterpret_cast<TunroTlsContext*>(s);
}

void freeContext(TunroTlsContext* context) { letGo(reinterpret_cast<Context*>(context)); }

// Cannot fail: the context holds everything that can.
TunroTls* create(TunroTlsContext* context, TunroTlsSocket socket, const char* host, char* /*reason*/,
                 std::size_t /*reasonSize*/) {
  Session* s = new Session;
  s->socket = socketOf(socket);
  s->host = widen(host);
  s->hostUtf8 = host;
  s->shared = reinterpret_cast<Context*>(context);
  ++s->shared->users;
  return reinterpret_cast<TunroTls*>(s);
}

// One round of the handshake with what `incoming` holds (none on the first).
SECURITY_STATUS handshakeRound(Session& s) {
  // SNI carries names only; an address literal is checked by this module afterwards.
  unsigned char literal[16];
  const bool address = ::InetPtonW(AF_INET, s.host.c_str(), literal) == 1 ||
                       ::InetPtonW(AF_INET6, s.host.c_str(), literal) == 1;
  wchar_t* target = s.host.empty() || address ? nullptr : const_cast<wchar_t*>(s.host.c_str());
  SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
  DWORD attributes = 0;
  SECURITY_STATUS status;
  if (!s.haveContext) {
    status = ::InitializeSecurityContextW(&s.shared->credentials, nullptr, target, kContextFlags, 0, 0, nullptr, 0,
                                          &s.context, &outDesc, &attributes, nullptr);
    if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) s.haveContext = true;
    queueTokens(s, out, 2);
    return status;
  }
  SecBuffer in[2] = {{static_cast<unsigned long>(s.incoming.size()), SECBUFFER_TOKEN, s.incoming.data()},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
  status = ::InitializeSecurityContextW(&s.shared->credentials, &s.context, target, kContextFlags, 0, 0, &inDesc, 0, nullptr,
                                        &outDesc, &attributes, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    // Nothing was taken: `incoming` stays whole for the next round.
    dropTokens(out, 2);
    return status;
  }
  // A failure's alert is not sent: the connection is dropped anyway.
  if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS)
    queueTokens(s, out, 2);
  else
    dropTokens(out, 2);
  keepExtra(s, in, 2);
  return status;
}

int handshake(TunroTls* tls, char* reason, std::size_t size) {
  Session& s = *sessionOf(tls);
  for (;;) {
    const int sent = flush(s, reason, size);
    if (sent != kTunroTlsDone) return sent;
    if (s.handshakeDone) return kTunroTlsDone;
    SECURITY_STATUS status;
    if (!s.haveContext) {
      status = handshakeRound(s);
    } else {
      if (s.incoming.empty()) {
        const int got = receive(s, reason, size);
        if (got == kTunroTlsClosed) {
          say(reason, size, "connection closed by the server during the handshake");
          return kTunroTlsFailed;
        }
        if (got != kTunroTlsDone) return got;
      }
      status = handshakeRound(s);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        // More of the server's message is needed before Schannel can take any of it.
        const int got = receive(s, reason, size);
        if (got == kTunroTlsClosed) {
          say(reason, size, "connection closed by the server during the handshake");
          return kTunroTlsFailed;
        }
        if (got != kTunroTlsDone) return got;
        continue;
      }
    }
    if (status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS) continue;
    if (status != SEC_E_OK) {
      sayStatus(reason, size, "TLS handshake failed", status);
      return kTunroTlsFailed;
    }
    SecPkgContext_ConnectionInfo info{};
    if (::QueryContextAttributesW(&s.context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK &&
        (info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
      // Wine enables the older versions too with SCH_CREDENTIALS: TLS 1.2 at least, as on POSIX.
      say(reason, size, "unsupported protocol: the server offers no TLS 1.2 or later");
      return kTunroTlsFailed;
    }
    if (s.shared->verify && !checkCertificate(s, reason, size)) return kTunroTlsFailed;
    const SECURITY_STATUS sizes = ::QueryContextAttributesW(&s.context, SECPKG_ATTR_STREAM_SIZES, &s.sizes);
    if (sizes != SEC_E_OK) {
      sayStatus(reason, size, "no record sizes from Schannel", sizes);
      return kTunroTlsFailed;
    }
    s.handshakeDone = true;
  }
}

// True unless the first five bytes of `incoming` are no TLS record header: a known
// content type, version 3.x, and a length that a record may have (2^14 bytes and what
// protection adds). Schannel would wait for whatever length such bytes seem to give;
// OpenSSL refuses them at once, and so does this module.
bool recordHeaderValid(const std::vector<char>& incoming) {
  if (incoming.size() < 5) return true;  // not known yet
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(incoming[i]); };
  const std::size_t length = (static_cast<std::size_t>(byte(3)) << 8) | byte(4);
  return byte(0) >= 20 && byte(0) <= 24 && byte(1) == 3 && length <= 16384 + 2048;
}

// The bytes of the complete records at the start of `incoming`, which a read decrypts
// without touching the socket.
std::size_t completeRecords(const std::vector<char>& incoming) {
  std::size_t at = 0;
  if (!recordHeaderValid(incoming)) return incoming.size();  // a read tells at once
  while (incoming.size() - at >= 5) {
    const std::size_t length = (static_cast<unsigned char>(incoming[at + 3]) << 8) |
                               static_cast<unsigned char>(incoming[at + 4]);
    if (incoming.size() - at < 5 + length) break;
    at += 5 + length;
  }
  return at;
}

// Decrypts the first record of `incoming` into `plain`: Done (with or without new bytes),
// WantRead when the record is not complete, Closed for the close alert, or Failed.
int decryptOne(Session& s, char* reason, std::size_t size) {
  if (s.incoming.empty()) return kTunroTlsWantRead;
  if (!recordHeaderValid(s.incoming)) {
    say(reason, size, "not a TLS record: bad record header");
    return kTunroTlsFailed;
  }
  SecBuffer buffers[4] = {{static_cast<unsigned long>(s.incoming.size()), SECBUFFER_DATA, s.incoming.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  const SECURITY_STATUS status = ::DecryptMessage(&s.context, &desc, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) return kTunroTlsWantRead;
  if (status == SEC_I_CONTEXT_EXPIRED) {
    s.closed = true;
    s.incoming.clear();
    return kTunroTlsClosed;
  }
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
    sayStatus(reason, size, "TLS read failed", status);
    return kTunroTlsFailed;
  }
  // The decrypted bytes lie in `incoming` itself: copied out before it is cut.
  if (s.plainStart > 0) {
    s.plain.erase(s.plain.begin(), s.plain.begin() + static_cast<std::ptrdiff_t>(s.plainStart));
    s.plainStart = 0;
  }
  for (const SecBuffer& b : buffers)
    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
      const char* bytes = static_cast<const char*>(b.pvBuffer);
      s.plain.insert(s.plain.end(), bytes, bytes + b.cbBuffer);
    }
  keepExtra(s, buffers, 4);
  if (status == SEC_I_RENEGOTIATE) {
    // A message of the handshake protocol after the handshake (a TLS 1.3 session ticket
    // or key update): Schannel takes it through the context, from what follows.
    const SECURITY_STATUS again = handshakeRound(s);
    if (again != SEC_E_OK) {
      sayStatus(reason, size, "TLS renegotiation is not supported", again);
      return kTunroTlsFailed;
    }
    const int sent = flush(s, reason, size);
    if (sent == kTunroTlsFailed) return sent;
  }
  return kTunroTlsDone;
}

int read(TunroTls* tls, void* buffer, std::size_t size, std::size_t* got, char* reason, std::size_t reasonSize) {
  Session& s = *sessionOf(tls);
  *got = 0;
  for (;;) {
    const std::size_t held = s.plain.size() - s.plainStart;
    if (held > 0) {
      const std::size_t n = held < size ? held : size;
      std::memcpy(buffer, s.plain.data() + s.plainStart, n);
      s.plainStart += n;
      if (s.plainStart == s.plain.size()) {
        s.plain.clear();
        s.plainStart = 0;
      }
      *got = n;
      return kTunroTlsDone;
    }
    if (s.closed) return kTunroTlsClosed;
    const int step = decryptOne(s, reason, reasonSize);
    if (step == kTunroTlsDone) continue;
    if (step != kTunroTlsWantRead) return step;
    const int received = receive(s, reason, reasonSize);
    // A close without the alert: the end of the stream all the same (many servers do it).
    if (received == kTunroTlsClosed) {
      s.closed = true;
      return kTunroTlsClosed;
    }
    if (received != kTunroTlsDone) return received;
  }
}

int write(TunroTls* tls, const void* data, std::size_t size, std::size_t* sent, char* reason,
          std::size_t reasonSize) {
  Session& s = *sessionOf(tls);
  *sent = 0;
  if (s.outgoing.empty()) {
    // One record at a time; a call that had to wait comes again with the same bytes,
    // and then finds them sealed already.
    const std::size_t n = size < s.sizes.cbMaximumMessage ? size : s.sizes.cbMaximumMessage;
    std::vector<char> record(s.sizes.cbHeader + n + s.sizes.cbTrailer);
    std::memcpy(record.data() + s.sizes.cbHeader, data, n);
    SecBuffer buffers[4] = {
        {s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + s.sizes.cbHeader},
        {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + s.sizes.cbHeader + n},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::EncryptMessage(&s.context, 0, &desc, 0);
    if (status != SEC_E_OK) {
      sayStatus(reason, reasonSize, "TLS write failed", status);
      return kTunroTlsFailed;
    }
    record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    s.outgoing = std::move(record);
    s.committed = n;
  }
  const int flushed = flush(s, reason, reasonSize);
  if (flushed != kTunroTlsDone) return flushed;
  *sent = s.committed;
  s.committed = 0;
  return kTunroTlsDone;
}

std::size_t pending(const TunroTls* tls) {
  const Session& s = *sessionOf(tls);
  // Complete records not decrypted yet count too: a read takes them without waiting.
  return s.plain.size() - s.plainStart + (s.closed ? 0 : completeRecords(s.incoming));
}

void shutdown(TunroTls* tls) {
  Session& s = *sessionOf(tls);
  if (!s.handshakeDone) return;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  if (::ApplyControlToken(&s.context, &controlDesc) != SEC_E_OK) return;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  DWORD attributes = 0;
  ::InitializeSecurityContextW(&s.shared->credentials, &s.context, nullptr, kContextFlags, 0, 0, nullptr, 0, nullptr,
                               &outDesc, &attributes, nullptr);
  s.outgoing.clear();
  queueTokens(s, &out, 1);
  // Never waits: the alert goes out if the socket takes it at once, else it is dropped.
  char ignored[8];
  flush(s, ignored, sizeof ignored);
}

void destroy(TunroTls* tls) { delete sessionOf(tls); }

int buffered(const TunroTls* tls) {
  const Session& s = *sessionOf(tls);
  return s.plain.size() > s.plainStart || (!s.closed && !s.incoming.empty()) ? 1 : 0;
}

// ---- AES-128-CBC with PKCS7 padding, through BCrypt

struct Aes {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  unsigned char iv[16] = {};
  // Ciphertext not decrypted yet: a block begun, or the last whole block, which holds
  // the padding when nothing follows it.
  std::vector<unsigned char> held;
  ~Aes() {
    if (key != nullptr) ::BCryptDestroyKey(key);
    if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Aes* aesOf(TunroAes* aes) { return reinterpret_cast<Aes*>(aes); }

void aesFree(TunroAes* aes) { delete aesOf(aes); }

TunroAes* aesNew(const unsigned char* key, const unsigned char* iv, char* reason, std::size_t size) {
  Aes* aes = new Aes;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&aes->algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (status >= 0)
    status = ::BCryptSetProperty(aes->algorithm, BCRYPT_CHAINING_MODE,
                                 reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                                 sizeof BCRYPT_CHAIN_MODE_CBC, 0);
  if (status >= 0)
    status = ::BCryptGenerateSymmetricKey(aes->algorithm, &aes->key, nullptr, 0, const_cast<PUCHAR>(key), 16, 0);
  if (status < 0) {
    sayStatus(reason, size, "BCrypt AES", status);
    delete aes;
    return nullptr;
  }
  std::memcpy(aes->iv, iv, sizeof aes->iv);
  return reinterpret_cast<TunroAes*>(aes);
}

// Decrypts `size` bytes (whole blocks) of `in` into `out`, the chain carried on in iv.
bool decryptBlocks(Aes& aes, const unsigned char* in, std::size_t size, unsigned char* out, char* reason,
                   std::size_t reasonSize) {
  if (size == 0) return true;
  // The next IV is the last block of this ciphertext, kept here whatever BCrypt does
  // with the IV buffer it is given.
  unsigned char iv[16];
  std::memcpy(iv, aes.iv, sizeof iv);
  std::memcpy(aes.iv, in + size - 16, 16);
  ULONG got = 0;
  const NTSTATUS status = ::BCryptDecrypt(aes.key, const_cast<PUCHAR>(in), static_cast<ULONG>(size), nullptr, iv,
                                          sizeof iv, out, static_cast<ULONG>(size), &got, 0);
  if (status < 0 || got != size) {
    sayStatus(reason, reasonSize, "BCryptDecrypt", status);
    return false;
  }
  return true;
}

int aesUpdate(TunroAes* handle, const unsigned char* in, std::size_t size, unsigned char* out, std::size_t* written,
              char* reason, std::size_t reasonSize) {
  Aes& aes = *aesOf(handle);
  *written = 0;
  aes.held.insert(aes.held.end(), in, in + size);
  std::size_t keep = aes.held.size() % 16;
  if (keep == 0 && !aes.held.empty()) keep = 16;
  const std::size_t now = aes.held.size() - keep;
  if (!decryptBlocks(aes, aes.held.data(), now, out, reason, reasonSize)) return kTunroTlsFailed;
  aes.held.erase(aes.held.begin(), aes.held.begin() + static_cast<std::ptrdiff_t>(now));
  *written = now;
  return kTunroTlsDone;
}

int aesFinish(TunroAes* handle, unsigned char* out, std::size_t* written, char* reason, std::size_t reasonSize) {
  Aes& aes = *aesOf(handle);
  *written = 0;
  if (aes.held.size() != 16) {
    say(reason, reasonSize, "wrong final block length");
    return kTunroTlsFailed;
  }
  unsigned char plain[16];
  if (!decryptBlocks(aes, aes.held.data(), 16, plain, reason, reasonSize)) return kTunroTlsFailed;
  aes.held.clear();
  const unsigned pad = plain[15];
  bool good = pad >= 1 && pad <= 16;
  for (unsigned i = 0; good && i < pad; ++i) good = plain[15 - i] == pad;
  if (!good) {
    say(reason, reasonSize, "bad decrypt");
    return kTunroTlsFailed;
  }
  std::memcpy(out, plain, 16 - pad);
  *written = 16 - pad;
  return kTunroTlsDone;
}

const TunroTlsInterface kInterface = {
    kTunroTlsInterfaceVersion, newContext, freeContext, create, handshake, read, write, pending, buffered,
    shutdown, destroy, aesNew, aesUpdate, aesFinish, aesFree,
};

}  // namespace

extern "C" TUNRO_TLS_EXPORT const TunroTlsInterface* tunro_tls_interface() { return &kInterface; }
