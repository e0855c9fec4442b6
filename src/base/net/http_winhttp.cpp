#include "base/net/http.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files/paths.h"
#include "base/core/mutex.h"
#include "base/net/url_parts_winhttp.h"
#include "base/os/windows/wide.h"
#include "base/net/url_locality.h"

namespace et {

namespace {

constexpr int kMaxRedirects = 10;

// The system's text for a WinHTTP or Windows error.
std::string ErrorText(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = NarrowUtf16(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = fmt::format("erreur WinHTTP {}", err);
  return text;
}

// A WinHTTP handle closed by its owner.
class Handle {
 public:
  explicit Handle(HINTERNET h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) ::WinHttpCloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

// The value of one response header, empty when it is absent.
std::wstring Header(HINTERNET req, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring v(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, v.data(), &size, WINHTTP_NO_HEADER_INDEX)) return {};
  v.resize(size / sizeof(wchar_t));
  return v;
}

std::string seconds(std::chrono::milliseconds d) { return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000); }

int Millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<int64_t>(d.count(), std::numeric_limits<int>::max()));
}

// Whether `host` is an IP address that the certificate names among its subject's alternative
// names: the system's name check compares names only on some versions.
bool NamesAddress(PCCERT_CONTEXT cert, const std::wstring& host) {
  std::string text = NarrowUtf16(host);
  BYTE want[16];
  size_t wantLen = 0;
  if (::inet_pton(AF_INET, text.c_str(), want) == 1) wantLen = 4;
  else if (::inet_pton(AF_INET6, text.c_str(), want) == 1) wantLen = 16;
  if (wantLen == 0) return false;
  PCERT_EXTENSION ext = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == wantLen &&
            std::memcmp(e.IPAddress.pbData, want, wantLen) == 0;
  }
  ::LocalFree(names);
  return found;
}

// Whether `cert` is one of those of `store`, byte for byte.
bool Ours(HCERTSTORE store, PCCERT_CONTEXT cert) {
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(store, c)) != nullptr;) {
    if (c->cbCertEncoded == cert->cbCertEncoded && std::memcmp(c->pbCertEncoded, cert->pbCertEncoded, c->cbCertEncoded) == 0) {
      ::CertFreeCertificateContext(c);
      return true;
    }
  }
  return false;
}

// Whether the server's certificate holds for `host`, with those of `store` trusted besides
// the system's: a whole chain up to a self-signed root, every signature good, every
// certificate in date and fit for a server, the root one the system trusts or one of ours,
// and the name that of `host`. The chain engine's verdict is read bit by bit rather than left
// to the SSL policy alone, which on some systems lets through a chain that stops short of any
// root (its issuer unknown).
bool VerifyServer(HCERTSTORE store, HINTERNET req, const std::wstring& host) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!::WinHttpQueryOption(req, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) return false;
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = ::CertGetCertificateChain(nullptr, cert, nullptr, store, &para, 0, nullptr, &chain) && chain &&
            chain->cChain == 1 && chain->rgpChain[0]->cElement > 0;
  if (ok) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const CERT_CHAIN_ELEMENT* top = simple->rgpElement[simple->cElement - 1];
    const bool selfSigned = (top->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
    const bool oursAtRoot = selfSigned && Ours(store, top->pCertContext);
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    // One of ours is a root the system does not know: that alone is no fault.
    if (oursAtRoot) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    ok = selfSigned && errors == CERT_TRUST_NO_ERROR;
    if (ok) {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
      // An address the certificate names is matched here; the policy then checks the rest.
      if (NamesAddress(cert, host)) ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.dwFlags = oursAtRoot ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      ok = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
    }
  }
  if (chain) ::CertFreeCertificateChain(chain);
  ::CertFreeCertificateContext(cert);
  return ok;
}

}  // namespace

// The extra CA certificates of Options::caFile, parsed once. A server whose chain ends at one
// of them is trusted as if the system trusted it; the name and dates are checked all the same.
struct HttpClient::Trust {
  HCERTSTORE store = nullptr;
  Error error;  // the file could not be used: every request fails with this

