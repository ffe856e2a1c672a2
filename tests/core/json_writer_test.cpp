/*
 * Checks the exact text that the JSON helpers append to a string, first for lone doubles and
 * strings and then for nested containers built with a chained `Writer`.
 */
#include "json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using quandrel::json::Writer;

TEST(JsonWriterTest, FloatsAlwaysCarryAFractionOrExponentAndNonFiniteIsNull) {
    struct Case {
        double v;
        const char* want;
    };
    // An exponent is enough to mark a float, so 1e+21 gets no ".0", and negative zero keeps its
    // sign.
    const Case cases[] = {
        {1.0, "1.0"},           {1500.0, "1500.0"},   {10.25, "10.25"},  {0.1, "0.1"},
        {-0.0, "-0.0"},         {1e21, "1e+21"},      {5e-324, "5e-324"},
        {std::nan(""), "null"}, {INFINITY, "null"},   {-INFINITY, "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        quandrel::json::append_double(out, c.v);
        EXPECT_EQ(out, c.want) << c.v;
    }
}

TEST(JsonWriterTest, StringsAreEscaped) {
    std::string out;
    // The length 9 counts bytes; the last two form one UTF-8 character, which passes through
    // unescaped.
    quandrel::json::append_string(out, std::string("a\"b\\c\n\x01\xc3\xa9", 9));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"");
}

TEST(JsonWriterTest, ObjectsAndArraysInWrittenOrder) {
    std::string out;
    Writer w(out);
    w.begin_object()
        .member("price", 10.0)
        .member("total_size", std::int64_t{400})
        .key("exchanges")
        .begin_array();
    w.begin_array().value("ARCA").value(std::int64_t{300}).end_array();
    w.begin_array().value("").value(std::int64_t{100}).end_array();
    // An empty optional is written as null; its key is not dropped.
    w.end_array().member("absent", std::optional<double>{}).end_object();
    EXPECT_EQ(out, R"({"price":10.0,"total_size":400,"exchanges":[["ARCA",300],["",100]],"absent":null})");
}
