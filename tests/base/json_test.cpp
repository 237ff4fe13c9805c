#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace pelorvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string jsonQuoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonWriter, StringEscapesMatchPeerEncoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\n\r\t\"\\", R"("\n\r\t\"\\")"},
      {std::string("\b\f\x00\x1f", 4), R"("\u0008\u000c\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},                                  // DEL goes out unchanged
      {"\u2028x\u2029", R"("\u2028x\u2029")"},                // line/paragraph separators
      {"é€😀中", "\"é€😀中\""},                              // valid multi-byte kept as is
      {"\xff", R"("\ufffd")"},                                // stray byte
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},                     // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},             // encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},                       // overlong NUL
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},   // past U+10FFFF
      {"ok\xe2\x82\xac\xe2", R"("ok€\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.want) << c.want;
}

TEST(JsonWriter, FloatsFormatLikePeerEncoder) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.0, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},  // shortest digits, then zeros
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.2345e-7, "-1.2345e-7"},
      {3e-10, "3e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    auto st = AppendJsonDouble(out, bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrJsonUnsupported));
  }
}

TEST(JsonWriter, RecordInFieldOrder) {
  const uint8_t raw[] = {0x00, 0x01, 0x02, 0xff};
  JsonWriter w;
  w.BeginObject()
      .Field("type", "join")
      .Field("size", int64_t{-9223372036854775807 - 1})
      .Key("max").Uint(18446744073709551615ull)
      .Field("ok", true)
      .Key("data").Bytes(std::span<const uint8_t>(raw))
      .Key("empty").Bytes(std::string_view())
      .Key("list").BeginArray().Int(1).Null().BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("raw").Raw(R"({"x":1})")
      .Field("rate", 0.5)
      .EndObject();
  auto text = w.Finish();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"type":"join","size":-9223372036854775808,"max":18446744073709551615,"ok":true,)"
            R"("data":"AAEC/w==","empty":"","list":[1,null,{},[]],"raw":{"x":1},"rate":0.5})");
}

TEST(JsonWriter, MisuseIsReportedNotWritten) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> build;
  };
  const Case cases[] = {
      {"value without key", [](JsonWriter& w) { w.BeginObject().Int(1).EndObject(); }},
      {"key in array", [](JsonWriter& w) { w.BeginArray().Key("k").EndArray(); }},
      {"two keys", [](JsonWriter& w) { w.BeginObject().Key("a").Key("b").Int(1).EndObject(); }},
      {"mismatched end", [](JsonWriter& w) { w.BeginObject().EndArray(); }},
      {"unclosed", [](JsonWriter& w) { w.BeginArray().Int(1); }},
      {"dangling key", [](JsonWriter& w) { w.BeginObject().Key("a").EndObject(); }},
      {"two top-level values", [](JsonWriter& w) { w.Int(1).Int(2); }},
      {"nothing", [](JsonWriter&) {}},
      {"NaN", [](JsonWriter& w) { w.BeginArray().Double(std::nan("")).EndArray(); }},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.build(w);
    EXPECT_FALSE(w.Finish()) << c.name;
  }
}

TEST(JsonEncode, GenericValues) {
  // Generic object keys come out in byte order, at every level.
  json j = {{"b", 1}, {"a", {{"z", nullptr}, {"y", {1, 2.5, "<"}}}}, {"B", true}, {"\xc3\xa9", 4}, {"aa", "\u2028"}};
  auto text = EncodeCompact(j);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"B":true,"a":{"y":[1,2.5,"\u003c"],"z":null},"aa":"\u2028","b":1,"é":4})");

  ordered_json o = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(EncodeCompact(o).value(), R"({"b":1,"a":2})");
  EXPECT_EQ(EncodeCompact(o, JsonKeyOrder::Sorted).value(), R"({"a":2,"b":1})");

  json ints = {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0, -1};
  EXPECT_EQ(EncodeCompact(ints).value(), "[-9223372036854775808,18446744073709551615,0,-1]");

  JsonWriter w;
  w.BeginObject().Key("v").Value(j["a"]).EndObject();
  EXPECT_EQ(w.Finish().value(), R"({"v":{"y":[1,2.5,"\u003c"],"z":null}})");

  json bad = {{"x", std::nan("")}};
  EXPECT_FALSE(EncodeCompact(bad));
}