  ~Trust() {
    if (store) ::CertCloseStore(store, 0);
  }

  static std::unique_ptr<Trust> Load(const std::string& path) {
    auto t = std::make_unique<Trust>();
    auto pem = ReadFileText(path);
    if (!pem) {
      t->error = Error::Wrap(fmt::format("certificats de confiance : {}", pem.error().message()), pem.error());
      return t;
    }
    t->store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    int added = 0;
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
    for (size_t at = 0; t->store;) {
      size_t b = pem->find(kBegin, at);
      if (b == std::string::npos) break;
      size_t e = pem->find(kEnd, b);
      if (e == std::string::npos) break;
      at = e + kEnd.size();
      std::string_view block(pem->data() + b, at - b);
      DWORD size = 0;
      if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr))
        continue;
      std::vector<BYTE> der(size);
      if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                 &size, nullptr, nullptr) &&
          ::CertAddEncodedCertificateToStore(t->store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING,
                                             nullptr))
        ++added;
    }
    if (added == 0) t->error = Errorf("certificats de confiance : aucun certificat PEM dans {}", path);
    return t;
  }
};

// One WinHTTP session for the client: it keeps the connections to each server open between
// requests, for every thread. A request's thread holds it too, so it is closed once the client
// and every request are done with it.
struct HttpClient::Pool {
  std::shared_ptr<void> session;
};

namespace {

// What a request's thread found. The caller words the error: only it knows whether its context
// ended meanwhile.
struct Outcome {
  enum Kind { kResponse, kSystem, kNetwork, kPlain };
  Kind kind = kResponse;
  DWORD err = 0;     // kSystem: the WinHTTP or Windows error
  std::string text;  // kNetwork, kPlain: what follows "GET <url> : "
  HttpResponse resp;
};

Outcome SystemFailure(DWORD err) {
  Outcome o;
  o.kind = Outcome::kSystem;
  o.err = err;
  return o;
}

Outcome Failure(Outcome::Kind kind, std::string text) {
  Outcome o;
  o.kind = kind;
  o.text = std::move(text);
  return o;
}

// One GET, made with WinHTTP's blocking calls on a thread of its own while the caller waits for
// its end or for its own cancellation. A cancelled caller closes the request, which ends the
// blocked call on Windows, and returns at once without waiting for that thread: Wine's WinHTTP
// goes on with a receive blocked on a closed handle until the receive time-out, and its
// asynchronous mode does no better. Everything the thread touches lives here, shared with the
// caller until both let go; once the caller has gone, the thread reads nothing more and hands
// nothing over.
//
// Threads: Fetch() on the request's thread; Abandon() from any; the rest of the state under mu.
struct Transfer {
  // Set before the thread starts, then only read.
  std::shared_ptr<void> session;
  HCERTSTORE extraRoots = nullptr;  // a reference of its own; null when only the system's roots count
  std::string url;
  UrlParts first;
  std::wstring extra;  // the caller's header lines
  size_t cap = 0;      // bytes read at most
  bool sinking = false;
  bool localPlain = false;  // began in plain http on this machine: every hop must stay so or go https
  int connectMs = 0, stallMs = 0;
  int64_t minSpeed = 0;
  std::chrono::milliseconds minSpeedWindow{0};
  // The body's pieces, read here and, with a sink, handed to the caller: kept until both are done.
  std::vector<uint8_t> chunk = std::vector<uint8_t>(64 << 10);

  Mutex mu;
  std::condition_variable changed;
  bool abandoned ET_GUARDED_BY(mu) = false;      // the caller has stopped waiting
  HINTERNET request ET_GUARDED_BY(mu) = nullptr;  // the request in flight, for Abandon() to close
  size_t piece ET_GUARDED_BY(mu) = 0;            // bytes of `chunk` waiting for the caller's sink
  bool done ET_GUARDED_BY(mu) = false;
  Outcome outcome ET_GUARDED_BY(mu);

  ~Transfer() {
    if (extraRoots) ::CertCloseStore(extraRoots, 0);
  }

