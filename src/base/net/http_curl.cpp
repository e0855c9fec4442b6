#include "base/net/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/files/paths.h"
#include "base/core/mutex.h"
#include "base/net/url_locality.h"

namespace et {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Refuses, before any network activity, what is not an absolute http or https URL: curl
// would otherwise guess a scheme for "host/path" or reach other protocols. Tells whether it
// is https.
Result<bool> checkUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Fail(Errorf("GET {} : mémoire insuffisante", Quote(url)));
  Result<bool> st;
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (uc != CURLUE_OK) {
    st = Fail(Errorf("GET {} : adresse inutilisable ({})", Quote(url), curl_url_strerror(uc)));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme ||
        (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0))
      st = Fail(Errorf("GET {} : protocole non pris en charge", Quote(url)));
    else
      st = std::strcmp(scheme, "https") == 0;
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return st;
}

// State of one request, seen by the curl callbacks.
struct Transfer {
  CURL* Easy = nullptr;
  size_t Cap = 1;             // limit + 1: the most body bytes kept
  std::vector<uint8_t> Body;
  const HttpClient::BodySink* Sink = nullptr;  // takes the body instead of `body`
  size_t Received = 0;        // body bytes kept or handed to the sink
  Error SinkError;            // what the sink refused the body with
  long Status = 0;            // the final status, once its header block has ended
  bool Final = false;         // the final response's headers are complete
  bool Location = false;      // the current header block has a Location
  std::string Where;          // its value
  bool Stopped = false;       // we aborted the transfer on purpose: not an error
  bool LocalPlain = false;    // began in plain http on this machine: every hop must stay so or go https
  std::string Refused;        // the redirect target refused under that rule

  // Decides at the end of a header block whether it belongs to the final response.
  // Returns false when the transfer must stop (final status other than 200).
  bool headerBlockEnded() {
    long code = 0;
    curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim responses and a proxy's CONNECT answer (code still 0) are not final; neither is
    // a redirect, which curl follows.
    if (code >= 300 && code < 400 && Location) return mayFollow();
    if (code < 200) return true;
    Final = true;
    Status = code;
    if (code != 200) return false;
    curl_off_t length = -1;
    if (!Sink && curl_easy_getinfo(Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      Body.reserve(std::min(static_cast<size_t>(length), Cap));
    return true;
  }

  // Whether the redirect just read may be followed; curl itself keeps https from going down to
  // http. The target is resolved against the current address as curl resolves it.
  bool mayFollow() {
    if (!LocalPlain) return true;
    char* current = nullptr;
    curl_easy_getinfo(Easy, CURLINFO_EFFECTIVE_URL, &current);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    std::string next(Where);
    char* text = nullptr;
    if (u && current && curl_url_set(u.get(), CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(u.get(), CURLUPART_URL, next.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_URL, &text, 0) == CURLUE_OK && text)
      next = text;
    curl_free(text);
    if (RequireTlsUnlessLoopback(next)) return true;
    Refused = next.empty() ? "?" : next;
    return false;
  }

  // Keeps up to `len` more bytes, or hands them to the sink, never more than cap in all; false
  // when the sink refused them. The buffer grows geometrically but never past cap: a hostile
  // compressed body cannot make it double beyond the limit.
  bool keep(const char* data, size_t len) {
    size_t take = std::min(len, Cap - Received);
    Received += take;
    if (Sink) {
      if (auto st = (*Sink)(std::span(reinterpret_cast<const uint8_t*>(data), take)); !st) {
        SinkError = st.error();
        return false;
      }
      return true;
    }
    size_t need = Body.size() + take;
    if (need > Body.capacity()) Body.reserve(std::min(Cap, std::max(need, 2 * Body.capacity())));
    Body.insert(Body.end(), data, data + take);
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->Final) return len;  // trailers after a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->Location = false;
    t->Where.clear();
  } else if (startsWithNoCase(line, "location:")) {
    t->Location = true;
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    t->Where.assign(v);
  } else if (line == "\r\n" || line == "\n") {
    if (!t->headerBlockEnded()) {
      t->Stopped = true;
      return 0;
    }
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (!t->Final && !t->headerBlockEnded()) {
    t->Stopped = true;
    return 0;
  }
  if (t->Status != 200) {
    t->Stopped = true;
    return 0;
  }
  if (!t->keep(data, len) || t->Received >= t->Cap) {
    // The sink refused the body, or enough was read to tell the caller it is too large: the
    // rest is never read.
    t->Stopped = true;
    return 0;
  }
  return len;
}

bool isUrlError(CURLcode res) {
  return res == CURLE_URL_MALFORMAT || res == CURLE_UNSUPPORTED_PROTOCOL || res == CURLE_NOT_BUILT_IN;
}

// Everything a transfer has received so far, the request being sent included: any change is
// progress for the stall time-out.
struct Received {
  curl_off_t Body = 0;
  long Headers = 0;
  curl_off_t Sent = 0;  // time the request went out (connection set up), cumulative over redirects
  bool operator==(const Received&) const = default;

  static Received Of(CURL* e) {
    Received r;
    curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &r.Body);
    curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &r.Headers);
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &r.Sent);
    return r;
  }
};

