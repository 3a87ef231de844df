// The argument readers: the same value read as a call's argument or found elsewhere gives the
// same value or the same rejection text, which names the argument and the command.
#include "shell/call.hpp"

#include <gtest/gtest.h>

namespace tarvex::shell {
namespace {

using nlohmann::json;

// Folds a result into one string, so a single comparison covers both success and the exact refusal
// text. The value itself is lost, so tests that care about it must also dereference the result.
template <class R> std::string outcome(const R& result) {
    return result ? "ok" : result.error();
}

TEST(CallArgs, EachReaderTakesItsValuesAndRefusesOthersWithThePagesText) {
    Call call;
    call.command = "plugin:menu|set_checked";
    const std::string prefix = "Invalid argument x for command plugin:menu|set_checked: expected ";
    struct Case {
        json value;
        std::string as_string, as_bool, as_id;
    };
    const std::string no_string = prefix + "a string", no_bool = prefix + "true or false",
                      no_id = prefix + "a positive integer id";
    // The rows cover the three ways the JSON library stores numbers: parsed 7 is unsigned, the
    // literals 0 and -3 are signed, 7.0 and 7.5 are doubles. An id may arrive as a double if it is
    // whole, so 7.0 passes and 7.5 does not.
    const Case cases[] = {
        {"text", "ok", no_bool, no_id},
        {true, no_string, "ok", no_id},
        {json::parse("7"), no_string, no_bool, "ok"}, // as a page sends it
        {7.0, no_string, no_bool, "ok"},
        {7.5, no_string, no_bool, no_id},
        {0, no_string, no_bool, no_id},
        {-3, no_string, no_bool, no_id},
        {nullptr, no_string, no_bool, no_id},
        {json::array(), no_string, no_bool, no_id},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(string_value(call, c.value, "x")), c.as_string) << c.value.dump();
        EXPECT_EQ(outcome(bool_value(call, c.value, "x")), c.as_bool) << c.value.dump();
        EXPECT_EQ(outcome(id_value(call, c.value, "x")), c.as_id) << c.value.dump();
        // Channels share the id column, refusal text included.
        EXPECT_EQ(outcome(channel_value(call, c.value, "x")), c.as_id) << c.value.dump();
        // The same as the call's argument.
        call.args = {{"x", c.value}};
        EXPECT_EQ(outcome(string_arg(call, "x")), c.as_string) << c.value.dump();
        EXPECT_EQ(outcome(bool_arg(call, "x")), c.as_bool) << c.value.dump();
        EXPECT_EQ(outcome(id_arg(call, "x")), c.as_id) << c.value.dump();
    }
    // An absent argument reads as null.
    call.args = json::object();
    EXPECT_EQ(outcome(bool_arg(call, "x")), no_bool);
    EXPECT_TRUE(arg_of(call, "x").is_null());
    // A result holding false still counts as success, so only the dereference shows which value
    // was read.
    EXPECT_EQ(*bool_value(call, false, "x"), false);
    // This is 2^53 - 1, passed as a double: the id must come back exact, not rounded.
    EXPECT_EQ(*id_value(call, 9007199254740991.0, "x"), 9007199254740991u);
}

TEST(CallArgs, HeadersAreReadFromObjectsOrPairsAndNameTheirArgument) {
    const std::string refused =
        "Invalid argument config.headers for command connect: expected string names and values";
    struct Case {
        json value;
        std::string outcome;
        HeaderList headers;
    };
    // Pairs need the explicit json::array, since a braced list of string-first pairs becomes an
    // object, which could not hold "A" twice. Null means no headers, and one bad entry refuses the
    // value.
    const Case cases[] = {
        {nullptr, "ok", {}},
        {{{"Accept", "text/plain"}}, "ok", {{"Accept", "text/plain"}}},
        {json::array({json::array({"A", "1"}), json::array({"A", "2"})}),
         "ok",
         {{"A", "1"}, {"A", "2"}}},
        {{{"Accept", 5}}, refused, {}},
        {{{"Bad Name", "x"}}, refused, {}},
        {{{"X", "split\r\nInjected: yes"}}, refused, {}},
        {json::array({json::array({"only"})}), refused, {}},
        {"Accept: x", refused, {}},
    };
    for (const auto& c : cases) {
        auto got = headers_value("connect", c.value, "config.headers");
        EXPECT_EQ(outcome(got), c.outcome) << c.value.dump();
        // A failed EXPECT does not end the test, so a refused result must not be dereferenced
        // here.
        if (got) {
            EXPECT_EQ(*got, c.headers) << c.value.dump();
        }
    }
}

} // namespace
} // namespace tarvex::shell
