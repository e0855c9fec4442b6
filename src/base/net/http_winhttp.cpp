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

// The extra CA certificates of Options::CaFile, parsed once. A server whose chain ends at one
// of them is trusted as if the system trusted it; the name and dates are checked all the same.
struct HttpClient::Trust {
  HCERTSTORE Store = nullptr;
  et::Error Error;  // the file could not be used: every request fails with this

  ~Trust() {
    if (Store) ::CertCloseStore(Store, 0);
  }

  static std::unique_ptr<Trust> Load(const std::string& path) {
    auto t = std::make_unique<Trust>();
    auto pem = ReadFileText(path);
    if (!pem) {
      t->Error = Error::Wrap(fmt::format("certificats de confiance : {}", pem.error().message()), pem.error());
      return t;
    }
    t->Store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    int added = 0;
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
    for (size_t at = 0; t->Store;) {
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
          ::CertAddEncodedCertificateToStore(t->Store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING,
                                             nullptr))
        ++added;
    }
    if (added == 0) t->Error = Errorf("certificats de confiance : aucun certificat PEM dans {}", path);
    return t;
  }
};

// One WinHTTP session for the client: it keeps the connections to each server open between
// requests, for every thread. A request's thread holds it too, so it is closed once the client
// and every request are done with it.
struct HttpClient::Pool {
  std::shared_ptr<void> Session;
};

