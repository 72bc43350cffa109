// Whole documents: key forms, table forms and the rules on defining tables.
#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace burrowkit::toml {
namespace {

using testing::parse_and_dump;
using testing::span_of;

struct DocumentCase {
  const char* name;
  std::string_view doc;
  std::string_view expected;
};

TEST(DocumentTest, ReadsValidDocuments) {
  const DocumentCase cases[] = {
      {"empty", "", "{}"},
      {"byte-order mark alone", "\xEF\xBB\xBF", "{}"},
      {"byte-order mark before a table", "\xEF\xBB\xBF[t]\na = 1", "{t: {a: i:1}}"},
      {"byte-order mark in a string is kept", "\xEF\xBB\xBFs = \"\xEF\xBB\xBF\"",
       "{s: \"\xEF\xBB\xBF\"}"},
      {"blanks and comments", "# a\n\n  \t# b\r\n\n", "{}"},
      {"key forms, sorted by bytes",
       "bare_key-1 = 1\n\"quoted key\" = 2\n'lit' = 3\n\"\" = 4\n1234 = 5\n",
       "{: i:4, 1234: i:5, bare_key-1: i:1, lit: i:3, quoted key: i:2}"},
      {"byte order: upper case first, UTF-8 last", "b=1\nB=2\n\"\xC3\xA9\"=3\na=4",
       "{B: i:2, a: i:4, b: i:1, \xC3\xA9: i:3}"},
      {"escaped key equals bare key", "\"\\u0061b\" = 1", "{ab: i:1}"},
      {"keys that look like other values", "true = 1\n3.14 = 2\n", "{3: {14: i:2}, true: i:1}"},
      {"dotted keys with blanks", "a . b\t. \"c\" = 1", "{a: {b: {c: i:1}}}"},
      {"dotted keys extend their own table", "a.b = 1\na.c = 2", "{a: {b: i:1, c: i:2}}"},
      {"no blank before comment", "a=1#c\nb=\"#\"#", "{a: i:1, b: \"#\"}"},
      {"CRLF line ends", "a = 1\r\n[t]\r\nb = [\r\n 2,\r\n]\r\n", "{a: i:1, t: {b: [i:2]}}"},
      {"header sub-table of a dotted table",
       "[fruit]\napple.color = \"red\"\n[fruit.apple.texture]\nsmooth = true",
       "{fruit: {apple: {color: \"red\", texture: {smooth: true}}}}"},
      {"super-table defined after its child", "[x.y.z]\nw = 1\n[x]\nv = 2",
       "{x: {v: i:2, y: {z: {w: i:1}}}}"},
      {"implicit table defined by a dotted key", "[a.b.c]\n[a]\nb.d = 1",
       "{a: {b: {c: {}, d: i:1}}}"},
      {"arrays of tables with sub-tables",
       "[[fruit]]\nname = \"apple\"\n[fruit.physical]\ncolor = \"red\"\n[[fruit.variety]]\n"
       "name = \"red\"\n[[fruit.variety]]\nname = \"green\"\n[[fruit]]\nname = \"banana\"\n",
       "{fruit: [{name: \"apple\", physical: {color: \"red\"}, variety: [{name: \"red\"}, "
       "{name: \"green\"}]}, {name: \"banana\"}]}"},
      {"header through an array of tables", "[[a]]\n[a.b]\nc = 1\n[[a]]\n[a.b]\nc = 2",
       "{a: [{b: {c: i:1}}, {b: {c: i:2}}]}"},
      // Consecutive headers sharing a prefix: each must land where a fresh walk from the
      // root would, also when the shared prefix runs through an array of tables.
      {"sibling headers after a deep one", "[p.q.r]\n[p.q.s]\n[p.t]\n[p]\nv = 1",
       "{p: {q: {r: {}, s: {}}, t: {}, v: i:1}}"},
      {"shared prefix spelled differently", "[a.b]\n[\"a\".'b'.c]\nx = 1",
       "{a: {b: {c: {x: i:1}}}}"},
      {"shared prefix through a nested array of tables",
       "[[a.b]]\n[a.b.c]\nx = 1\n[[a.b]]\n[a.b.c]\nx = 2\n[a.d]",
       "{a: {b: [{c: {x: i:1}}, {c: {x: i:2}}], d: {}}}"},
      {"inline tables over several lines",
       "t = {\n  a = 1, # one\n  b.c = 2,\n\n  d = { e = [ ] },\n}\n",
       "{t: {a: i:1, b: {c: i:2}, d: {e: []}}}"},
      {"empty containers", "a = []\nb = {}\nc = [ # x\n]", "{a: [], b: {}, c: []}"},
      {"nested and mixed arrays", "a = [[1, 2], [\"x\", {y = true}], 1.5,]",
       "{a: [[i:1, i:2], [\"x\", {y: true}], f:1.5]}"},
      {"array of inline tables", "a = [ {b = 1},\n  {b = 2} ]", "{a: [{b: i:1}, {b: i:2}]}"},
      {"values of every kind",
       "s = \"x\"\ni = 1\nf = 1.0\nb = false\nd = 1979-05-27\na = [ ]\nt = { }",
       "{a: [], b: false, d: ld:1979-05-27, f: f:1, i: i:1, s: \"x\", t: {}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_and_dump(c.doc), c.expected) << c.name;
  }
}

struct ErrorCase {
  std::string_view doc;
  std::string_view message;
  std::string_view at;  // the snippet the span covers: its last occurrence in the document
};

// The classic traps of defining tables twice, in several ways.
TEST(DocumentTest, RefusesRedefinitions) {
  const ErrorCase cases[] = {
      {"a = 1\na = 2", "duplicate key", "a"},
      {"a = 1\n\"a\" = 2", "duplicate key", "\"a\""},
      {"a = 1\n'a' = 2", "duplicate key", "'a'"},
      {"a.b = 1\na.b = 2", "duplicate key", "b"},
      {"a = 1\na.b = 2", "duplicate key", "a"},
      {"t = {a = 1, a = 2}", "duplicate key", "a"},
      {"t = {b.c = 1, b = 2}", "duplicate key", "b"},
      {"[a]\nb = 1\n[a]", "duplicate table", "[a]"},
      {"[a]\n[a]", "duplicate table", "[a]"},
      {"[a.b]\n[a]\n[a]", "duplicate table", "[a]"},
      {"[a]\nb = 1\n[a.b]", "duplicate key", "b"},
      {"a = 1\n[a.b]", "duplicate key", "a"},
      // A table defined by dotted keys cannot be opened by a header...
      {"[fruit]\napple.color = \"red\"\n[fruit.apple]", "duplicate table", "[fruit.apple]"},
      {"[fruit]\napple.taste.sweet = true\n[fruit.apple.taste]", "duplicate table",
       "[fruit.apple.taste]"},
      {"a.b = 1\n[a]", "duplicate table", "[a]"},
      {"[a.b.c]\n[a]\nb.d = 1\n[a.b]", "duplicate table", "[a.b]"},
      // ...nor can dotted keys enter a table defined by a header.
      {"[a.b.c]\nz = 9\n[a]\nb.c.t = 1", "duplicate key", "c"},
      {"[a.b]\n[a]\nb = 1", "duplicate key", "b"},
      // Inline tables are closed once written.
      {"a = {b = 1}\na.c = 2", "cannot extend an inline table", "a"},
      {"a = {b = 1}\n[a]", "duplicate table", "[a]"},
      {"a = {b = {}}\n[a.b]", "cannot extend an inline table", "a"},
      {"a = {b = {}}\n[a.b.c]", "cannot extend an inline table", "a"},
      {"t = {b = {c = 1}, b.d = 2}", "cannot extend an inline table", "b"},
      {"a = [{b = 1}]\n[[a]]", "cannot extend a static array", "a"},
      {"a = []\n[[a]]", "cannot extend a static array", "a"},
      {"a = [{}]\n[a.b]", "cannot extend a static array", "a"},
      // Arrays of tables and tables do not mix.
      {"[[a]]\n[a]", "duplicate table", "[a]"},
      {"[a]\n[[a]]", "duplicate table", "[[a]]"},
      {"[[a.b]]\n[a]\nb.y = 2", "cannot extend an array of tables with a dotted key", "b"},
      {"a = 1\n[[a]]", "duplicate key", "a"},
      // The same traps right after a header that shares the prefix.
      {"[a.b]\n[a.b.c]\n[a.b]", "duplicate table", "[a.b]"},
      {"[a.b]\nc = 1\n[a.b.c.d]", "duplicate key", "c"},
      {"[a]\nb = {}\n[a.x]\n[a.b.c]", "cannot extend an inline table", "b"},
      {"[[a]]\n[a.b]\n[[a]]\n[a.b]\n[a.b]", "duplicate table", "[a.b]"},
      // Growing an array of tables moves its elements and frees their old places; a
      // table allocated there afterwards must not take over an earlier element's state.
      {"[[a]]\n[[a]]\n[[a]]\nk = {}\n[a.k.x]", "cannot extend an inline table", "k"},
      {"[[a]]\n[[a]]\n[[a]]\nk = {}\nk.x = 1", "cannot extend an inline table", "k"},
      {"[[a]]\n[[a]]\n[[a]]\n[[a]]\n[[a]]\nk = {}\nl = {}\n[a.l.x]",
       "cannot extend an inline table", "l"},
      {"[[a]]\n[[a]]\n[[a]]\nk = [{}, {}]\nm = {}\nm.x = 1", "cannot extend an inline table", "m"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.doc);
    ASSERT_FALSE(parsed) << c.doc;
    EXPECT_EQ(parsed.error().message(), c.message) << c.doc;
    EXPECT_EQ(parsed.error().span(), span_of(c.doc, c.at)) << c.doc;
  }
}

TEST(DocumentTest, ReportsOnlyTheFirstError) {
  auto parsed = parse("a = 1\na = 2\nb = \"\\q\"\n[");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), ParseError::Kind::DuplicateKey);
  EXPECT_EQ(parsed.error().span(), (Span{6, 7}));
}