TEST(JsonEncode, ParsedTextRoundTrips) {
  const std::string text =
      R"({"a":[1,-2,18446744073709551615,-9223372036854775808,0.25,1e-7,"\u003c\u2028"],"b":{"c":false}})";
  auto j = ParseJson(text, 4096);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(EncodeCompact(*j).value(), text);
}

TEST(JsonEncode, IndentLikePeerEncoder) {
  const std::string compact = R"({"a":1,"b":[],"c":{},"d":[1,{"e":"x, y: {z}"}],"f":"q\"}"})";
  EXPECT_EQ(IndentJson(compact),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    {\n"
            "      \"e\": \"x, y: {z}\"\n"
            "    }\n"
            "  ],\n"
            "  \"f\": \"q\\\"}\"\n"
            "}");
  EXPECT_EQ(IndentJson("[1, 2]", ">", "\t"), "[\n>\t1,\n>\t2\n>]");
  EXPECT_EQ(IndentJson("\"s\""), "\"s\"");
  EXPECT_EQ(IndentJson("{}"), "{}");
}

TEST(JsonParse, BoundsAndSyntax) {
  struct Case {
    const char* name;
    std::string text;
    JsonParseOptions opts;
    const Error* want;  // nullptr: parses
  };
  JsonParseOptions small;
  small.maxBytes = 8;
  JsonParseOptions shallow;
  shallow.maxDepth = 3;
  JsonParseOptions strict;
  strict.strictDuplicates = true;
  const Case cases[] = {
      {"within size", "[1,2,3]", small, nullptr},
      {"over size", "[1,2,3,4]", small, &ErrJsonTooLarge},
      {"depth at limit", "[[{}]]", shallow, nullptr},
      {"too deep", "[[[[]]]]", shallow, &ErrJsonTooDeep},
      {"too deep objects", R"({"a":{"b":{"c":{}}}})", shallow, &ErrJsonTooDeep},
      {"very deep", std::string(100000, '['), {.maxBytes = 1 << 20}, &ErrJsonTooDeep},
      {"duplicate allowed", R"({"a":1,"a":2})", {}, nullptr},
      {"duplicate refused", R"({"a":1,"a":2})", strict, &ErrJsonDuplicateKey},
      {"nested duplicate refused", R"({"a":{"x":1,"x":1}})", strict, &ErrJsonDuplicateKey},
      {"same key in siblings", R"([{"a":1},{"a":2}])", strict, nullptr},
      {"same key at two levels", R"({"a":{"a":1}})", strict, nullptr},
      {"empty", "", {}, &ErrJsonSyntax},
      {"trailing garbage", "{} x", {}, &ErrJsonSyntax},
      {"two values", "1 2", {}, &ErrJsonSyntax},
      {"comment", "/* c */ 1", {}, &ErrJsonSyntax},
      {"bad utf-8 in string", "\"\xff\"", {}, &ErrJsonSyntax},
      {"unterminated", R"({"a":)", {}, &ErrJsonSyntax},
      {"white space around", " \n{\"a\":1}\t", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.text, c.opts);
    auto o = ParseOrderedJson(c.text, c.opts);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(o) << c.name << ": " << o.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
      ASSERT_FALSE(o) << c.name;
      EXPECT_TRUE(errors::Is(o.error(), *c.want)) << c.name << ": " << o.error().Message();
    }
  }
  // Duplicates without strictness: the last value wins.
  EXPECT_EQ((*ParseJson(R"({"a":1,"a":2})", 64))["a"], 2);
}

TEST(JsonParse, OrderedKeepsKeyOrder) {
  auto o = ParseOrderedJson(R"({"z":1,"a":2,"m":3})", 64);
  ASSERT_TRUE(o);
  EXPECT_EQ(EncodeCompact(*o).value(), R"({"z":1,"a":2,"m":3})");
}