  // Stops the transfer for good; the caller does not wait for the thread. The request is
  // closed on a thread of its own: under Wine, closing an https request that another thread is
  // reading can block until that read ends, and the canceller (a Ctrl+C handler, a context's
  // cancellation that other requests wait on) must not wait for it.
  void Abandon() {
    HINTERNET r;
    {
      MutexLock lock(mu);
      abandoned = true;
      r = std::exchange(request, nullptr);
      changed.notify_all();
    }
    if (!r) return;
    try {
      std::thread([r] { ::WinHttpCloseHandle(r); }).detach();
    } catch (const std::system_error&) {
      ::WinHttpCloseHandle(r);
    }
  }

  bool Abandoned() {
    MutexLock lock(mu);
    return abandoned;
  }

  // Makes `r` the request Abandon() closes; false, with `r` closed, when the caller has gone.
  bool Adopt(HINTERNET r) {
    {
      MutexLock lock(mu);
      if (!abandoned) {
        request = r;
        return true;
      }
    }
    ::WinHttpCloseHandle(r);
    return false;
  }

  // Closes the request in flight, unless Abandon() did.
  void CloseRequest() {
    HINTERNET r;
    {
      MutexLock lock(mu);
      r = std::exchange(request, nullptr);
    }
    if (r) ::WinHttpCloseHandle(r);
  }

  // Hands the first `n` bytes of `chunk` to the caller and waits until its sink is done with
  // them; false when the caller has gone (then `chunk` is the caller's until it lets go).
  bool Deliver(size_t n) {
    MutexLock lock(mu);
    if (abandoned) return false;
    piece = n;
    changed.notify_all();
    while (piece > 0 && !abandoned) lock.wait(changed);
    return !abandoned;
  }

  void Finish(Outcome o) {
    MutexLock lock(mu);
    outcome = std::move(o);
    done = true;
    changed.notify_all();
  }

  Outcome Fetch();
};

// One request's check of its server, made once the TLS connection is up and before the request
// goes out on it, so that a server that fails it is sent nothing.
struct ServerCheck {
  Transfer* transfer;
  const std::wstring* host;
  bool refused = false;
};

// WinHTTP's status callback, on the thread that sends the request.
void CALLBACK BeforeSending(HINTERNET req, DWORD_PTR context, DWORD status, void*, DWORD) {
  auto* check = reinterpret_cast<ServerCheck*>(context);
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !check || check->refused) return;
  if (VerifyServer(check->transfer->extraRoots, req, *check->host)) return;
  check->refused = true;
  check->transfer->CloseRequest();  // the send then fails
}

