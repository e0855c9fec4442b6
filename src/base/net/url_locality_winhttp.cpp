/*
 * Judges a URL by the scheme and host from SplitUrl, the same split HttpClient connects with.
 */
#include "base/net/url_locality.h"

#include "base/net/url_parts_winhttp.h"
#include "base/os/windows/wide.h"

namespace et {

Status RequireTlsUnlessLoopback(const std::string& url) {
  auto u = SplitUrl(url);
  if (!u) return Fail(Errorf("{} : adresse inutilisable", Quote(url)));
  if (u->Scheme == L"https") return {};
  if (u->Scheme == L"http" && IsLoopbackHost(NarrowUtf16(u->Host))) return {};
  if (u->Scheme == L"http")
    return Fail(Errorf("{} : http en clair accepté seulement pour un stockage sur cette machine (https requis)", Quote(url)));
  return Fail(Errorf("{} : protocole non pris en charge", Quote(url)));
}

}  // namespace et
