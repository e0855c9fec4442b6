/*
 * Feeds a table of addresses to RequireTlsUnlessLoopback and compares only whether each is
 * accepted, not the error given.
 */
#include "base/net/url_locality.h"

#include <gtest/gtest.h>

namespace et {
namespace {

// Plain http reaches only this machine; https reaches any host.
TEST(RequireTlsUnlessLoopback, PlainHttpOnlyForThisMachine) {
  const struct {
    const char* Url;
    bool Accepted;
  } cases[] = {
      {"https://cdn.example.org/patch", true},
      {"HTTPS://cdn.example.org/patch", true},
      {"https://10.0.0.1/patch", true},
      {"http://127.0.0.1:8080/patch", true},
      {"http://127.1.2.3/patch", true},
      {"http://localhost/patch", true},
      {"http://LocalHost:81/", true},
      {"http://[::1]:8080/patch", true},
      {"http://cdn.example.org/patch", false},
      {"http://10.0.0.1/patch", false},
      {"http://128.0.0.1/patch", false},
      {"http://0.0.0.0:8080/patch", false},
      {"http://localhost.example.org/patch", false},
      {"http://127.0.0.1.example.org/patch", false},
      {"http://[::2]/patch", false},
      {"http://[::1/patch", false},
      {"http://user@cdn.example.org/x", false},
      {"ftp://127.0.0.1/patch", false},
      {"file:///srv/store", false},
      {"127.0.0.1/patch", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(RequireTlsUnlessLoopback(c.Url)), c.Accepted) << c.Url;
}

}  // namespace
}  // namespace et