Outcome Transfer::Fetch() {
  std::string current = url;
  UrlParts where = first;
  const bool startedHttps = first.https();
  // Measured here, after each read: a read blocks at most for the stall time-out.
  SpeedFloor floor(minSpeed, minSpeedWindow, SpeedFloor::Clock::now());
  int64_t arrived = 0;
  for (int hop = 0;; ++hop) {
    Handle conn(::WinHttpConnect(session.get(), where.host.c_str(), static_cast<INTERNET_PORT>(where.port), 0));
    if (!conn.get()) return SystemFailure(::GetLastError());
    HINTERNET r = ::WinHttpOpenRequest(conn.get(), L"GET", where.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, where.https() ? WINHTTP_FLAG_SECURE : 0);
    if (!r) return SystemFailure(::GetLastError());
    if (!Adopt(r)) return {};
    struct Closer {
      Transfer* t;
      ~Closer() { t->CloseRequest(); }
    } closer{this};
    // Redirects are followed here, to apply the rules below to every hop.
    DWORD off = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    (void)::WinHttpSetOption(r, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
    ::WinHttpSetTimeouts(r, connectMs, connectMs, stallMs, stallMs);
    // The wait for the response's headers has a time-out of its own, 90 s unless set.
    if (stallMs > 0) {
      DWORD headersMs = static_cast<DWORD>(stallMs);
      (void)::WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersMs, sizeof headersMs);
    }
    ServerCheck check{this, &where.host};
    if (extraRoots && where.https()) {
      // Our own check (chain, root, name and dates) stands in for the system's, which knows only
      // its own roots.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
      if (!::WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
          ::WinHttpSetStatusCallback(r, &BeforeSending, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
              WINHTTP_INVALID_STATUS_CALLBACK ||
          !::WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
        return SystemFailure(::GetLastError());
    }

    if (Abandoned()) return {};  // nothing is sent for a caller that has gone
    const bool sent = ::WinHttpSendRequest(r, extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                                           extra.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    // Where the system goes on sending after the callback closed the request, its answer is
    // never read.
    if (check.refused) return Failure(Outcome::kNetwork, "certificat du serveur refusé (chaîne non reconnue)");
    if (!sent) return SystemFailure(::GetLastError());
    if (!::WinHttpReceiveResponse(r, nullptr)) return SystemFailure(::GetLastError());

    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &status, &size, WINHTTP_NO_HEADER_INDEX))
      return SystemFailure(::GetLastError());
    if (status >= 300 && status < 400) {
      std::wstring location = Header(r, WINHTTP_QUERY_LOCATION);
      if (!location.empty()) {
        if (hop == kMaxRedirects) return Failure(Outcome::kNetwork, fmt::format("plus de {} redirections", kMaxRedirects));
        std::string next = ResolveUrl(current, NarrowUtf16(location));
        auto parts = SplitUrl(next);
        if (!parts || (parts->scheme != L"http" && parts->scheme != L"https"))
          return Failure(Outcome::kPlain, fmt::format("redirection inutilisable vers {}", Quote(next)));
        // Once on https, never down to plain http.
        if (startedHttps && !parts->https())
          return Failure(Outcome::kPlain, fmt::format("redirection refusée de https vers {}", Quote(next)));
        if (localPlain && !RequireTlsUnlessLoopback(next))
          return Failure(Outcome::kPlain,
                         fmt::format("redirection refusée vers {} (http en clair seulement sur cette machine)", Quote(next)));
        current = std::move(next);
        where = *std::move(parts);
        continue;
      }
    }
    Outcome out;
    out.resp.status = static_cast<int>(status);
    if (status != 200) return out;  // the body is not read

    HttpResponse& resp = out.resp;
    size_t received = 0;
    if (!sinking) {
      std::wstring length = Header(r, WINHTTP_QUERY_CONTENT_LENGTH);
      if (!length.empty()) {
        uint64_t n = std::wcstoull(length.c_str(), nullptr, 10);
        if (n > 0) resp.body.reserve(static_cast<size_t>(std::min<uint64_t>(n, cap)));
      }
    }
    while (received < cap) {
      if (!sinking && Abandoned()) return {};
      DWORD got = 0;
      if (!::WinHttpReadData(r, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) return SystemFailure(::GetLastError());
      if (got == 0) break;
      arrived += got;
      if (floor.TooSlow(arrived, SpeedFloor::Clock::now())) return Failure(Outcome::kNetwork, floor.Reason());
      size_t take = std::min<size_t>(got, cap - received);
      received += take;
      if (sinking) {
        if (!Deliver(take)) return {};
      } else {
        // Grows geometrically but never past cap: a hostile body cannot make it double beyond the limit.
        size_t need = resp.body.size() + take;
        if (need > resp.body.capacity()) resp.body.reserve(std::min(cap, std::max(need, 2 * resp.body.capacity())));
        resp.body.insert(resp.body.end(), chunk.data(), chunk.data() + take);
      }
    }
    return out;
  }
}

}  // namespace

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  HINTERNET session = ::WinHttpOpen(L"EmberTide", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session)  // systems before Windows 8.1 know only the default proxy settings
    session = ::WinHttpOpen(L"EmberTide", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (session) {
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    (void)::WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    pool_->session = std::shared_ptr<void>(session, [](void* h) { ::WinHttpCloseHandle(h); });
  }
  if (!options_.caFile.empty()) trust_ = Trust::Load(options_.caFile);
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& headers, int64_t limit, const BodySink* sink) {
  auto cancelled = [&] {
    Error why = ctx.Err();
    return Fail(Error::Wrap(fmt::format("GET {} : {}", Quote(url), why.message()), why));
  };
  auto network = [&](const std::string& text) {
    return Fail(Error::New(fmt::format("GET {} : {}", Quote(url), text), ErrorKind::Network));
  };
  if (ctx.Done()) return cancelled();
  auto first = SplitUrl(url);
  if (!first) return Fail(Errorf("GET {} : adresse inutilisable", Quote(url)));
  if (first->scheme != L"http" && first->scheme != L"https") return Fail(Errorf("GET {} : protocole non pris en charge", Quote(url)));
  if (trust_ && trust_->error) return Fail(Error::Wrap(fmt::format("GET {} : {}", Quote(url), trust_->error.message()), trust_->error));
  if (!pool_->session) return Fail(Errorf("GET {} : initialisation du client HTTP impossible", Quote(url)));

  if (limit < 0) limit = 0;
  // The whole-request time-out, kept apart from the caller's cancellation by a child context.
  const bool bounded = options_.timeout.count() > 0 && limit <= options_.timeoutUpTo;
  Context run = bounded ? ctx.WithTimeout(options_.timeout) : ctx.Child();
  auto timedOut = [&] { return network(fmt::format("délai dépassé ({})", seconds(options_.timeout))); };
  auto failed = [&](DWORD err) {
    if (ctx.Done()) return cancelled();
    if (run.Done()) return timedOut();
    if (err == ERROR_WINHTTP_TIMEOUT && options_.stallTimeout.count() > 0)
      return network(fmt::format("rien reçu pendant {}", seconds(options_.stallTimeout)));
    return network(ErrorText(err));
  };

  auto t = std::make_shared<Transfer>();
  t->session = pool_->session;
  if (trust_) t->extraRoots = ::CertDuplicateStore(trust_->store);
  t->url = url;
  t->first = *std::move(first);
  for (const auto& h : headers) t->extra += WidenUtf8(h) + L"\r\n";
  t->cap = static_cast<uint64_t>(limit) >= std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                                            : static_cast<size_t>(limit) + 1;
  t->sinking = sink != nullptr;
  t->localPlain = !t->first.https() && RequireTlsUnlessLoopback(url);
  t->minSpeed = options_.minSpeed;
  t->minSpeedWindow = options_.minSpeedWindow;
  t->connectMs = options_.connectTimeout.count() > 0 ? Millis(options_.connectTimeout) : 300000;
  t->stallMs = options_.stallTimeout.count() > 0 ? Millis(options_.stallTimeout) : 0;

  Transfer* transfer = t.get();
  auto registration = run.OnCancel([transfer] { transfer->Abandon(); });
  try {
    std::thread([t] { t->Finish(t->Fetch()); }).detach();
  } catch (const std::system_error&) {
    return failed(ERROR_NOT_ENOUGH_MEMORY);
  }

  MutexLock lock(t->mu);
  for (;;) {
    if (t->abandoned) {
      lock.unlock();
      return ctx.Done() ? cancelled() : timedOut();
    }
    if (t->piece > 0) {
      // The sink runs on the caller's thread; the request's thread waits for it.
      const size_t n = t->piece;
      lock.unlock();
      Status s = (*sink)(std::span<const uint8_t>(t->chunk.data(), n));
      if (!s) {
        t->Abandon();
        return Fail(s.error());
      }
      lock.lock();
      t->piece = 0;
      t->changed.notify_all();
      continue;
    }
    if (t->done) break;
    lock.wait(t->changed);
  }
  Outcome out = std::move(t->outcome);
  lock.unlock();
  switch (out.kind) {
    case Outcome::kSystem:
      return failed(out.err);
    case Outcome::kNetwork:
      return network(out.text);
    case Outcome::kPlain:
      return Fail(Error::New(fmt::format("GET {} : {}", Quote(url), out.text)));
    case Outcome::kResponse:
      break;
  }
  if (out.resp.status == 200 && ctx.Done()) return cancelled();
  return std::move(out.resp);
}

}  // namespace et
