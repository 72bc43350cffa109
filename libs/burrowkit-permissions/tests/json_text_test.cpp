#include "burrowkit/permissions/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "burrowkit/base/sha256.hpp"

namespace burrowkit::permissions {
namespace {

using namespace std::string_literals;

TEST(JsonText, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain/slash", R"("plain/slash")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f\x0b"s, R"("\u0001\u001f\u000b")"},
      {"nul\0end"s, R"("nul\u0000end")"},
      // DEL and non-ASCII text stay as their UTF-8 bytes.
      // U+2028 and U+2029 too: escaping them would change every digest over such a text.
      {"\x7f\xc3\xa9\xe3\x80\x80\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80",
       "\"\x7f\xc3\xa9\xe3\x80\x80\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\""},
      // Plain runs between escapes, at both ends and next to multi-byte characters.
      {"ab\"\xc3\xa9"
       "cd\t\\\x01xy\xf0\x9f\x98\x80\n"s,
       "\"ab\\\"\xc3\xa9"
       "cd\\t\\\\\\u0001xy\xf0\x9f\x98\x80\\n\""},
      {"\"\"", R"("\"\"")"},
  };
  for (const auto& c : cases) {
    // out starts non-empty to show the text is appended after existing content rather than
    // replacing it.
    std::string out = "prefix";
    ASSERT_TRUE(append_json_string(out, c.text)) << c.json;
    EXPECT_EQ(out, "prefix" + c.json);
  }
}

TEST(JsonText, InvalidUtf8IsRefusedAndNothingAppended) {
  // out must still be exactly "x" afterwards, so no partial output survives. The last case already
  // has a tab and a quote to escape before its stray 0x80 byte.
  for (std::string text :
       {"\xff"s, "ok\xc3"s, "\xed\xa0\x80"s /* surrogate */, "\xc0\xaf"s /* overlong */,
        "run\t\"then\xc3\xa9 bad \x80"s /* after escapes and a valid character */}) {
    std::string out = "x";
    EXPECT_FALSE(append_json_string(out, text));
    EXPECT_EQ(out, "x");
  }
}

// Commas go between array elements and between members only; a key is followed by a colon and no
// comma.
TEST(CompactJsonWriter, PlacesCommasAndWritesNoWhiteSpace) {
  StringSink sink;
  CompactJsonWriter w(sink);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.begin_array();
  w.unsigned_integer(0);
  // The largest 64-bit unsigned value is written in full decimal.
  w.unsigned_integer(18446744073709551615u);
  w.null();
  w.begin_object();
  w.end_object();
  w.string("s");
  w.end_array();
  w.key("c");
  w.begin_object();
  w.key("d");
  w.null();
  w.end_object();
  w.end_object();
  ASSERT_TRUE(w.result().has_value());
  EXPECT_EQ(sink.text, R"({"a":[],"b":[0,18446744073709551615,null,{},"s"],"c":{"d":null}})");
}

TEST(CompactJsonWriter, StopsAtTheFirstInvalidString) {
  StringSink sink;
  CompactJsonWriter w(sink);
  w.begin_array();
  w.string("ok");
  w.string("bad\xfe");
  // Once a string has been refused, the remaining calls write nothing, and result keeps reporting
  // the first error.
  w.string("later");
  w.end_array();
  ASSERT_FALSE(w.result().has_value());
  EXPECT_EQ(w.result().error().message(),
            R"(cannot write a JSON string that is not valid UTF-8: "bad\xFE")");
  // The separator before the refused string was already out.
  EXPECT_EQ(sink.text, R"(["ok",)");
}

struct Texts {
  std::vector<std::string> items;
};
// to_compact_json and canonical_digest reach the serialization of Texts through this overload.
void write_json(CompactJsonWriter& w, const Texts& value) {
  w.begin_array();
  for (const auto& item : value.items) w.string(item);
  w.end_array();
}

TEST(CanonicalDigest, HashesTheCompactText) {
  Texts value{{"a", "b\n"}};
  auto text = to_compact_json(value);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"(["a","b\n"])");
  EXPECT_EQ(canonical_digest(value), base::sha256(*text));
}

TEST(CanonicalDigest, FailureAppendsTheMarkerAfterTheBytesWritten) {
  Texts value{{"a", "\x80", "c"}};
  EXPECT_FALSE(to_compact_json(value).has_value());
  // The hashed bytes are the text written before the refused "\x80", here the array opener, "a"
  // and its comma, followed by a NUL byte and the marker text.
  EXPECT_EQ(canonical_digest(value), base::sha256("[\"a\","s + "\0burrowkit-serialization-error"s));
}

}  // namespace
}  // namespace burrowkit::permissions