namespace {

// What a request's thread found. The caller words the error: only it knows whether its context
// ended meanwhile.
struct Outcome {
  enum Type { kResponse, kSystem, kNetwork, kPlain };
  Type Kind = kResponse;
  DWORD Err = 0;     // kSystem: the WinHTTP or Windows error
  std::string Text;  // kNetwork, kPlain: what follows "GET <url> : "
  HttpResponse Resp;
};

Outcome SystemFailure(DWORD err) {
  Outcome o;
  o.Kind = Outcome::kSystem;
  o.Err = err;
  return o;
}

Outcome Failure(Outcome::Type kind, std::string text) {
  Outcome o;
  o.Kind = kind;
  o.Text = std::move(text);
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
  std::shared_ptr<void> Session;
  HCERTSTORE ExtraRoots = nullptr;  // a reference of its own; null when only the system's roots count
  std::string Url;
  UrlParts First;
  std::wstring Extra;  // the caller's header lines
  size_t Cap = 0;      // bytes read at most
  bool Sinking = false;
  bool LocalPlain = false;  // began in plain http on this machine: every hop must stay so or go https
  int ConnectMs = 0, StallMs = 0;
  int64_t MinSpeed = 0;
  std::chrono::milliseconds MinSpeedWindow{0};
  // The body's pieces, read here and, with a sink, handed to the caller: kept until both are done.
  std::vector<uint8_t> Chunk = std::vector<uint8_t>(64 << 10);

  Mutex Mu;
  std::condition_variable Changed;
  bool Abandoned ET_GUARDED_BY(Mu) = false;      // the caller has stopped waiting
  HINTERNET Request ET_GUARDED_BY(Mu) = nullptr;  // the request in flight, for Abandon() to close
  size_t Piece ET_GUARDED_BY(Mu) = 0;            // bytes of `chunk` waiting for the caller's sink
  bool Done ET_GUARDED_BY(Mu) = false;
  Outcome Result ET_GUARDED_BY(Mu);

  ~Transfer() {
    if (ExtraRoots) ::CertCloseStore(ExtraRoots, 0);
  }

  // Stops the transfer for good; the caller does not wait for the thread. The request is
  // closed on a thread of its own: under Wine, closing an https request that another thread is
  // reading can block until that read ends, and the canceller (a Ctrl+C handler, a context's
  // cancellation that other requests wait on) must not wait for it.
  void Abandon() {
    HINTERNET r;
    {
      MutexLock lock(Mu);
      Abandoned = true;
      r = std::exchange(Request, nullptr);
      Changed.notify_all();
    }
    if (!r) return;
    try {
      std::thread([r] { ::WinHttpCloseHandle(r); }).detach();
    } catch (const std::system_error&) {
      ::WinHttpCloseHandle(r);
    }
  }

  bool IsAbandoned() {
    MutexLock lock(Mu);
    return Abandoned;
  }

  // Makes `r` the request Abandon() closes; false, with `r` closed, when the caller has gone.
  bool Adopt(HINTERNET r) {
    {
      MutexLock lock(Mu);
      if (!Abandoned) {
        Request = r;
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
      MutexLock lock(Mu);
      r = std::exchange(Request, nullptr);
    }
    if (r) ::WinHttpCloseHandle(r);
  }

  // Hands the first `n` bytes of `chunk` to the caller and waits until its sink is done with
  // them; false when the caller has gone (then `chunk` is the caller's until it lets go).
  bool Deliver(size_t n) {
    MutexLock lock(Mu);
    if (Abandoned) return false;
    Piece = n;
    Changed.notify_all();
    while (Piece > 0 && !Abandoned) lock.wait(Changed);
    return !Abandoned;
  }

  void Finish(Outcome o) {
    MutexLock lock(Mu);
    Result = std::move(o);
    Done = true;
    Changed.notify_all();
  }

  Outcome Fetch();
};

// One request's check of its server, made once the TLS connection is up and before the request
// goes out on it, so that a server that fails it is sent nothing.
struct ServerCheck {
  Transfer* Transfer;
  const std::wstring* Host;
  bool Refused = false;
};

// WinHTTP's status callback, on the thread that sends the request.
void CALLBACK BeforeSending(HINTERNET req, DWORD_PTR context, DWORD status, void*, DWORD) {
  auto* check = reinterpret_cast<ServerCheck*>(context);
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !check || check->Refused) return;
  if (VerifyServer(check->Transfer->ExtraRoots, req, *check->Host)) return;
  check->Refused = true;
  check->Transfer->CloseRequest();  // the send then fails
}

Outcome Transfer::Fetch() {
  std::string current = Url;
  UrlParts where = First;
  const bool startedHttps = First.https();
  // Measured here, after each read: a read blocks at most for the stall time-out.
  SpeedFloor floor(MinSpeed, MinSpeedWindow, SpeedFloor::Clock::now());
  int64_t arrived = 0;
  for (int hop = 0;; ++hop) {
    Handle conn(::WinHttpConnect(Session.get(), where.Host.c_str(), static_cast<INTERNET_PORT>(where.Port), 0));
    if (!conn.get()) return SystemFailure(::GetLastError());
    HINTERNET r = ::WinHttpOpenRequest(conn.get(), L"GET", where.Path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, where.https() ? WINHTTP_FLAG_SECURE : 0);
    if (!r) return SystemFailure(::GetLastError());
    if (!Adopt(r)) return {};
    struct Closer {
      Transfer* T;
      ~Closer() { T->CloseRequest(); }
    } closer{this};
    // Redirects are followed here, to apply the rules below to every hop.
    DWORD off = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    (void)::WinHttpSetOption(r, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
    ::WinHttpSetTimeouts(r, ConnectMs, ConnectMs, StallMs, StallMs);
    // The wait for the response's headers has a time-out of its own, 90 s unless set.
    if (StallMs > 0) {
      DWORD headersMs = static_cast<DWORD>(StallMs);
      (void)::WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersMs, sizeof headersMs);
    }
    ServerCheck check{this, &where.Host};
    if (ExtraRoots && where.https()) {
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

    if (IsAbandoned()) return {};  // nothing is sent for a caller that has gone
    const bool sent = ::WinHttpSendRequest(r, Extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : Extra.c_str(),
                                           Extra.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    // Where the system goes on sending after the callback closed the request, its answer is
    // never read.
    if (check.Refused) return Failure(Outcome::kNetwork, "certificat du serveur refusé (chaîne non reconnue)");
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
        if (!parts || (parts->Scheme != L"http" && parts->Scheme != L"https"))
          return Failure(Outcome::kPlain, fmt::format("redirection inutilisable vers {}", Quote(next)));
        // Once on https, never down to plain http.
        if (startedHttps && !parts->https())
          return Failure(Outcome::kPlain, fmt::format("redirection refusée de https vers {}", Quote(next)));
        if (LocalPlain && !RequireTlsUnlessLoopback(next))
          return Failure(Outcome::kPlain,
                         fmt::format("redirection refusée vers {} (http en clair seulement sur cette machine)", Quote(next)));
        current = std::move(next);
        where = *std::move(parts);
        continue;
      }
    }
    Outcome out;
    out.Resp.Status = static_cast<int>(status);
    if (status != 200) return out;  // the body is not read

    HttpResponse& resp = out.Resp;
    size_t received = 0;
    if (!Sinking) {
      std::wstring length = Header(r, WINHTTP_QUERY_CONTENT_LENGTH);
      if (!length.empty()) {
        uint64_t n = std::wcstoull(length.c_str(), nullptr, 10);
        if (n > 0) resp.Body.reserve(static_cast<size_t>(std::min<uint64_t>(n, Cap)));
      }
    }
    while (received < Cap) {
      if (!Sinking && IsAbandoned()) return {};
      DWORD got = 0;
      if (!::WinHttpReadData(r, Chunk.data(), static_cast<DWORD>(Chunk.size()), &got)) return SystemFailure(::GetLastError());
      if (got == 0) break;
      arrived += got;
      if (floor.TooSlow(arrived, SpeedFloor::Clock::now())) return Failure(Outcome::kNetwork, floor.Reason());
      size_t take = std::min<size_t>(got, Cap - received);
      received += take;
      if (Sinking) {
        if (!Deliver(take)) return {};
      } else {
        // Grows geometrically but never past cap: a hostile body cannot make it double beyond the limit.
        size_t need = resp.Body.size() + take;
        if (need > resp.Body.capacity()) resp.Body.reserve(std::min(Cap, std::max(need, 2 * resp.Body.capacity())));
        resp.Body.insert(resp.Body.end(), Chunk.data(), Chunk.data() + take);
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
    pool_->Session = std::shared_ptr<void>(session, [](void* h) { ::WinHttpCloseHandle(h); });
  }
  if (!options_.CaFile.empty()) trust_ = Trust::Load(options_.CaFile);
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
  if (first->Scheme != L"http" && first->Scheme != L"https") return Fail(Errorf("GET {} : protocole non pris en charge", Quote(url)));
  if (trust_ && trust_->Error) return Fail(Error::Wrap(fmt::format("GET {} : {}", Quote(url), trust_->Error.message()), trust_->Error));
  if (!pool_->Session) return Fail(Errorf("GET {} : initialisation du client HTTP impossible", Quote(url)));

  if (limit < 0) limit = 0;
  // The whole-request time-out, kept apart from the caller's cancellation by a child context.
  const bool bounded = options_.Timeout.count() > 0 && limit <= options_.TimeoutUpTo;
  Context run = bounded ? ctx.WithTimeout(options_.Timeout) : ctx.Child();
  auto timedOut = [&] { return network(fmt::format("délai dépassé ({})", seconds(options_.Timeout))); };
  auto failed = [&](DWORD err) {
    if (ctx.Done()) return cancelled();
    if (run.Done()) return timedOut();
    if (err == ERROR_WINHTTP_TIMEOUT && options_.StallTimeout.count() > 0)
      return network(fmt::format("rien reçu pendant {}", seconds(options_.StallTimeout)));
    return network(ErrorText(err));
  };

  auto t = std::make_shared<Transfer>();
  t->Session = pool_->Session;
  if (trust_) t->ExtraRoots = ::CertDuplicateStore(trust_->Store);
  t->Url = url;
  t->First = *std::move(first);
  for (const auto& h : headers) t->Extra += WidenUtf8(h) + L"\r\n";
  t->Cap = static_cast<uint64_t>(limit) >= std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                                            : static_cast<size_t>(limit) + 1;
  t->Sinking = sink != nullptr;
  t->LocalPlain = !t->First.https() && RequireTlsUnlessLoopback(url);
  t->MinSpeed = options_.MinSpeed;
  t->MinSpeedWindow = options_.MinSpeedWindow;
  t->ConnectMs = options_.ConnectTimeout.count() > 0 ? Millis(options_.ConnectTimeout) : 300000;
  t->StallMs = options_.StallTimeout.count() > 0 ? Millis(options_.StallTimeout) : 0;

  Transfer* transfer = t.get();
  auto registration = run.OnCancel([transfer] { transfer->Abandon(); });
  try {
    std::thread([t] { t->Finish(t->Fetch()); }).detach();
  } catch (const std::system_error&) {
    return failed(ERROR_NOT_ENOUGH_MEMORY);
  }

  MutexLock lock(t->Mu);
  for (;;) {
    if (t->Abandoned) {
      lock.unlock();
      return ctx.Done() ? cancelled() : timedOut();
    }
    if (t->Piece > 0) {
      // The sink runs on the caller's thread; the request's thread waits for it.
      const size_t n = t->Piece;
      lock.unlock();
      Status s = (*sink)(std::span<const uint8_t>(t->Chunk.data(), n));
      if (!s) {
        t->Abandon();
        return Fail(s.error());
      }
      lock.lock();
      t->Piece = 0;
      t->Changed.notify_all();
      continue;
    }
    if (t->Done) break;
    lock.wait(t->Changed);
  }
  Outcome out = std::move(t->Result);
  lock.unlock();
  switch (out.Kind) {
    case Outcome::kSystem:
      return failed(out.Err);
    case Outcome::kNetwork:
      return network(out.Text);
    case Outcome::kPlain:
      return Fail(Error::New(fmt::format("GET {} : {}", Quote(url), out.Text)));
    case Outcome::kResponse:
      break;
  }
  if (out.Resp.Status == 200 && ctx.Done()) return cancelled();
  return std::move(out.Resp);
}

}  // namespace et