std::string seconds(std::chrono::milliseconds d) { return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000); }

}  // namespace

// The certificates every TLS connection of the client verifies against: the system's, where
// curl itself would take them from, and the extra CA certificates of Options::CaFile. Built
// once, at the first connection, and shared by all of them: curl would otherwise parse the
// system's bundle again for every connection (tens of milliseconds of processor each, for
// every one of the download workers).
struct HttpClient::Trust {
  std::vector<X509*> Certs;
  et::Error Error;  // the file could not be used: every request fails with this
  std::once_flag Built;
  X509_STORE* Store = nullptr;  // null when it could not be made: every handshake then fails

  ~Trust() {
    for (X509* c : Certs) X509_free(c);
    if (Store) X509_STORE_free(Store);
  }

  static std::unique_ptr<Trust> Load(const std::string& path) {
    auto t = std::make_unique<Trust>();
    if (path.empty()) return t;
    auto pem = ReadFile(path);
    if (!pem) {
      t->Error = Error::Wrap(fmt::format("certificats de confiance : {}", pem.error().message()), pem.error());
      return t;
    }
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    while (X509* c = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) t->Certs.push_back(c);
    BIO_free(bio);
    ERR_clear_error();  // the end of the file reads as an error
    if (t->Certs.empty()) t->Error = Errorf("certificats de confiance : aucun certificat PEM dans {}", path);
    return t;
  }

  // The store curl builds when it is given its default CA file and folder, with the same flags.
  void build() {
    X509_STORE* s = X509_STORE_new();
    if (!s) return;
    const char* file = nullptr;
    const char* dir = nullptr;
    if (CURL* probe = curl_easy_init()) {
      curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
      curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir);
      if (file && X509_STORE_load_file(s, file) != 1) file = nullptr;
      if (dir && X509_STORE_load_path(s, dir) != 1) dir = nullptr;
      curl_easy_cleanup(probe);
    }
    ERR_clear_error();
    for (X509* c : Certs) X509_STORE_add_cert(s, c);  // duplicates are no error
    X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    Store = s;
  }

  // Runs as each connection's TLS context is made, after curl set its own verification up.
  static CURLcode Use(CURL*, void* sslctx, void* self) {
    auto* t = static_cast<Trust*>(self);
    std::call_once(t->Built, [t] { t->build(); });
    if (!t->Store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), t->Store);  // shared, counted
    return CURLE_OK;
  }
};

// One multi handle with one easy handle, reused request after request: the multi handle's
// connection cache keeps connections open between the requests of this session.
struct HttpClient::Session {
  CURLM* Multi = nullptr;
  CURL* Easy = nullptr;
  char Errbuf[CURL_ERROR_SIZE] = {};

