/*
 * Tests the record-based JSON layer. A type opts in through a json_record overload on Tag<T>,
 * which lists its fields in order with record and field, or, for a std::variant, through
 * json_tagged_union with a tag key. from_json and to_json then read and write that type. Reading
 * accepts an object or an array in field order, skips unknown keys, fills optional and kDefault
 * fields, and reports each fault as a reason with a line and column. parse_document and
 * dump_sorted cover the document side. The cases pin exact phrases and positions, the 127-level
 * nesting bound, integer ranges, escapes and UTF-8 checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "endpoint/json/dom.h"
#include "endpoint/json/record.h"

namespace vellmark::endpoint::json {
namespace {

struct Item {
  std::uint32_t count = 0;
  std::string label;
  friend bool operator==(const Item&, const Item&) = default;
};
constexpr auto json_record(Tag<Item>) {
  // The order listed here is both the order fields are written in and the order of the array form.
  return record("Item", field("count", &Item::count), field("label", &Item::label));
}

struct Basket {
  std::string owner;
  std::vector<Item> items;
  std::optional<std::string> note;
  bool open = true;
  std::pair<std::string, std::string> hours;
  friend bool operator==(const Basket&, const Basket&) = default;
};
constexpr auto json_record(Tag<Basket>) {
  // note is optional, so a missing key or null gives nullopt. open is kDefault, so a missing key
  // keeps its initializer true. hours is a pair, read as a two-element array. owner, items and
  // hours are required.
  return record("Basket", field("owner", &Basket::owner), field("items", &Basket::items),
                field("note", &Basket::note), field("open", &Basket::open, kDefault),
                field("hours", &Basket::hours));
}

std::string read_error(std::string_view text) {
  const auto result = from_json<Basket>(text);
  // message() adds the position to the reason; "ok" stands for success.
  return result ? "ok" : result.error().message();
}

TEST(JsonRecord, ReadsObjectsWithDefaultsAndSkipsUnknownKeys) {
  // The unknown keys "extra", with nested content, and "color" are skipped; inside items, label
  // may come before count.
  const auto b = from_json<Basket>(
      R"({"extra":{"deep":[1,{"x":null}]},"owner":"ann","items":[{"label":"a","count":2,"color":"red"}],)"
      R"("hours":["08:00","17:00"]})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->owner, "ann");
  EXPECT_EQ(b->items, (std::vector<Item>{{2, "a"}}));
  EXPECT_EQ(b->note, std::nullopt);
  EXPECT_TRUE(b->open);
  EXPECT_EQ(b->hours, (std::pair<std::string, std::string>{"08:00", "17:00"}));

  const auto with_null = from_json<Basket>(R"({"owner":"","items":[],"note":null,"open":false,"hours":["",""]})");
  ASSERT_TRUE(with_null);
  EXPECT_EQ(with_null->note, std::nullopt);
  EXPECT_FALSE(with_null->open);
}

TEST(JsonRecord, ReadsTheArrayFormInDeclarationOrder) {
  // The nested Item uses the array form too: [3,"c"] fills count, then label.
  const auto full = from_json<Basket>(R"(["ann",[[3,"c"]],"n",false,["a","b"]])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(*full, (Basket{"ann", {{3, "c"}}, "n", false, {"a", "b"}}));

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A length fault points at the closing bracket: in ["ann",[]] the last ] is column 10. Trailing
  // elements point at the extra one: the 1 stands at column 31.
  const Case cases[] = {
      {R"([])", "invalid length 0, expected struct Basket with 5 elements at line 1 column 2"},
      {R"(["ann",[]])", "invalid length 2, expected struct Basket with 5 elements at line 1 column 10"},
      // The optional and the defaulted field take their defaults when the
      // array stops before them, but `hours` is required.
      {R"(["ann",[],null])", "invalid length 3, expected struct Basket with 5 elements at line 1 column 15"},
      {R"(["ann",[],null,true,["a","b"],1])", "trailing characters at line 1 column 31"},
      {R"({"owner":"a","items":[[1]],"hours":["",""]})",
       "invalid length 1, expected struct Item with 2 elements at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonRecord, ReportsEachPhraseWithItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Positions are 1-based. Missing fields point at the closing brace, and duplicates at the colon
  // after the repeated key: "owner" ends at column 20 and its colon is at 21. A mistyped scalar
  // points at its last character, while a mistyped container points at its opening bracket:
  // "note":[] gives 32. Escapes count as two source characters: a\"b\n spans columns 11 to 16.
  // Empty input reports column 0.
  const Case cases[] = {
      // record shape
      {R"({})", "missing field `owner` at line 1 column 2"},
      {R"({"owner":"a"})", "missing field `items` at line 1 column 13"},
      {R"({"owner":"a","owner":"a"})", "duplicate field `owner` at line 1 column 21"},
      {"{\n  \"owner\": \"a\",\n  \"items\": [],\n  \"items\": []\n}", "duplicate field `items` at line 4 column 10"},
      {R"("ann")", "invalid type: string \"ann\", expected struct Basket at line 1 column 5"},
      {R"(null)", "invalid type: null, expected struct Basket at line 1 column 4"},
      {R"({"owner":"a","items":[7]})", "invalid type: integer `7`, expected struct Item at line 1 column 23"},
      // value types
      {R"({"owner":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"owner":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"owner":"a","items":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"owner":"a","items":[],"open":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 36"},
      {R"({"owner":"a","items":[],"note":[]})", "invalid type: sequence, expected a string at line 1 column 32"},
      {R"({"owner":"a","items":[],"hours":"x"})",
       "invalid type: string \"x\", expected a tuple of size 2 at line 1 column 35"},
      {R"({"owner":"a","items":[],"hours":["x"]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 37"},
      {R"({"owner":"a","items":[],"hours":[]})", "invalid length 0, expected a tuple of size 2 at line 1 column 34"},
      {R"({"owner":"a","items":[],"hours":["x","y","z"]})", "trailing characters at line 1 column 42"},
      {R"({"owner":"a","items":[{"count":-1,"label":""}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {R"({"owner":"a","items":[{"count":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"owner":"a","items":[{"count":1920.0}]})",
       "invalid type: floating point `1920.0`, expected u32 at line 1 column 37"},
      {R"({"owner":"a","items":[{"count":1e3}]})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 34"},
      {R"({"owner":"a","items":[{"count":"5"}]})", "invalid type: string \"5\", expected u32 at line 1 column 34"},
      {R"({"owner":"a\"b\n"})", "missing field `items` at line 1 column 18"},
      {R"({"owner":true})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {R"({"owner":"tab\there"})", "missing field `items` at line 1 column 21"},
      // the whole text
      {R"({"owner":"a","items":[],"hours":["",""]} x)", "trailing characters at line 1 column 42"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonRecord, ReportsSyntaxFaults) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // These run on parse_document alone, so they are faults of the text itself, apart from any
  // record type. A leading surrogate followed by a non-surrogate escape, or a trailing surrogate
  // on its own, is refused.
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"@", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n\xC3\xA9x]", "expected value at line 3 column 1"},
  };
  for (const auto& c : cases) {
    const auto doc = parse_document(c.text);
    EXPECT_EQ(doc ? "ok" : doc.error().message(), c.message) << c.text;
  }
}

TEST(JsonRecord, DecodesStringEscapes) {
  const auto doc = parse_document(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*doc)[1], "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ((*doc)[2], std::string(1, '\0'));
}

std::string nested(int levels, std::string_view inner = "") {
  // Gives levels nested arrays around inner, so the innermost array sits at depth levels.
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonRecord, BoundsNestingAt127Levels) {
  EXPECT_TRUE(parse_document(nested(127)));
  const auto deep = parse_document(nested(128));
  ASSERT_FALSE(deep);
  // The 128th '[' is the level past the bound, at column 128.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");

  // Skipped values count too: an unknown key of a record sits one level down.
  const std::string ok = R"({"x":)" + nested(126) + R"(,"owner":"a","items":[],"hours":["",""]})";
  EXPECT_TRUE(from_json<Basket>(ok));
  const std::string too_deep = R"({"x":)" + nested(127) + "}";
  // The 127th '[' comes after the five characters of {"x":, so it stands at column 5 + 127 = 132,
  // which is level 128.
  EXPECT_EQ(read_error(too_deep), "recursion limit exceeded at line 1 column 132");

  // A reply of megabytes of '[' fails fast instead of exhausting the stack.
  EXPECT_FALSE(parse_document(std::string(8 << 20, '[')));
}

TEST(JsonRecord, ChecksIntegerRanges) {
  struct Case {
    std::string_view value;
    std::string_view u8, u64, i64;  // "ok" or the reason
  };
  // -0 passes even for unsigned types. 1e20 is a floating point even though its value is whole.
  // Numbers too large for any type are quoted in full, and the i64 bounds are checked on both
  // sides.
  const Case cases[] = {
      {"0", "ok", "ok", "ok"},
      {"-0", "ok", "ok", "ok"},
      {"255", "ok", "ok", "ok"},
      {"256", "invalid value: integer `256`, expected u8", "ok", "ok"},
      {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u64", "ok"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8", "ok",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u8",
       "invalid value: integer `18446744073709551616`, expected u64",
       "invalid value: integer `18446744073709551616`, expected i64"},
      {"1000000000000000000000000000000", "invalid value: integer `1000000000000000000000000000000`, expected u8",
       "invalid value: integer `1000000000000000000000000000000`, expected u64",
       "invalid value: integer `1000000000000000000000000000000`, expected i64"},
      {"1e20", "invalid type: floating point `1e20`, expected u8", "invalid type: floating point `1e20`, expected u64",
       "invalid type: floating point `1e20`, expected i64"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u8",
       "invalid value: integer `-9223372036854775808`, expected u64", "ok"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u8",
       "invalid value: integer `-9223372036854775809`, expected u64",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {"0.5", "invalid type: floating point `0.5`, expected u8", "invalid type: floating point `0.5`, expected u64",
       "invalid type: floating point `0.5`, expected i64"},
  };
  // reason is the message without its position.
  const auto reason = [](const auto& result) { return result ? std::string("ok") : result.error().reason; };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(from_json<std::uint8_t>(c.value)), c.u8) << c.value;
    EXPECT_EQ(reason(from_json<std::uint64_t>(c.value)), c.u64) << c.value;
    EXPECT_EQ(reason(from_json<std::int64_t>(c.value)), c.i64) << c.value;
  }
  // Both extremes are read exactly, not through a floating-point path.
  EXPECT_EQ(from_json<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(from_json<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  // A byte vector is read from an array of numbers, each checked against the u8 range.
  EXPECT_EQ(from_json<std::vector<std::uint8_t>>("[0,17,255]").value(), (std::vector<std::uint8_t>{0, 17, 255}));
}

TEST(JsonRecord, ChecksUtf8OfKeptStringsOnly) {
  // Bad bytes inside a skipped value are not looked at; in a kept string or
  // in any key they are.
  EXPECT_TRUE(from_json<Basket>("{\"x\":\"\xFF\",\"owner\":\"a\",\"items\":[],\"hours\":[\"\",\"\"]}"));
  // The fault points at the bad byte itself: \xFF is the 13th byte.
  EXPECT_EQ(read_error("{\"owner\":\"ab\xFF\"}"), "invalid unicode code point at line 1 column 13");
  // In a key, the lead byte \xC3 at column 3 is followed by '(', which is not a continuation byte,
  // so the fault points at the lead byte.
  EXPECT_EQ(read_error("{\"\xC3(\":1}"), "invalid unicode code point at line 1 column 3");
  EXPECT_TRUE(from_json<std::string>("\"\xE2\x82\xAC\""));
}

TEST(JsonRecord, ReadsMapsWithTheLaterDuplicateWinning) {
  using Map = std::map<std::string, std::uint32_t>;
  // Unlike record fields, a repeated map key is not a fault; the later value, 3, replaces the
  // earlier one.
  const auto m = from_json<Map>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Map{{"a", 2}, {"b", 3}}));
  // Written in std::map order, so the keys come out sorted.
  EXPECT_EQ(to_json(*m), R"({"a":2,"b":3})");
  EXPECT_EQ(from_json<Map>("[]").error().reason,
            "invalid type: sequence, expected a map");
}

// --- tagged unions --------------------------------------------------------

struct Text {
  std::string value;
  friend bool operator==(const Text&, const Text&) = default;
};
constexpr auto json_record(Tag<Text>) { return record("Text", field("value", &Text::value)); }

struct Count {
  std::uint32_t value = 0;
  std::optional<std::string> error;
  friend bool operator==(const Count&, const Count&) = default;
};
constexpr auto json_record(Tag<Count>) {
  return record("Count", field("value", &Count::value), field("error", &Count::error));
}

using Shape = std::variant<Text, Count>;
// Tag names follow the variant's alternative order: "text" reads Text and "count" reads Count. The
// tag key sits in the same object as the alternative's fields.
constexpr auto json_tagged_union(Tag<Shape>) { return tagged_union<Text, Count>("kind", "Shape", {"text", "count"}); }

TEST(JsonRecord, ReadsTaggedUnionsWithTheTagAnywhere) {
  EXPECT_EQ(from_json<Shape>(R"({"kind":"text","value":"v"})").value(), Shape(Text{"v"}));
  // The tag may follow the fields, and unknown keys such as debug are skipped.
  EXPECT_EQ(from_json<Shape>(R"({"value":7,"debug":1,"kind":"count"})").value(), Shape(Count{7, {}}));
  EXPECT_EQ(from_json<Shape>(R"({"error":"e","value":7,"kind":"count"})").value(), Shape(Count{7, "e"}));

  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  const Case cases[] = {
      {R"([])", "invalid type: sequence, expected internally tagged enum Shape"},
      {R"({"value":"v"})", "missing field `kind`"},
      {R"({"kind":"text","kind":"text","value":"v"})", "duplicate field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"frame"})", "unknown variant `frame`, expected `text` or `count`"},
      {R"({"kind":"text"})", "missing field `value`"},
      {R"({"kind":"text","value":"a","value":"b"})", "duplicate field `value`"},
      {R"({"kind":"count","value":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"count","value":1,"error":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"text","value":"a"} [])", "trailing characters"},
  };
  for (const auto& c : cases) {
    const auto r = from_json<Shape>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().reason, c.reason) << c.text;
  }
  // A fault inside a value is reported where that value stands.
  EXPECT_EQ(from_json<Shape>("{\"kind\":\"count\",\n\"value\":-1}").error().message(),
            "invalid value: integer `-1`, expected u32 at line 2 column 10");
}

TEST(JsonRecord, ListsManyVariantsInOrder) {
  std::string_view tags[] = {"a", "b", "c"};
  // The Reader here only serves to build the message; unknown_variant returns false and stores the
  // error for error().
  Reader r("\"\"");
  EXPECT_FALSE(r.unknown_variant("x", tags));
  EXPECT_EQ(r.error().reason, "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// The messages that quote a peer's string escape every control in it: ESC,
// DEL and the C1 controls CSI, OSC, ST and NEL (U+009B, U+009D, U+009C,
// U+0085) would otherwise reach a terminal as commands. Other text, U+00A0
// and U+011B (bytes C4 9B) among it, stays as it is.
TEST(JsonRecord, PeerStringsQuotedInMessagesHaveTheirControlsEscaped) {
  const std::string hostile =
      "\\u001b[2J\\u007f\\u009b2J\\u009d0;t\\u009c\\u0085 \\u0000\\\"\\\\\\n\\t \\u00a0\\u011b";
  // In the double-quoted form, NUL shows as \0, and quote, backslash, newline and tab keep their
  // short escapes.
  const std::string shown = "\\u{1b}[2J\\u{7f}\\u{9b}2J\\u{9d}0;t\\u{9c}\\u{85} \\0\\\"\\\\\\n\\t \xc2\xa0\xc4\x9b";
  EXPECT_EQ(from_json<Basket>("\"" + hostile + "\"").error().reason,
            "invalid type: string \"" + shown + "\", expected struct Basket");
  EXPECT_EQ(from_json<Basket>("{\"owner\":\"a\",\"items\":[],\"open\":\"" + hostile + "\"}").error().reason,
            "invalid type: string \"" + shown + "\", expected a boolean");
  // Between backquotes only the controls are escaped, NUL as any other.
  EXPECT_EQ(from_json<Shape>("{\"kind\":\"" + hostile + "\"}").error().reason,
            "unknown variant `\\u{1b}[2J\\u{7f}\\u{9b}2J\\u{9d}0;t\\u{9c}\\u{85} \\u{0}\"\\\\n\\t \xc2\xa0\xc4\x9b`, "
            "expected `text` or `count`");
}

// --- writers --------------------------------------------------------------

TEST(JsonRecord, WritesRecordsInFieldOrder) {
  const Basket b{"ann", {{1, "x"}}, std::nullopt, true, {"08:00", "17:00"}};
  const std::string text = to_json(b);
  // Fields are written in record order, and nullopt is written as null; the text reads back to an
  // equal Basket.
  EXPECT_EQ(text, R"({"owner":"ann","items":[{"count":1,"label":"x"}],"note":null,"open":true,)"
                  R"("hours":["08:00","17:00"]})");
  EXPECT_EQ(from_json<Basket>(text).value(), b);

  // A tagged union writes its tag key first, then the alternative's fields.
  EXPECT_EQ(to_json(Shape(Count{3, {}})), R"({"kind":"count","value":3,"error":null})");
  EXPECT_EQ(to_json(Shape(Text{"t"})), R"({"kind":"text","value":"t"})");
}

struct Hint {
  std::string channel;
  std::optional<std::string> preview;
  friend bool operator==(const Hint&, const Hint&) = default;
};
constexpr auto json_record(Tag<Hint>) {
  // With kOmitWhenAbsent, nullopt leaves the key out on writing; reading still takes null as
  // absent.
  return record("Hint", field("channel", &Hint::channel), field("preview", &Hint::preview, kOmitWhenAbsent));
}

TEST(JsonRecord, LeavesOutAbsentOptionalsWhenAsked) {
  EXPECT_EQ(to_json(Hint{"push", std::nullopt}), R"({"channel":"push"})");
  EXPECT_EQ(to_json(Hint{"push", "p"}), R"({"channel":"push","preview":"p"})");
  EXPECT_EQ(from_json<Hint>(R"({"channel":"push","preview":null})").value(), (Hint{"push", std::nullopt}));
}

TEST(JsonRecord, EscapesStringsTheOneWay) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8", "\"\xC3\xA9\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.in), c.out);
    EXPECT_EQ(from_json<std::string>(c.out).value(), c.in);
  }
}

TEST(JsonRecord, LongStringsKeepEveryByteAndPlaceEveryFault) {
  // Plain runs are scanned eight bytes at a time: put the byte that matters
  // at every offset of a word.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80"};
  for (std::size_t n = 0; n < 20; ++n) {
    for (const auto& special : specials) {
      // n runs from 0 to 19, which moves the special byte through every offset of a word and into
      // the next word, with 17 bytes after it.
      const std::string s = std::string(n, 'a') + special + std::string(17, 'b');
      EXPECT_EQ(from_json<std::string>(to_json(s)).value(), s) << n;
    }
    const std::string bad_utf8 = "\"" + std::string(n, 'a') + "\xFF" + std::string(9, 'b') + "\"";
    // The opening quote is column 1 and the n a's follow, so the bad byte stands at column n + 2.
    EXPECT_EQ(from_json<std::string>(bad_utf8).error().message(),
              "invalid unicode code point at line 1 column " + std::to_string(n + 2));
    const std::string control = "\"" + std::string(n, 'a') + "\x1f" + std::string(9, 'b') + "\"";
    EXPECT_EQ(from_json<std::string>(control).error().column, n + 2);
    // An unterminated string fails at any length, including n = 0.
    EXPECT_EQ(from_json<std::string>("\"" + std::string(n, 'a')).error().reason, "EOF while parsing a string");
  }
}

TEST(JsonRecord, DumpsDocumentsWithSortedKeys) {
  const auto doc = parse_document(R"({"b":{"z":1,"a":[true,null,-2,0.5]},"a":"\u00e9","B":"x"})");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(dump_sorted(*doc), "{\"B\":\"x\",\"a\":\"\xC3\xA9\",\"b\":{\"a\":[true,null,-2,0.5],\"z\":1}}");
  // An invalid byte in the dumped text is replaced by U+FFFD, bytes EF BF BD.
  EXPECT_EQ(dump_sorted(nlohmann::json("bad\xFF")), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vellmark::endpoint::json