TEST(DocumentTest, ErrorsAreBaseErrors) {
  auto parsed = parse("a =");
  ASSERT_FALSE(parsed);
  const base::Error& error = parsed.error();
  EXPECT_EQ(error.message(), "expected a value");
  EXPECT_EQ(error.source(), nullptr);
}

struct SpanCase {
  std::string_view doc;
  std::string_view path;
  std::string_view key;  // snippet of the key span, "" for an array element
  int key_nth;
  std::string_view value;  // snippet of the value span
  int value_nth;
};

TEST(DocumentTest, LocatesKeysAndValues) {
  const SpanCase cases[] = {
      {"a = 1", "a", "a", 0, "1", 0},
      {"\"q k\" = 'x'", "q k", "\"q k\"", 0, "'x'", 0},
      {"s = \"\"\"\nline\"\"\"\n", "s", "s", 0, "\"\"\"\nline\"\"\"", 0},
      {"n = -1_000 # c", "n", "n", 0, "-1_000", 0},
      {"d = 1979-05-27 07:32:00Z", "d", "d", 0, "1979-05-27 07:32:00Z", 0},
      // Each segment of a dotted key locates its own entry; an implicit table is located
      // at the segment that created it.
      {"a . b = true", "a", "a", 0, "a", 0},
      {"a . b = true", "a/b", "b", 0, "true", 0},
      {"[t]\nx = 1", "t", "t", 0, "[t]", 0},
      {"[t]\nx = 1", "t/x", "x", 0, "1", 0},
      // A table first seen as a header prefix is located at its own header once defined.
      {"[x.y.z]\n[x]", "x", "x", 1, "[x]", 0},
      {"[x.y.z]\n[x]", "x/y", "y", 0, "y", 0},
      {"[[f]]\n[[f]]", "f", "f", 0, "[[f]]", 0},
      {"[[f]]\n[[f]]", "f/1", "", 0, "[[f]]", 1},
      {"a = [1, [2]]", "a/1/0", "", 0, "2", 0},
      {"a = [1, [2]]", "a/1", "", 0, "[2]", 0},
      {"t = {\n b = 1,\n}", "t", "t", 0, "{\n b = 1,\n}", 0},
      {"t = {c.d = 1}", "t/c", "c", 0, "c", 0},
      // Spans count the bytes of a byte-order mark, so they still index the text.
      {"\xEF\xBB\xBF"
       "a = 1",
       "a", "a", 0, "1", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.doc);
    ASSERT_TRUE(parsed) << c.doc << ": " << parsed.error().message();
    const Entry* entry = nullptr;
    const Value* value = testing::lookup(*parsed, c.path, &entry);
    ASSERT_NE(value, nullptr) << c.doc << " / " << c.path;
    EXPECT_EQ(value->span(), span_of(c.doc, c.value, c.value_nth)) << c.doc << " / " << c.path;
    if (!c.key.empty()) {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->key_span, span_of(c.doc, c.key, c.key_nth)) << c.doc << " / " << c.path;
    }
  }
}