  Session() : Multi(curl_multi_init()), Easy(curl_easy_init()) {}
  ~Session() {
    if (Easy) curl_easy_cleanup(Easy);
    if (Multi) curl_multi_cleanup(Multi);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// Idle sessions, most recently used last. Unbounded: there are never more sessions than
// requests that ran at the same time.
struct HttpClient::Pool {
  Mutex Mu;
  std::vector<std::unique_ptr<Session>> Idle ET_GUARDED_BY(Mu);
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  globalInit();
  trust_ = Trust::Load(options_.CaFile);
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Session> HttpClient::borrow() {
  {
    MutexLock lock(pool_->Mu);
    if (!pool_->Idle.empty()) {
      auto s = std::move(pool_->Idle.back());
      pool_->Idle.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Session>();
  if (!s->Multi || !s->Easy) return nullptr;
  return s;
}

void HttpClient::give_back(std::unique_ptr<Session> s) {
  MutexLock lock(pool_->Mu);
  pool_->Idle.push_back(std::move(s));
}

Result<HttpResponse> HttpClient::get(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& headers, int64_t limit, const BodySink* sink) {
  auto cancelled = [&] {
    Error why = ctx.Err();
    return Fail(Error::Wrap(fmt::format("GET {} : {}", Quote(url), why.message()), why));
  };
  if (ctx.Done()) return cancelled();
  auto https = checkUrl(url);
  if (!https) return Fail(https.error());
  if (trust_->Error) return Fail(Error::Wrap(fmt::format("GET {} : {}", Quote(url), trust_->Error.message()), trust_->Error));

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return Fail(Errorf("GET {} : mémoire insuffisante", Quote(url)));
    list.release();
    list.reset(next);
  }

  auto s = borrow();
  if (!s) return Fail(Errorf("GET {} : initialisation du client HTTP impossible", Quote(url)));

  Transfer t;
  t.Easy = s->Easy;
  t.Sink = sink;
  t.LocalPlain = !*https && RequireTlsUnlessLoopback(url);
  if (limit < 0) limit = 0;
  t.Cap = static_cast<uint64_t>(limit) >= std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                                             : static_cast<size_t>(limit) + 1;

  CURL* e = s->Easy;
  curl_easy_reset(e);  // keeps the session's connections
  s->Errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->Errbuf);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once on https, never down to plain http.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, *https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  if (options_.Timeout.count() > 0 && limit <= options_.TimeoutUpTo)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
  if (options_.ConnectTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
  // curl loads no CA file of its own: the shared store stands in for it (Trust).
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Trust::Use);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust_.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  CURLM* m = s->Multi;
  if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK)
    return Fail(Errorf("GET {} : {}", Quote(url), curl_multi_strerror(mc)));

  // The multi loop sleeps in curl_multi_poll, which the cancel callback wakes at once; the
  // callback is unregistered (and waited for) before the session can be reused.
  // The stall time-out is watched here rather than by curl's low-speed check, which counts in
  // whole seconds and averages over a window; so is the minimum speed, which curl's check would
  // measure only as the speed of the last few seconds, staying below the floor the whole time.
  using Clock = std::chrono::steady_clock;
  const auto stall = options_.StallTimeout;
  Received seen = Received::Of(e);
  auto lastProgress = Clock::now();
  SpeedFloor floor(options_.MinSpeed, options_.MinSpeedWindow, lastProgress);
  bool stoppedByCancel = false, stalled = false, tooSlow = false;
  CURLMcode mc = CURLM_OK;
  {
    auto registration = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (ctx.Done()) {
        stoppedByCancel = true;
        break;
      }
      auto wait = std::chrono::milliseconds(1000);
      const auto now = Clock::now();
      const Received r = Received::Of(e);
      if (floor.TooSlow(r.Body + r.Headers, now)) {
        tooSlow = true;
        break;
      }
      if (stall.count() > 0) {
        if (r != seen) {
          seen = r;
          lastProgress = now;
        }
        auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress);
        if (quiet >= stall) {
          stalled = true;
          break;
        }
        wait = std::min(wait, stall - quiet);
      }
      mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait.count())), nullptr);
      if (mc != CURLM_OK) break;
    }
  }

  bool done = false;
  CURLcode res = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      done = true;
      res = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, e);

  if (mc != CURLM_OK) {
    // The session's state is unknown: drop it rather than reuse it.
    return Fail(Errorf("GET {} : {}", Quote(url), curl_multi_strerror(mc)));
  }
  if (stoppedByCancel || (!done && ctx.Done())) {
    curl_easy_reset(e);
    give_back(std::move(s));
    return cancelled();
  }
  if (stalled) {
    curl_easy_reset(e);
    give_back(std::move(s));
    return Fail(Error::New(fmt::format("GET {} : rien reçu pendant {}", Quote(url), seconds(stall)), ErrorKind::Network));
  }
  if (tooSlow) {
    curl_easy_reset(e);
    give_back(std::move(s));
    return Fail(Error::New(fmt::format("GET {} : {}", Quote(url), floor.Reason()), ErrorKind::Network));
  }
  std::string text = s->Errbuf[0] ? std::string(s->Errbuf) : std::string(curl_easy_strerror(res));
  long status = t.Status;
  if (!t.Final) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  std::string downgrade;
  if (res == CURLE_UNSUPPORTED_PROTOCOL && *https) {
    char* where = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where) downgrade = where;
  }
  curl_easy_reset(e);  // drops the pointers to this call's locals
  give_back(std::move(s));

  if (t.SinkError) return Fail(t.SinkError);
  if (!t.Refused.empty())
    return Fail(Errorf("GET {} : redirection refusée vers {} (http en clair seulement sur cette machine)", Quote(url),
                       Quote(t.Refused)));
  if (!done) return Fail(Errorf("GET {} : transfert interrompu", Quote(url)));
  if (!downgrade.empty())
    return Fail(Errorf("GET {} : redirection refusée de https vers {}", Quote(url), Quote(downgrade)));
  if (res != CURLE_OK && !(res == CURLE_WRITE_ERROR && t.Stopped)) {
    if (isUrlError(res)) return Fail(Errorf("GET {} : {}", Quote(url), text));
    return Fail(Error::New(fmt::format("GET {} : {}", Quote(url), text), ErrorKind::Network));
  }

  HttpResponse resp;
  resp.Status = static_cast<int>(status);
  if (resp.Status == 200) resp.Body = std::move(t.Body);
  return resp;
}

}  // namespace et
