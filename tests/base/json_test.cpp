/*
 * Checks JSON reading and writing, and that two readers agree. Document::Parse builds a tree, from
 * which ObjectReader fills fields bound by name; Decode joins the two steps for most reading
 * tests. The writing tests compare exact output and then read some of it back. The stream tests
 * run the same texts through the tree and through CheckSyntax and StreamFields, and require the
 * same verdicts, values and error messages.
 */
#include "base/encoding/json.h"
#include "base/encoding/json_stream.h"

#include <gtest/gtest.h>

#include <limits>

namespace et::json {
namespace {

struct Blob {
  std::string Sha256;
  int64_t Size = 0;
};

// Holds one member for each type that ObjectReader is asked to decode here. The initial values
// matter, because a member that is absent or null leaves its field untouched.
struct Record {
  std::string Name;
  int64_t Size = 0;
  int Count = 0;
  bool On = false;
  std::vector<uint8_t> Bytes;
  Instant At;
  std::vector<std::string> Args;
  // The type is written in full because the member takes the same name, and a plain Blob would
  // change meaning inside the struct.
  et::json::Blob Blob;
};

// The readers hold pointers into *r, and the lambda refers to the local blob reader, so the whole
// read must finish before this function returns. On failure, fields read before the bad member may
// already have been changed.
Status ReadRecord(Element e, Record* r) {
  ObjectReader blob;
  blob.Bind("sha256", &r->Blob.Sha256).Bind("size", &r->Blob.Size);
  ObjectReader rd;
  rd.Bind("name", &r->Name)
      .Bind("size", &r->Size)
      .Bind("count", &r->Count)
      .Bind("on", &r->On)
      .Bind("bytes", &r->Bytes)
      .Bind("at", &r->At)
      .Bind("args", &r->Args)
      .Field("blob", [&](Element v) { return blob.Read(v); });
  return rd.Read(e);
}

// start is a copy, so a test can begin from a filled record and see what the document changes
// without altering its own. A syntax error is returned before any field is read.
Result<Record> Decode(std::string_view text, Record start = {}) {
  auto doc = Document::Parse(text);
  if (!doc) return Fail(doc.error());
  if (auto s = ReadRecord(doc->root(), &start); !s) return Fail(s.error());
  return start;
}

TEST(JsonRead, MatchesKeysExactlyThenIgnoringCase) {
  auto r = Decode(R"({"NAME": "a", "Size": 7, "bLoB": {"SHA256": "h"}, "ÀT": null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "a");
  EXPECT_EQ(r->Size, 7);
  EXPECT_EQ(r->Blob.Sha256, "h");
}

TEST(JsonRead, CaseInsensitiveMatchCoversNonAsciiLetters) {
  std::string got;
  ObjectReader rd;
  rd.Bind("été", &got);
  // The key is in UTF-8, where É and é differ in their bytes. Folding ASCII letters alone would
  // match only the T.
  auto doc = Document::Parse(R"({"ÉTÉ": "x"})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(rd.Read(doc->root()));
  EXPECT_EQ(got, "x");
}

TEST(JsonRead, ExactKeyWinsOverFoldedOne) {
  // Two fields differing only by case: each member goes to its exact field, whatever the order.
  std::string lower, upper;
  ObjectReader rd;
  rd.Bind("key", &lower).Bind("KEY", &upper);
  // Members are applied in document order: "KEY" sets upper to U, "key" sets lower to l, then
  // "Key" overwrites lower with folded.
  auto doc = Document::Parse(R"({"KEY": "U", "key": "l", "Key": "folded"})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(rd.Read(doc->root()));
  // "Key" matches no field exactly and folds to the first declared one.
  EXPECT_EQ(lower, "folded");
  EXPECT_EQ(upper, "U");
}

TEST(JsonRead, LastRepeatedKeyWinsAcrossLetterCase) {
  auto r = Decode(R"({"size": 1, "SIZE": 2, "name": "a", "name": "b", "Size": 3})");
  ASSERT_TRUE(r) << r.error().message();
  // All three spellings fold to the one size field, so the values 1, 2 and 3 are stored in turn
  // and the last stays.
  EXPECT_EQ(r->Size, 3);
  EXPECT_EQ(r->Name, "b");
}

TEST(JsonRead, RepeatedNestedObjectMergesIntoTheSameRecord) {
  auto r = Decode(R"({"blob": {"sha256": "h"}, "blob": {"size": 4}})");
  ASSERT_TRUE(r) << r.error().message();
  // The second "blob" holds only a size. The hash from the first one survives because a nested
  // read doesn't reset the record it fills.
  EXPECT_EQ(r->Blob.Sha256, "h");
  EXPECT_EQ(r->Blob.Size, 4);
}

TEST(JsonRead, NullLeavesFieldsAsTheyAre) {
  Record start;
  start.Name = "keep";
  start.Size = 9;
  start.On = true;
  start.Bytes = {1};
  start.Args = {"x"};
  start.Blob.Size = 5;
  auto r = Decode(R"({"name": null, "size": null, "on": null, "bytes": null, "at": null, "args": null, "blob": null})",
                  start);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "keep");
  EXPECT_EQ(r->Size, 9);
  EXPECT_TRUE(r->On);
  EXPECT_EQ(r->Bytes, std::vector<uint8_t>{1});
  EXPECT_EQ(r->Args, std::vector<std::string>{"x"});
  EXPECT_EQ(r->Blob.Size, 5);
  EXPECT_TRUE(r->At.IsZero());

  // A null root follows the same rule as a null member: the read succeeds and changes nothing.
  auto root_null = Decode("null", start);
  ASSERT_TRUE(root_null);
  EXPECT_EQ(root_null->Name, "keep");
}

TEST(JsonRead, DecodesEveryFieldType) {
  // The base64 text contains a carriage return and line feed, which are skipped: AAEC gives 0, 1,
  // 2 and /w== gives 255. A null inside args becomes an empty string, so the elements after it
  // keep their positions. The unknown member is passed over whatever it holds.
  auto r = Decode(R"({"name": "n\u00e9\n", "size": -9223372036854775808, "count": -2147483648, "on": true,
      "bytes": "AAEC\r\n/w==", "at": "2025-03-01T18:00:00.5+01:00", "args": ["a", null, "c"], "unknown": [{"x": 1e300}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "n\xc3\xa9\n");
  EXPECT_EQ(r->Size, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r->Count, std::numeric_limits<int>::min());
  EXPECT_TRUE(r->On);
  EXPECT_EQ(r->Bytes, (std::vector<uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(r->At.Format(), "2025-03-01T18:00:00.5+01:00");
  EXPECT_EQ(r->Args, (std::vector<std::string>{"a", "", "c"}));
}

TEST(JsonRead, RefusesBadValues) {
  struct Case {
    const char* Text;
    const char* WantInError;
  };
  // An integer written with a fraction or an exponent is refused even when its value is whole, as
  // with 1.0 and 1e3. The range depends on the bound type: 2147483648 would fit size, which has 64
  // bits, but not count. In nested objects the error names the outer field first, then the inner
  // one.
  const Case cases[] = {
      {R"({"size": 1.0})", "fraction"},
      {R"({"size": 1e3})", "fraction"},
      {R"({"size": -0.0})", "fraction"},
      {R"({"size": 9223372036854775808})", "bornes"},
      {R"({"size": 18446744073709551615})", "bornes"},
      {R"({"count": 2147483648})", "bornes"},
      {R"({"count": -2147483649})", "bornes"},
      {R"({"size": "3"})", "entier"},
      {R"({"size": true})", "entier"},
      {R"({"name": 3})", "chaîne"},
      {R"({"name": {}})", "chaîne"},
      {R"({"on": 1})", "booléen"},
      {R"({"args": "a"})", "tableau"},
      {R"({"args": [1]})", "chaîne"},
      {R"({"blob": []})", "objet"},
      {R"({"blob": {"size": "x"}})", "champ \"blob\" : champ \"size\""},
      {R"({"bytes": "AAE"})", "base64"},
      {R"({"bytes": "AA=E"})", "base64"},
      {R"({"bytes": 12})", "chaîne"},
      {R"({"at": "2025-03-01 18:00:00Z"})", "RFC 3339"},
      {R"([])", "objet"},
      {R"("x")", "objet"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.Text);
    ASSERT_FALSE(r) << c.Text;
    EXPECT_NE(r.error().message().find(c.WantInError), std::string::npos)
        << c.Text << " -> " << r.error().message();
  }
}

TEST(JsonRead, ErrorsNameTheMemberKey) {
  auto r = Decode(R"({"Size": "3"})");
  ASSERT_FALSE(r);
  // The message quotes the key as the document spells it, "Size", not the bound name "size".
  EXPECT_EQ(r.error().message(), "json : champ \"Size\" : valeur de type entier attendue, type chaîne reçu");
}

TEST(JsonRead, BadDocumentsAreRefused) {
  // These are std::string and not char pointers so that the case with an embedded zero byte keeps
  // its full length of three. That byte counts as content after the document and is refused, as
  // are a second value, a byte order mark and invalid UTF-8.
  const std::string cases[] = {
      "",
      "   ",
      "{} x",
      "{}{}",
      "{} {}",
      std::string("{}\0", 3),
      "\xEF\xBB\xBF{}",
      "{\"name\": \"\xff\"}",
      "{\"name\": \"a}",
      "{\"size\": 01}",
      "{\"size\": 1,}",
      "{'size': 1}",
      "[1, 2",
      "{\"size\": 123456789012345678901234567890}",
      "nul",
  };
  for (const auto& text : cases) {
    auto doc = Document::Parse(text);
    EXPECT_FALSE(doc) << Quote(text);
    if (!doc) {
      EXPECT_TRUE(doc.error().message().starts_with("json : ")) << doc.error().message();
    }
  }
  // White space around the single value is allowed, unlike the other trailing content above.
  EXPECT_TRUE(Document::Parse(" {}\r\n\t "));
}

TEST(JsonRead, DocumentOutlivesMoves) {
  auto parsed = Document::Parse(R"({"name": "moved"})");
  ASSERT_TRUE(parsed);
  Document doc = std::move(*parsed);
  // The root is asked for only after the move, from the new owner, and must still reach the parsed
  // text.
  Record r;
  ASSERT_TRUE(ReadRecord(doc.root(), &r));
  EXPECT_EQ(r.Name, "moved");
}

TEST(JsonRead, MapsKeepExactKeysAndLastRepeatedValue) {
  auto doc = Document::Parse(R"({"a/b": {"size": 1}, "A/b": {"size": 2}, "a/b": {"size": 3}, "n": null})");
  ASSERT_TRUE(doc);
  std::map<std::string, Blob> files;
  // The callback fills one map value at a time. Map keys are data, so "a/b" and "A/b" stay apart,
  // whereas field names would fold together.
  auto s = ReadMap(doc->root(), &files, [](Element e, Blob* b) {
    ObjectReader rd;
    rd.Bind("size", &b->Size);
    return rd.Read(e);
  });
  ASSERT_TRUE(s) << s.error().message();
  // The count must be checked before the lookups below, because operator[] would add a missing key
  // and hide its absence. It also shows that "n": null still makes an entry, with a default Blob.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["a/b"].Size, 3);
  EXPECT_EQ(files["A/b"].Size, 2);
  EXPECT_EQ(files["n"].Size, 0);
}

// ---- Writing ----

TEST(JsonWrite, IndentedGoldenOutput) {
  // Members are written in the order given here, not sorted: mtime comes before sha256 in the
  // output below.
  Value::Object file{{"size", int64_t{3}}, {"mtime", int64_t{5}}, {"sha256", "ab"}};
  Value state = Value::Object{
      {"version", "1"},
      {"published", "2025-03-01T18:00:00Z"},
      {"files", Value::Object{{"a/b", file}, {"empty", Value::Object{}}}},
      {"arguments", Value::Array{"-x", Value::Array{}, Value::Array{Value::Object{}}, nullptr, true, false,
                                 int64_t{-12}}},
      {"executable", ""},
  };
  // By default each level is indented by one space. Empty objects and arrays stay on one line at
  // any depth, and no line feed follows the last brace.
  EXPECT_EQ(Write(state),
            "{\n"
            " \"version\": \"1\",\n"
            " \"published\": \"2025-03-01T18:00:00Z\",\n"
            " \"files\": {\n"
            "  \"a/b\": {\n"
            "   \"size\": 3,\n"
            "   \"mtime\": 5,\n"
            "   \"sha256\": \"ab\"\n"
            "  },\n"
            "  \"empty\": {}\n"
            " },\n"
            " \"arguments\": [\n"
            "  \"-x\",\n"
            "  [],\n"
            "  [\n"
            "   {}\n"
            "  ],\n"
            "  null,\n"
            "  true,\n"
            "  false,\n"
            "  -12\n"
            " ],\n"
            " \"executable\": \"\"\n"
            "}");
}

TEST(JsonWrite, Scalars) {
  EXPECT_EQ(Write(Value{}), "null");
  EXPECT_EQ(Write(Value::Object{}), "{}");
  EXPECT_EQ(Write(Value::Array{}), "[]");
  EXPECT_EQ(Write(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  // The second argument is the text used for one level of indentation.
  EXPECT_EQ(Write(Value::Array{int64_t{1}}, "\t"), "[\n\t1\n]");
}

TEST(JsonWrite, CompactHasNoWhiteSpace) {
  Value v = Value::Object{{"a", Value::Array{int64_t{1}, "x y"}}, {"b", Value::Object{}}, {"c", nullptr}};
  EXPECT_EQ(WriteCompact(v), "{\"a\":[1,\"x y\"],\"b\":{},\"c\":null}");
  std::string out = "[";
  // AppendString adds the quoted and escaped text to what the string already holds, so the opening
  // bracket must remain.
  AppendString(out, "<\n>");
  EXPECT_EQ(out, "[\"\\u003c\\n\\u003e\"");
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string In;
    std::string Out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"été 日本 😀", "\"été 日本 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // a real U+FFFD stays as it is
      {"a\xffz", R"("a\ufffdz")"},                     // stray byte
      {"\xc3", R"("\ufffd")"},                          // truncated sequence
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},              // one replacement per bad byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.In), c.Out) << Quote(c.In);
  // Keys are escaped the same way.
  EXPECT_EQ(Write(Value::Object{{"<k>", "v"}}), "{\n \"\\u003ck\\u003e\": \"v\"\n}");
}

TEST(JsonWrite, OutputReadsBack) {
  std::string tricky = "x\"\\\n<&>\xe2\x80\xa8 é\x01";
  auto doc = Document::Parse(Write(Value::Object{{"name", tricky}, {"size", int64_t{42}}}));
  ASSERT_TRUE(doc);
  Record r;
  ASSERT_TRUE(ReadRecord(doc->root(), &r));
  EXPECT_EQ(r.Name, tricky);
  EXPECT_EQ(r.Size, 42);
}

// The streaming reader (json_stream.h) must accept, refuse and decode exactly as the tree reader
// does: the manifest and the state file moved from one to the other. It reads the field types
// those two use.
bool SameStreamFields(const Record& a, const Record& b) {
  // Count, On and Bytes are left out because neither ByTree nor ByStream binds them. At is
  // compared as text so that a different offset counts as a difference, even for the same point in
  // time.
  return a.Name == b.Name && a.Size == b.Size && a.At.Format() == b.At.Format() && a.Args == b.Args &&
         a.Blob.Sha256 == b.Blob.Sha256 && a.Blob.Size == b.Blob.Size;
}

// Must bind the same names to the same fields as ByStream, or the comparison would report
// differences that come from the helpers and not from the readers.
Result<Record> ByTree(std::string_view text) {
  auto doc = Document::Parse(text);
  if (!doc) return Fail(doc.error());
  Record r;
  ObjectReader blob;
  blob.Bind("sha256", &r.Blob.Sha256).Bind("size", &r.Blob.Size);
  ObjectReader rd;
  rd.Bind("name", &r.Name).Bind("size", &r.Size).Bind("at", &r.At).Bind("args", &r.Args).Field("blob", [&](Element v) {
    return blob.Read(v);
  });
  if (auto s = rd.Read(doc->root()); !s) return Fail(s.error());
  return r;
}

Result<Record> ByStream(std::string_view text) {
  // The syntax of the whole text is checked before any field is read. A syntax error late in the
  // document thus wins over an earlier bad value, as it does in ByTree, where Parse comes first.
  if (auto s = CheckSyntax(text); !s) return Fail(s.error());
  Stream in(text);
  Record r;
  StreamFields blob;
  blob.Bind("sha256", &r.Blob.Sha256).Bind("size", &r.Blob.Size);
  // Both field sets work on one Stream: when "blob" comes up, the lambda lets the inner set
  // consume that value, and the outer set then carries on after it.
  StreamFields rd;
  rd.Bind("name", &r.Name).Bind("size", &r.Size).Bind("at", &r.At).Bind("args", &r.Args).Field(
      "blob", [&](Stream& s) { return blob.Read(s); });
  if (auto s = rd.Read(in); !s) return Fail(s.error());
  return r;
}

TEST(JsonStream, AcceptsAndRefusesTheSameDocumentsAsTheTree) {
  // The table doesn't say which texts are valid; the loop only requires both readers to agree. It
  // includes values at each side of a limit, such as 1024 and 1025 nested arrays, or
  // 18446744073709551615 and the number after it.
  const std::string cases[] = {
      "", "   ", "{}", " {}\r\n\t ", "[]", "\"x\"", "0", "-0", "null", "true", "false", "nul", "tru",
      "{} x", "{}{}", std::string("{}\0", 3), "\xEF\xBB\xBF{}", "{\"a\": \"\xff\"}", "{\"a\": \"\xC0\x80\"}",
      "{\"a\": \"\xED\xA0\x80\"}", "{\"a\": \"é€😀\"}", "{\"a\": \"a}", "{\"a\": 01}", "{\"a\": 1,}", "{'a': 1}",
      "[1, 2", "[1 2]", "{\"a\" 1}", "{\"a\": }", "{,}", "[,1]", "{\"a\":1}}", "[1]]",
      "[18446744073709551615]", "[18446744073709551616]", "[-9223372036854775808]", "[-9223372036854775809]",
      "[1.5, -2e10, 1E+2, 0.0e-0]", "[1e400]", "[1e-400]", "[1.]", "[.5]", "[-]", "[1e]", "[+1]", "[0x10]",
      R"(["\u0041\n\t\"\\\/\b\f\r"])", R"(["\ud83d\ude00"])", R"(["\ud800"])", R"(["\udc00"])",
      R"(["\ud800\u0041"])", R"(["\u12"])", R"(["\x"])", "[\"a\tb\"]", "[\"\x01\"]",
      std::string(1024, '[') + std::string(1024, ']'), std::string(1025, '[') + std::string(1025, ']'),
  };
  for (const std::string& text : cases) {
    auto tree = Document::Parse(text);
    auto stream = CheckSyntax(text);
    EXPECT_EQ(stream.has_value(), tree.has_value()) << Quote(text);
    if (!stream) {
      EXPECT_TRUE(stream.error().message().starts_with("json : ")) << stream.error().message();
    }
  }
}

TEST(JsonStream, DecodesWithTheCommonRulesAsTheTreeDoes) {
  // Some cases depend on order. Three spellings of "name" must leave the last value, a null after
  // "SIZE": 2 must keep the 2, and a document with two bad members must report the same one from
  // both readers.
  const char* cases[] = {
      R"({"name": "a", "size": 7, "at": "2025-03-01T18:00:00.25+02:00", "args": ["x", "y"], "blob": {"sha256": "h"}})",
      R"({"NAME": "a", "Size": 7, "bLoB": {"SHA256": "h"}, "ÀT": null, "extra": [1, {"x": [null]}]})",
      R"({"Name": "folded", "name": "exact", "NAME": "folded again"})",
      R"({"size": 1, "SIZE": 2, "size": null})",
      R"({"blob": {"sha256": "a"}, "blob": {"size": 3}})",
      R"({"name": "\u00e9\ud83d\ude00\n", "args": null, "blob": null})",
      R"({"args": [], "name": ""})",
      R"(null)",
      R"({"size": 1.0})",
      R"({"size": -0.0})",
      R"({"size": 9223372036854775808})",
      R"({"size": -9223372036854775808})",
      R"({"size": "3"})",
      R"({"size": true})",
      R"({"name": 3})",
      R"({"name": {}})",
      R"({"args": "a"})",
      R"({"args": [1]})",
      R"({"args": ["a", null]})",
      R"({"blob": []})",
      R"({"blob": {"size": "x"}})",
      R"({"at": "2025-03-01 18:00:00Z"})",
      R"({"size": "x", "name": 1})",
      R"([])",
      R"("x")",
  };
  for (const char* text : cases) {
    auto tree = ByTree(text);
    auto stream = ByStream(text);
    // Stops here on a mismatch, because the lines below read a value or an error from both
    // results.
    ASSERT_EQ(stream.has_value(), tree.has_value()) << text;
    if (tree) {
      EXPECT_TRUE(SameStreamFields(*stream, *tree)) << text;
    } else {
      // The messages must be identical, including the path of field names, not merely both be
      // failures.
      EXPECT_EQ(stream.error().message(), tree.error().message()) << text;
    }
  }
}

}  // namespace
}  // namespace et::json