TEST(DocumentTest, RootSpansTheWholeText) {
  const std::string_view doc = "a = 1\n# end\n";
  auto parsed = parse(doc);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is_table());
  EXPECT_EQ(parsed->span(), (Span{0, doc.size()}));
}

// The entries of a parsed document's tables share memory that lasts as long as any of
// its tables; tables taken out, copied or changed after parsing stay sound on their own.
// Dotted keys make several entries per byte of text, so the memory grows more than once.
TEST(DocumentTest, TablesOutliveTheirDocumentAndStayChangeable) {
  std::string doc;
  for (int i = 0; i < 200; ++i) {
    doc += "t.k" + std::to_string(i) + ".a.b.c.d = " + std::to_string(i) + "\n";
  }
  doc += "[u]\nx = \"text long enough to live on the heap\"\n";
  const std::string expected_t = testing::dump(*testing::lookup(*parse(doc), "t"));

  Table taken;
  Table copied;
  {
    auto parsed = parse(doc);
    ASSERT_TRUE(parsed) << parsed.error().message();
    Table& root = *parsed->as_table();
    taken = std::move(*root.at("t").value.as_table());
    copied = *root.at("u").value.as_table();
    // Changing a parsed table after the parse, then dropping the document.
    root.erase("u");
    root.emplace("v", Entry{Span{}, Value::of_table(Table{}, Span{})});
  }
  EXPECT_EQ(testing::dump(Value::of_table(taken, Span{})), expected_t);
  EXPECT_EQ(*copied.at("x").value.as_string(), "text long enough to live on the heap");

  taken.erase("k0");
  taken.emplace("new", Entry{Span{}, Value::of_string("value", Span{})});
  Table swapped;
  swapped.swap(taken);
  EXPECT_EQ(swapped.size(), 200u);
  EXPECT_TRUE(swapped.contains("new"));
  EXPECT_FALSE(swapped.contains("k0"));
  EXPECT_TRUE(taken.empty());
}

}  // namespace
}  // namespace burrowkit::toml
