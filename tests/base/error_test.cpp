/*
 * Checks the Error value type, its wrap chain and the Quote helper. Wrapf and Error::Wrap put a
 * new message around a cause, and Is, code, HasKind and status then search that chain from the
 * outside in. Identity decides whether two errors match, and the message text plays no part. A
 * default Error stands for success and tests as false.
 */
#include "base/core/error.h"

#include <gtest/gtest.h>

namespace et {
namespace {

TEST(Error, IsFindsSentinelsThroughTheWrapChain) {
  const Error sentinel = Error::New("sentinel");
  const Error lookalike = Error::New("sentinel");
  // The message is passed in as a format argument: Wrapf links the cause but the text comes from
  // the format alone.
  Error once = Wrapf(sentinel, "étape : {}", sentinel.message());
  Error twice = Wrapf(once, "canal illisible : {}", once.message());

  EXPECT_EQ(twice.message(), "canal illisible : étape : sentinel");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(once, sentinel));
  EXPECT_TRUE(Is(sentinel, sentinel));
  EXPECT_FALSE(Is(twice, lookalike)) << "identity, not text";
  EXPECT_FALSE(Is(sentinel, once)) << "a cause is not its wrapper";
  EXPECT_EQ(twice.cause(), once);
  EXPECT_EQ(twice.cause().cause(), sentinel);
  EXPECT_FALSE(sentinel.cause());

  // A copy is the same error.
  Error copy = sentinel;
  EXPECT_TRUE(Is(twice, copy));
}

TEST(Error, EmptyErrorMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  // An empty error matches another empty one, but is never found at the end of a real error's
  // chain.
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(Error::New("x"), Error()));
  EXPECT_FALSE(Is(none, Error::New("x")));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  EXPECT_EQ(fmt::format("[{}]", Errorf("code {}", 7)), "[code 7]");
}

TEST(Error, KindsAreFoundThroughTheChain) {
  Error net = Error::New("connexion refusée", ErrorKind::Network);
  Error wrapped = Wrapf(net, "GET x : {}", net.message());
  // Wrapf gives the wrapper no kind of its own, so the search goes on to the cause and finds
  // Network there.
  EXPECT_EQ(wrapped.code(), ErrorKind::Network);
  EXPECT_TRUE(wrapped.HasKind(ErrorKind::Network));
  EXPECT_FALSE(Error::New("x").HasKind(ErrorKind::Network));
}

TEST(Error, CodeIsTheFirstKindFromTheOutsideAndTheStatusTravelsWithIt) {
  Error refused = Error::WithStatus("channels/live.json : HTTP 503", 503);
  Error wrapped = Wrapf(refused, "canal : {}", refused.message());
  EXPECT_EQ(wrapped.code(), ErrorKind::HttpStatus);
  EXPECT_EQ(wrapped.status(), 503);
  EXPECT_EQ(wrapped.message(), "canal : channels/live.json : HTTP 503");

  // A sentinel of its own kind wrapping a lower-level cause decides for the chain.
  Error busy = Error::New("lock: held", ErrorKind::InUse);
  Error sentinel = Error::New("signature invalide", ErrorKind::Corrupt);
  EXPECT_EQ(Error::Wrap("x", Error::Wrap("y", sentinel)).code(), ErrorKind::Corrupt);
  EXPECT_EQ(Error::Wrap("x", busy).code(), ErrorKind::InUse);

  EXPECT_EQ(Error::New("x").code(), ErrorKind::Plain);
  EXPECT_EQ(Error().code(), ErrorKind::Plain);
  // Zero means that no HTTP status was recorded, even for a network error.
  EXPECT_EQ(Error::New("x", ErrorKind::Network).status(), 0);
}

TEST(Error, QuoteEscapesLikeAnInspectableString) {
  struct Case {
    // A std::string with an explicit length can hold the zero byte in one of the rows, where a
    // plain C string would end.
    std::string In;
    std::string Out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a b/c", R"("a b/c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"données/é.pak", "\"données/é.pak\""},
      {"日本 😀 \xef\xbf\xbd", "\"日本 😀 \xef\xbf\xbd\""},
      {"a\xffz", R"("a\xffz")"},
      {"\xc3", R"("\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xe2\x80\xae", R"("\u202e")"},        // right-to-left override
      {"\xef\xbb\xbf", R"("\ufeff")"},        // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xee\x80\x80", R"("\ue000")"},        // private use
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.In), c.Out);
}

}  // namespace
}  // namespace et
