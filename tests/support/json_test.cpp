// The JSON writer's layout, escaping and Java-style doubles, and the strict reader.
#include "vesk/support/json.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vesk/support/errors.hpp"

namespace vesk::support {
namespace {

// Plain notation covers magnitudes from 0.001 up to but not including 10000000: 9999999.0 and
// 0.001 stay plain, while 1e7 becomes 1.0E7 and 9.99e-4 becomes 9.99E-4. There is at least one
// digit after the point, so 12 is written 12.0 and the smallest denormal 4.9E-324. The digits are
// just enough to read back as the same double, hence the long tail of 0.1 + 0.2.
TEST(SupportJson, JavaDoubleLayout) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.5, "0.5"},
        {12.0, "12.0"},
        {100.0, "100.0"},
        {1234567.0, "1234567.0"},
        {9999999.0, "9999999.0"},
        {0.001, "0.001"},
        {0.002, "0.002"},
        {0.00123, "0.00123"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {-1.5, "-1.5"},
        {1e-4, "1.0E-4"},
        {9.99e-4, "9.99E-4"},
        {1e7, "1.0E7"},
        {12345678.9, "1.23456789E7"},
        {1.2345e-10, "1.2345E-10"},
        {-2.5e-5, "-2.5E-5"},
        {1e21, "1.0E21"},
        {1e23, "1.0E23"},
        {DBL_MAX, "1.7976931348623157E308"},
        {DBL_MIN, "2.2250738585072014E-308"},
        {std::numeric_limits<double>::denorm_min(), "4.9E-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
    };
    // The comparison is on text, because 0.0 and -0.0 are equal as numbers and only the text shows
    // that the sign is kept.
    for (const auto& c : cases) EXPECT_EQ(javaDouble(c.value), c.text) << c.text;
}

TEST(SupportJson, StringsAreEscapedLikeJackson) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The explicit length 3 is needed because the input starts with a NUL, which would otherwise
    // end the string. The split literals stop "b" from being read as another hex digit of \xFF.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001F")"},
        {"/ \x7f", "\"/ \x7f\""},                            // neither escaped
        {"\u00E9\U0001F600\u2028", "\"\u00E9\U0001F600\u2028\""},  // non-ASCII stays UTF-8
        {"a\xFF" "b", "\"a\uFFFD" "b\""},                     // stray bytes cannot reach the output
    };
    for (const auto& c : cases) {
        // The function appends to the buffer it is given, so each case needs a fresh one.
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    }
}

// The caller never writes a comma or colon; the writer places them from its own state. That state
// has to survive nesting: after the inner containers close, "c" must still be preceded by a comma,
// while the first member of an object must not be.
TEST(SupportJson, WriterSeparatesMembersAndElements) {
    JsonWriter w;
    w.beginObject()
        .field("a", 1)
        .key("b")
        .beginArray()
        .value(true)
        .null()
        .value("x")
        .beginObject()
        .endObject()
        .beginArray()
        .endArray()
        .endArray()
        .field("c", 0.5)
        .field("n", std::optional<std::string>())
        .field("big", std::numeric_limits<std::uint64_t>::max())
        .field("size", std::size_t{7})
        .field("neg", std::int64_t{-3})
        .field("nan", std::nan(""))
        .field("inf", -std::numeric_limits<double>::infinity())
        .endObject();
    // The largest unsigned 64-bit value is written in full, so it may not pass through a signed
    // integer or a double. JSON has no form for NaN or infinity, so both become null, as does an
    // absent optional.
    EXPECT_EQ(w.str(),
              R"({"a":1,"b":[true,null,"x",{},[]],"c":0.5,"n":null,"big":18446744073709551615,"size":7,)"
              R"("neg":-3,"nan":null,"inf":null})");
}

// Absent values, empty text (even inside a present optional) and empty lists leave no trace, not
// even a comma. Zero, false and a single space are real values and stay. The rule looks at the
// list as a whole, so the empty element in ["a", ""] is still written.
TEST(SupportJson, OmissionHelpersLeaveOutOnlyAbsentAndEmpty) {
    JsonWriter w;
    w.beginObject()
        .fieldIfPresent("absent", std::optional<std::string>())
        .fieldIfPresent("emptyOpt", std::optional<std::string>(""))
        .fieldIfPresent("emptyText", std::string_view())
        .fieldIfPresent("emptyList", std::vector<std::string>())
        .fieldIfPresent("absentNumber", std::optional<int>())
        .fieldIfPresent("zero", std::optional<int>(0))
        .fieldIfPresent("no", std::optional<bool>(false))
        .fieldIfPresent("text", std::optional<std::string>(" "))
        .fieldIfPresent("list", std::vector<std::string>{"a", ""})
        .endObject();
    EXPECT_EQ(w.str(), R"({"zero":0,"no":false,"text":" ","list":["a",""]})");
}

