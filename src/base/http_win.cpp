#include "base/http.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/url_parts_win.h"
#include "base/wide_win.h"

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

// A WinHTTP handle, closed once: by its owner, or earlier by a cancellation from another thread
// (closing the request handle is how WinHTTP aborts a call blocked on it).
class Handle {
 public:
  explicit Handle(HINTERNET h = nullptr) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }
  void Close() {
    MutexLock lock(mu_);
    if (h_) ::WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  Mutex mu_;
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

  // Whether `host` is an IP address that the certificate names among its subject's alternative
  // names: the system's name check compares names only on some versions.
  static bool NamesAddress(PCCERT_CONTEXT cert, const std::wstring& host) {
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

  // Whether `cert` is one of these, byte for byte.
  bool Ours(PCCERT_CONTEXT cert) const {
    for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(store, c)) != nullptr;) {
      if (c->cbCertEncoded == cert->cbCertEncoded && std::memcmp(c->pbCertEncoded, cert->pbCertEncoded, c->cbCertEncoded) == 0) {
        ::CertFreeCertificateContext(c);
        return true;
      }
    }
    return false;
  }

  // Whether the server's certificate holds for `host`, with these certificates trusted besides
  // the system's: a whole chain up to a self-signed root, every signature good, every
  // certificate in date and fit for a server, the root one the system trusts or one of ours,
  // and the name that of `host`. The chain engine's verdict is read bit by bit rather than left
  // to the SSL policy alone, which on some systems lets through a chain that stops short of any
  // root (its issuer unknown).
  bool Verify(HINTERNET req, const std::wstring& host) const {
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
      const bool oursAtRoot = selfSigned && Ours(top->pCertContext);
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

  // One request's check of its server, made once the TLS connection is up and before the
  // request goes out on it, so that a server that fails it is sent nothing.
  struct Check {
    const Trust* trust;
    const std::wstring* host;
    Handle* request;
    bool refused = false;
  };

  // WinHTTP's status callback, on the thread that sends the request.
  static void CALLBACK BeforeSending(HINTERNET req, DWORD_PTR context, DWORD status, void*, DWORD) {
    auto* check = reinterpret_cast<Check*>(context);
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !check || check->refused) return;
    if (check->trust->Verify(req, *check->host)) return;
    check->refused = true;
    check->request->Close();  // the send then fails
  }
};

// One WinHTTP session for the client: it keeps the connections to each server open between
// requests, for every thread.
struct HttpClient::Pool {
  HINTERNET session = nullptr;
  ~Pool() {
    if (session) ::WinHttpCloseHandle(session);
  }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  pool_->session = ::WinHttpOpen(L"EmberTide", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
  if (!pool_->session)  // systems before Windows 8.1 know only the default proxy settings
    pool_->session = ::WinHttpOpen(L"EmberTide", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
  if (pool_->session) {
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    (void)::WinHttpSetOption(pool_->session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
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
  const bool startedHttps = first->https();
  if (trust_ && trust_->error) return Fail(Error::Wrap(fmt::format("GET {} : {}", Quote(url), trust_->error.message()), trust_->error));
  if (!pool_->session) return Fail(Errorf("GET {} : initialisation du client HTTP impossible", Quote(url)));

  std::wstring extra;
  for (const auto& h : headers) extra += WidenUtf8(h) + L"\r\n";
  if (limit < 0) limit = 0;
  const size_t cap = static_cast<uint64_t>(limit) >= std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                                                        : static_cast<size_t>(limit) + 1;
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

  std::string current = url;
  UrlParts where = *first;
  for (int hop = 0;; ++hop) {
    Handle conn(::WinHttpConnect(pool_->session, where.host.c_str(), static_cast<INTERNET_PORT>(where.port), 0));
    if (!conn.get()) return failed(::GetLastError());
    Handle req(::WinHttpOpenRequest(conn.get(), L"GET", where.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, where.https() ? WINHTTP_FLAG_SECURE : 0));
    if (!req.get()) return failed(::GetLastError());
    HINTERNET r = req.get();
    // Redirects are followed here, to apply the rules below to every hop.
    DWORD off = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    (void)::WinHttpSetOption(r, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
    const int connect = options_.connectTimeout.count() > 0 ? Millis(options_.connectTimeout) : 300000;
    const int stall = options_.stallTimeout.count() > 0 ? Millis(options_.stallTimeout) : 0;
    ::WinHttpSetTimeouts(r, connect, connect, stall, stall);
    Trust::Check check{trust_.get(), &where.host, &req};
    if (trust_ && where.https()) {
      // Our own check (chain, root, name and dates) stands in for the system's, which knows only
      // its own roots.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
      if (!::WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
          ::WinHttpSetStatusCallback(r, &Trust::BeforeSending, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
              WINHTTP_INVALID_STATUS_CALLBACK ||
          !::WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
        return failed(::GetLastError());
    }

    auto registration = run.OnCancel([&req] { req.Close(); });
    if (run.Done()) return ctx.Done() ? cancelled() : timedOut();
    const bool sent = ::WinHttpSendRequest(r, extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                                           extra.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    // Where the system goes on sending after the callback closed the request, its answer is
    // never read.
    if (check.refused) return network("certificat du serveur refusé (chaîne non reconnue)");
    if (!sent) return failed(::GetLastError());
    if (!::WinHttpReceiveResponse(r, nullptr)) return failed(::GetLastError());

    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failed(::GetLastError());
    if (status >= 300 && status < 400) {
      std::wstring location = Header(r, WINHTTP_QUERY_LOCATION);
      if (!location.empty()) {
        if (hop == kMaxRedirects) return network(fmt::format("plus de {} redirections", kMaxRedirects));
        std::string next = ResolveUrl(current, NarrowUtf16(location));
        auto parts = SplitUrl(next);
        if (!parts || (parts->scheme != L"http" && parts->scheme != L"https"))
          return Fail(Errorf("GET {} : redirection inutilisable vers {}", Quote(url), Quote(next)));
        // Once on https, never down to plain http.
        if (startedHttps && !parts->https())
          return Fail(Errorf("GET {} : redirection refusée de https vers {}", Quote(url), Quote(next)));
        current = std::move(next);
        where = *std::move(parts);
        continue;
      }
    }
    HttpResponse resp;
    resp.status = static_cast<int>(status);
    if (status != 200) return resp;  // the body is not read

    size_t received = 0;
    std::vector<uint8_t> chunk(64 << 10);
    if (!sink) {
      std::wstring length = Header(r, WINHTTP_QUERY_CONTENT_LENGTH);
      if (!length.empty()) {
        uint64_t n = std::wcstoull(length.c_str(), nullptr, 10);
        if (n > 0) resp.body.reserve(static_cast<size_t>(std::min<uint64_t>(n, cap)));
      }
    }
    while (received < cap) {
      DWORD got = 0;
      if (!::WinHttpReadData(r, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) return failed(::GetLastError());
      if (got == 0) break;
      size_t take = std::min<size_t>(got, cap - received);
      received += take;
      if (sink) {
        if (auto s = (*sink)(std::span<const uint8_t>(chunk.data(), take)); !s) return Fail(s.error());
      } else {
        // Grows geometrically but never past cap: a hostile body cannot make it double beyond the limit.
        size_t need = resp.body.size() + take;
        if (need > resp.body.capacity()) resp.body.reserve(std::min(cap, std::max(need, 2 * resp.body.capacity())));
        resp.body.insert(resp.body.end(), chunk.data(), chunk.data() + take);
      }
    }
    if (ctx.Done()) return cancelled();
    return resp;
  }
}

}  // namespace et
