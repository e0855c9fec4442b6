/*
 * Accepts https to whatever host and plain http only to a loopback host; a URL that cannot be
 * split or has another scheme yields a failure that quotes it.
 */
#include "base/url_locality.h"

#include "base/url_parts_win.h"
#include "base/wide_win.h"

namespace et {

Status RequireTlsUnlessLoopback(const std::string& url) {
  auto u = SplitUrl(url);
  if (!u) return Fail(Errorf("{} : adresse inutilisable", Quote(url)));
  if (u->scheme == L"https") return {};
  if (u->scheme == L"http" && IsLoopbackHost(NarrowUtf16(u->host))) return {};
  if (u->scheme == L"http")
    return Fail(Errorf("{} : http en clair accepté seulement pour un stockage sur cette machine (https requis)", Quote(url)));
  return Fail(Errorf("{} : protocole non pris en charge", Quote(url)));
}

}  // namespace et