// A Json tree put through the writer must come out as direct calls would write it. Members keep
// the order of insertion, "z" before "a", and 1e-4 takes the Java layout 1.0E-4 inside the tree
// too.
TEST(SupportJson, WritesJsonValuesWithTheSameRules) {
    Json doc = Json::object();
    doc["z"] = 1e-4;
    doc["a"] = 3;
    doc["u"] = std::numeric_limits<std::uint64_t>::max();
    doc["s"] = "q\"\n";
    doc["list"] = Json::array({1.0, false, nullptr, Json::object()});
    JsonWriter w;
    // A default-constructed Json is null, and it still counts as an element, so a comma goes
    // before it.
    w.beginArray().value(doc).value(Json()).endArray();
    EXPECT_EQ(w.str(), R"([{"z":1.0E-4,"a":3,"u":18446744073709551615,"s":"q\"\n","list":[1.0,false,null,{}]},null])");
}

TEST(SupportJson, WriterRefusesUnbalancedContainers) {
    JsonWriter closeTooMuch;
    // The only open array is closed here, so the next endArray has nothing to close.
    closeTooMuch.beginArray().endArray();
    EXPECT_THROW(closeTooMuch.endArray(), IllegalState);
    JsonWriter keyWithoutValue;
    // After key the writer owes a value; closing the object now would leave a member without one.
    keyWithoutValue.beginObject().key("k");
    EXPECT_THROW(keyWithoutValue.endObject(), IllegalState);
}

// Members come back in document order, not sorted: b, a, c.
TEST(SupportJson, StrictParseKeepsOrderAndTypes) {
    const Json doc = parseJsonStrict(R"( {"b": 1, "a": [2.5, -3, "x", null, true], "c": {"b": {}}} )");
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    // A number without a sign is read as unsigned, one with a minus as a signed integer, and one
    // with a fraction as a double.
    EXPECT_TRUE(doc["b"].is_number_unsigned());
    EXPECT_TRUE(doc["a"][1].is_number_integer());
    EXPECT_DOUBLE_EQ(doc["a"][0].get<double>(), 2.5);
    EXPECT_EQ(doc["a"][2], "x");

    // The same key in different objects is fine.
    EXPECT_NO_THROW(parseJsonStrict(R"([{"k":1},{"k":2}])"));
    // The duplicate check is kept per object, so an inner object may repeat the key of the object
    // around it.
    EXPECT_NO_THROW(parseJsonStrict(R"({"k":{"k":1}})"));
    EXPECT_EQ(parseJsonStrict("42"), Json(42));

    JsonWriter w;
    w.value(parseJsonStrict(R"({"x":[1,{"y":0.001}],"e":"\u00e9"})"));
    EXPECT_EQ(w.str(), "{\"x\":[1,{\"y\":0.001}],\"e\":\"\u00E9\"}");
}

// Refused are repeated keys at any depth shown, text after the first value, trailing commas,
// unfinished or empty input, and bytes that are not UTF-8.
TEST(SupportJson, StrictParseRefusesBadInput) {
    struct Case {
        const char* text;
        // For a repeated key this is the key. It is empty for the other cases, where find succeeds
        // at position 0 and only the exception type is checked.
        const char* messagePart;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", "a"},
        {R"({"x":{"key":1,"other":2,"key":3}})", "key"},
        {R"([{"k":1,"k":1}])", "k"},
        {"{} x", ""},
        {"{}{}", ""},
        {"[1,]", ""},
        {"{", ""},
        {"", ""},
        {"\"\xFF\"", ""},
    };
    for (const auto& c : cases) {
        try {
            parseJsonStrict(c.text);
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const JsonParseError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
            if (*c.messagePart != '\0') {
                EXPECT_NE(message.find("Duplicate"), std::string::npos) << message;
            }
        }
    }
}

}  // namespace
}  // namespace vesk::support