TEST(JsonAccess, TypedGettersNeverThrow) {
  const json j = *ParseJson(R"({"s":"x","i":-5,"u":18446744073709551615,"big":9223372036854775808,)"
                            R"("f":1.5,"whole":2.0,"b":true,"n":null,"o":{"k":1},"a":[1]})",
                            4096);
  EXPECT_EQ(GetString(j, "s").value(), "x");
  EXPECT_EQ(GetInt64(j, "i").value(), -5);
  EXPECT_EQ(GetUint64(j, "u").value(), 18446744073709551615ull);
  EXPECT_EQ(GetDouble(j, "f").value(), 1.5);
  EXPECT_EQ(GetDouble(j, "i").value(), -5.0);
  EXPECT_EQ(GetBool(j, "b").value(), true);
  EXPECT_EQ((*GetObject(j, "o").value())["k"], 1);
  EXPECT_EQ(GetArray(j, "a").value()->size(), 1u);

  struct Bad {
    const char* name;
    Status st;
    const Error& want;
  };
  auto st = [](auto r) -> Status { return r ? Ok() : Fail(r.error()); };
  const Bad bad[] = {
      {"missing", st(GetString(j, "nope")), ErrJsonMissing},
      {"null required", st(GetString(j, "n")), ErrJsonMissing},
      {"string as int", st(GetInt64(j, "s")), ErrJsonType},
      {"float as int", st(GetInt64(j, "f")), ErrJsonType},
      {"whole float as int", st(GetInt64(j, "whole")), ErrJsonType},
      {"uint64 max as int64", st(GetInt64(j, "u")), ErrJsonRange},
      {"2^63 as int64", st(GetInt64(j, "big")), ErrJsonRange},
      {"negative as uint", st(GetUint64(j, "i")), ErrJsonRange},
      {"number as bool", st(GetBool(j, "i")), ErrJsonType},
      {"string as double", st(GetDouble(j, "s")), ErrJsonType},
      {"array as object", st(GetObject(j, "a")), ErrJsonType},
      {"object as array", st(GetArray(j, "o")), ErrJsonType},
      {"not an object", st(GetString(j["a"], "x")), ErrJsonType},
      {"optional wrong type", st(GetOptionalString(j, "i")), ErrJsonType},
      {"optional object wrong type", st(GetOptionalObject(j, "s")), ErrJsonType},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.st) << b.name;
    EXPECT_TRUE(errors::Is(b.st.error(), b.want)) << b.name << ": " << b.st.error().Message();
  }
  EXPECT_EQ(GetInt64(j, "s").error().Message(), "field \"s\": expected integer, got string: wrong JSON type");

  EXPECT_EQ(GetOptionalString(j, "nope").value(), std::nullopt);
  EXPECT_EQ(GetOptionalInt64(j, "n").value(), std::nullopt);
  EXPECT_EQ(GetOptionalUint64(j, "u").value(), 18446744073709551615ull);
  EXPECT_EQ(GetOptionalObject(j, "n").value(), nullptr);
  EXPECT_EQ(GetOptionalArray(j, "a").value()->size(), 1u);
  EXPECT_EQ(AsInt64(json(-3)).value(), -3);
  EXPECT_FALSE(AsString(json(3)));
}

TEST(JsonAccess, CheckKeys) {
  const ordered_json o = *ParseOrderedJson(R"({"a":1,"b":2,"c":3})", 64);
  EXPECT_TRUE(CheckKeys(o, {"a", "b", "c", "d"}));
  auto st = CheckKeys(o, {"a", "c"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrJsonUnknownKey));
  EXPECT_EQ(st.error().Message(), "field \"b\": unknown field");
  EXPECT_TRUE(errors::Is(CheckKeys(ordered_json::array(), {"a"}).error(), ErrJsonType));
}

}  // namespace
}  // namespace pelorvane
