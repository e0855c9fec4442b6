/*
 * Judges a URL by libcurl's own parse of it: https passes before the host is read, while http also
 * needs IsLoopbackHost to accept the host.
 */
#include "base/net/url_locality.h"

#include <curl/curl.h>

#include <memory>

namespace et {

Status RequireTlsUnlessLoopback(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail(Errorf("{} : mémoire insuffisante", Quote(url)));
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Fail(Errorf("{} : adresse inutilisable", Quote(url)));
  // libcurl allocates the text, so it is copied and then freed here. A part that cannot be read
  // comes back empty, which matches neither scheme below.
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  if (scheme == "https") return {};
  if (scheme == "http" && IsLoopbackHost(part(CURLUPART_HOST))) return {};
  if (scheme == "http")
    return Fail(Errorf("{} : http en clair accepté seulement pour un stockage sur cette machine (https requis)", Quote(url)));
  return Fail(Errorf("{} : protocole non pris en charge", Quote(url)));
}

}  // namespace et
