/*
 * Checks how a request body becomes JSON and how a member is then taken from it, down to the
 * status and text of the refusals. The stages run in order and the first failure answers: content
 * type with 415, size with 413, parsing with 400, then the member lookup with 422. Repeated
 * top-level keys do not fail the parse; they are listed beside the value and refused only when
 * that member is asked for. Small helpers build the requests, unwrap successful parses and check
 * the form the refusals share.
 */
#include "platform/http/json_body.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace http = tarvex::platform::http;
using http::json_body;
using http::json_member;
using http::json_type_error;
using http::JsonBody;
using http::Request;
using http::Response;
using nlohmann::json;
using testing::StartsWith;

// This text is the whole answer, while the two below are beginnings that a colon and the reason
// follow.
const std::string unsupported_text = "Expected request with `Content-Type: application/json`";
const std::string parse_prefix = "Failed to parse the request body as JSON";
const std::string deserialize_prefix = "Failed to deserialize the JSON body into the target type";

// Passing nullopt leaves the header out altogether, which is a different case from a header with
// an empty value. The content type table has both.
Request post(std::string body, std::optional<std::string> content_type = "application/json") {
    Request req;
    req.method = "POST";
    req.target = req.path = "/session";
    if (content_type)
        req.headers.push_back({"Content-Type", *content_type});
    req.body = std::move(body);
    return req;
}

// Checks only how the body begins, so a test that cares about the full text compares it
// separately. The assertion on the header returns from this helper, not from the calling test, and
// guards the dereference after it.
void expect_text(const Response& res, unsigned status, const std::string& prefix) {
    EXPECT_EQ(res.status, status);
    EXPECT_THAT(res.body, StartsWith(prefix));
    ASSERT_NE(res.header("content-type"), nullptr);
    EXPECT_EQ(*res.header("content-type"), "text/plain; charset=utf-8");
}

// For bodies that must parse. A refusal is recorded as a failure and an empty JsonBody is
// returned, so the caller goes on without reading a value that is not there.
JsonBody parse_ok(const std::string& body) {
    auto r = json_body(post(body));
    if (!r.ok()) {
        // ADD_FAILURE because the ASSERT macros return without a value and so do not compile in a
        // function that returns one.
        ADD_FAILURE() << "refused " << body << ": " << r.error().status << ' ' << r.error().body;
        return {};
    }
    return std::move(r.value());
}

struct ContentTypeCase {
    std::optional<std::string> content_type;
    bool accepted;
};

void PrintTo(const ContentTypeCase& c, std::ostream* os) {
    *os << (c.content_type ? '"' + *c.content_type + '"' : std::string("(absent)"));
}

class JsonBodyContentType : public testing::TestWithParam<ContentTypeCase> {};

// The body is valid JSON in each row, so the content type alone decides the outcome.
TEST_P(JsonBodyContentType, DecidesBeforeLookingAtTheBody) {
    const auto& c = GetParam();
    auto r = json_body(post(R"({"a":1})", c.content_type));
    if (c.accepted) {
        ASSERT_TRUE(r.ok()) << r.error().status << ' ' << r.error().body;
        EXPECT_EQ(r.value().value, json({{"a", 1}}));
    } else {
        ASSERT_FALSE(r.ok());
        expect_text(r.error(), 415, unsupported_text);
        // The helper accepts any text that begins this way; this line shows that nothing follows.
        EXPECT_EQ(r.error().body, unsupported_text);
    }
}

// Accepted are `application/json` in any letter case, with or without parameters, and application
// types ending in `+json`. A name that merely resembles these, such as `text/json` or
// `application/jsonx`, is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonBodyContentType,
    testing::Values(ContentTypeCase{std::nullopt, false}, ContentTypeCase{"", false},
                    ContentTypeCase{"text/plain", false}, ContentTypeCase{"text/json", false},
                    ContentTypeCase{"json", false}, ContentTypeCase{"application/jsonx", false},
                    ContentTypeCase{"application/x-www-form-urlencoded", false},
                    ContentTypeCase{"application/json", true},
                    ContentTypeCase{"application/json; charset=utf-8", true},
                    ContentTypeCase{"application/json;charset=UTF-8", true},
                    ContentTypeCase{"APPLICATION/JSON", true},
                    ContentTypeCase{"Application/Json", true},
                    ContentTypeCase{"application/vnd.api+json", true},
                    ContentTypeCase{"application/problem+JSON", true}));

TEST(JsonBody, UnsupportedContentTypeComesBeforeTooLarge) {
    auto req = post("", "text/plain");
    // Both faults are present at once, so the status tells which check comes first.
    req.body_too_large = true;
    auto r = json_body(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 415u);
}

TEST(JsonBody, TooLargeIs413) {
    auto req = post("");
    // The body is empty, so the 413 can come only from this flag and not from measuring the text.
    // Without the flag an empty body is a 400.
    req.body_too_large = true;
    auto r = json_body(req);
    ASSERT_FALSE(r.ok());
    expect_text(r.error(), 413, "Failed to buffer the request body");
}

std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives `{"k":{"k":1}}`. The innermost object needs some value, and that number does not
// count as a level of nesting.
std::string nested_objects(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += R"({"k":)";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

struct BadBody {
    const char* what;
    std::string body;
};

void PrintTo(const BadBody& c, std::ostream* os) {
    *os << c.what;
}

class JsonBodyMalformed : public testing::TestWithParam<BadBody> {};

TEST_P(JsonBodyMalformed, Is400) {
    auto r = json_body(post(GetParam().body));
    ASSERT_FALSE(r.ok());
    expect_text(r.error(), 400, parse_prefix);
}

// The rows with 129 levels are well-formed and fail on depth alone, one level past what is
// accepted. The last row never closes its 100000 brackets and has to be refused without the parser
// running out of stack.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonBodyMalformed,
    testing::Values(BadBody{"empty", ""}, BadBody{"only whitespace", " \n\t"},
                    BadBody{"unterminated object", R"({"a":1)"},
                    BadBody{"trailing comma", R"({"a":1,})"},
                    BadBody{"trailing garbage", R"({"a":1} x)"}, BadBody{"two values", R"({} {})"},
                    BadBody{"missing comma", "[1 2]"}, BadBody{"single quotes", "{'a':1}"},
                    BadBody{"bare word", "hello"}, BadBody{"comment", "{} // note"},
                    BadBody{"leading zero", "01"},
                    BadBody{"invalid utf-8 byte in string", "\"\xff\""},
                    BadBody{"truncated utf-8 sequence", "{\"a\":\"\xc3\"}"},
                    BadBody{"overlong utf-8 encoding", "\"\xc0\xaf\""},
                    BadBody{"lone surrogate escape", R"("\ud800")"},
                    BadBody{"control character in string", "\"a\x01\""},
                    BadBody{"129 nested arrays", nested_arrays(129)},
                    BadBody{"129 nested objects", nested_objects(129)},
                    BadBody{"very deep nesting", std::string(100000, '[')}));

TEST(JsonBody, NestingTooDeepSaysSo) {
    auto r = json_body(post(nested_arrays(200)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().body, parse_prefix + ": recursion limit exceeded");
}

TEST(JsonBody, AcceptsNestingUpTo128Levels) {
    // Dumping the value gives back the same text, which shows that all 128 levels were kept.
    EXPECT_EQ(parse_ok(nested_arrays(128)).value.dump(), nested_arrays(128));
    EXPECT_TRUE(parse_ok(nested_objects(128)).value.is_object());
}

TEST(JsonBody, ParsesWhatIsValid) {
    EXPECT_EQ(parse_ok(R"( {"cwd":"/tmp","cols":80,"ok":true,"x":null} )").value,
              json({{"cwd", "/tmp"}, {"cols", 80}, {"ok", true}, {"x", nullptr}}));
    // An array or a bare number is a valid body at this stage; it is refused only when a member is
    // looked up in it.
    EXPECT_EQ(parse_ok("[1,2]").value, json::array({1, 2}));
    EXPECT_EQ(parse_ok("5").value, json(5));
    EXPECT_EQ(parse_ok("\"caf\xc3\xa9\"").value, json("caf\xc3\xa9"));
    EXPECT_EQ(parse_ok(R"("\u00e9\ud83d\ude00")").value, json("\xc3\xa9\xf0\x9f\x98\x80"));
}

struct RepeatCase {
    const char* body;
    // Listed in the order in which the keys repeat, not in which they first appear: for b, a, a, b
    // the list is a, then b.
    std::vector<std::string> repeated;
};

void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << c.body;
}

class JsonBodyRepeatedKeys : public testing::TestWithParam<RepeatCase> {};

TEST_P(JsonBodyRepeatedKeys, ListsTopLevelRepeatsOnceEach) {
    EXPECT_EQ(parse_ok(GetParam().body).repeated_keys, GetParam().repeated);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonBodyRepeatedKeys,
    testing::Values(RepeatCase{R"({"a":1,"b":2})", {}}, RepeatCase{R"({"a":1,"a":2})", {"a"}},
                    RepeatCase{R"({"a":1,"a":2,"a":3})", {"a"}},
                    RepeatCase{R"({"b":1,"a":1,"a":2,"b":2})", {"a", "b"}},
                    // Escapes are compared after decoding.
                    RepeatCase{R"({"a":1,"\u0061":2})", {"a"}},
                    // Only the top level counts.
                    RepeatCase{R"({"a":{"b":1,"b":2}})", {}},
                    RepeatCase{R"({"a":1,"b":{"a":2}})", {}},
                    RepeatCase{R"({"a":[{"c":1,"c":2}],"b":{"x":{"y":1,"y":1}}})", {}},
                    RepeatCase{R"([{"a":1,"a":2}])", {}}, RepeatCase{R"("a")", {}}));

TEST(JsonBody, ManyMembersKeepTheSameAnswers) {
    // Enough members to fill the size limit; every one of the first half appears twice.
    const int n = 90000;
    std::string text = "{";
    for (int i = 0; i < n; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    std::vector<std::string> expected;
    // Repeats k0 to k44999 in counting order. The expected list keeps that order, with k2 before
    // k10, so a list sorted by name would not match.
    for (int i = 0; i < n / 2; ++i) {
        text += "\"k" + std::to_string(i) + "\":-1,";
        expected.push_back("k" + std::to_string(i));
    }
    // A third k0 closes the object. It must change the value once more without adding a second
    // entry to the list of repeated keys.
    text += "\"k0\":-2}";
    ASSERT_LE(text.size(), http::json_body_limit);
    auto body = parse_ok(text);
    // The text holds 90000 + 45000 + 1 = 135001 members, but repeats replace values and add no new
    // names.
    EXPECT_EQ(body.value.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(body.repeated_keys, expected);
    // The last value wins: k0 was written as 0, -1 and -2, k1 as 1 and -1, and the final key only
    // once.
    EXPECT_EQ(body.value["k0"], -2);
    EXPECT_EQ(body.value["k1"], -1);
    EXPECT_EQ(body.value["k" + std::to_string(n - 1)], n - 1);
    auto dup = json_member(body, "k1", "Body");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().status, 422u);
    EXPECT_EQ(dup.error().body, deserialize_prefix + ": duplicate field `k1`");
    // A key that appears once can still be read, however many others repeat.
    EXPECT_TRUE(json_member(body, "k" + std::to_string(n - 1), "Body").ok());
}

// The rule holds at every depth tested: the inner c is overwritten too, though only top-level
// repeats are listed.
TEST(JsonBody, RepeatedKeyKeepsTheLastValue) {
    auto body = parse_ok(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
    EXPECT_EQ(body.value["a"], 3);
    EXPECT_EQ(body.value["b"]["c"], 2);
}

TEST(JsonMember, FindsThePresentMember) {
    auto body = parse_ok(R"({"cwd":"/tmp","cols":80})");
    auto cwd = json_member(body, "cwd", "CreateSession");
    ASSERT_TRUE(cwd.ok());
    // The result holds a pointer to the member, so it is dereferenced here while body is still
    // alive.
    EXPECT_EQ(*cwd.value(), "/tmp");
    auto cols = json_member(body, "cols", "CreateSession");
    ASSERT_TRUE(cols.ok());
    EXPECT_EQ(*cols.value(), 80);
}

TEST(JsonMember, RefusesMissingAndDuplicatedFields) {
    auto body = parse_ok(R"({"cwd":"/a","other":1,"other":2})");
    auto missing = json_member(body, "cols", "CreateSession");
    ASSERT_FALSE(missing.ok());
    expect_text(missing.error(), 422, deserialize_prefix);
    EXPECT_EQ(missing.error().body, deserialize_prefix + ": missing field `cols`");

    // A repeat only matters for the member asked about.
    EXPECT_TRUE(json_member(body, "cwd", "CreateSession").ok());
    auto dup = json_member(body, "other", "CreateSession");
    ASSERT_FALSE(dup.ok());
    expect_text(dup.error(), 422, deserialize_prefix);
    EXPECT_EQ(dup.error().body, deserialize_prefix + ": duplicate field `other`");
}

// Both entries named A sit inside env, and env itself appears once, so the lookup succeeds.
TEST(JsonMember, NestedRepeatIsNotADuplicateField) {
    auto body = parse_ok(R"({"env":{"A":"1","A":"2"}})");
    EXPECT_TRUE(json_member(body, "env", "CreateSession").ok());
}

// These bodies all parse, so the refusal comes from the lookup and is a 422, not a 400. The third
// argument serves as the type name in this message; the texts for missing and duplicate fields do
// not contain it.
TEST(JsonMember, RefusesABodyThatIsNotAnObject) {
    for (const char* text : {"[]", "[1]", "\"x\"", "5", "1.5", "true", "null"}) {
        auto body = parse_ok(text);
        auto r = json_member(body, "cwd", "CreateSession");
        ASSERT_FALSE(r.ok()) << text;
        expect_text(r.error(), 422, deserialize_prefix);
        EXPECT_THAT(r.error().body, testing::HasSubstr("invalid type: ")) << text;
        EXPECT_THAT(r.error().body, testing::EndsWith(", expected struct CreateSession")) << text;
    }
    // The loop leaves the middle of the message open; this case pins the whole text for an array.
    auto r = json_member(parse_ok("[1]"), "cwd", "CreateSession");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().body,
              deserialize_prefix + ": invalid type: sequence, expected struct CreateSession");
}

struct TypeErrorCase {
    json value;
    const char* described;
};

void PrintTo(const TypeErrorCase& c, std::ostream* os) {
    *os << c.value.dump();
}

class JsonTypeError : public testing::TestWithParam<TypeErrorCase> {};

// json_type_error returns the response itself and not a result to test, because the caller has
// already found the type to be wrong. The field name comes before the reason, which the refusals
// from json_member do not do.
TEST_P(JsonTypeError, NamesTheFieldAndWhatWasFound) {
    auto res = json_type_error("cols", GetParam().value, "u16");
    expect_text(res, 422, deserialize_prefix);
    EXPECT_EQ(res.body, deserialize_prefix + ": cols: invalid type: " + GetParam().described +
                            ", expected u16");
}

// Scalars are shown with their value in backquotes, while null, arrays and objects are named by
// kind alone. A number's stored kind picks the word: 5 is an integer and 1.5 a floating point.
INSTANTIATE_TEST_SUITE_P(Table, JsonTypeError,
                         testing::Values(TypeErrorCase{json(nullptr), "null"},
                                         TypeErrorCase{json(true), "boolean `true`"},
                                         TypeErrorCase{json(5), "integer `5`"},
                                         TypeErrorCase{json(-3), "integer `-3`"},
                                         TypeErrorCase{json(1.5), "floating point `1.5`"},
                                         TypeErrorCase{json::array({1}), "sequence"},
                                         TypeErrorCase{json::object(), "map"}));

// Kept apart from the table because a string is shown inside double quotes. The text around the
// quoted value is checked piece by piece.
TEST(JsonTypeError, AStringValueIsNamedAndQuoted) {
    auto res = json_type_error("cwd", json("abc"), "a string");
    expect_text(res, 422, deserialize_prefix + ": cwd: invalid type: string ");
    EXPECT_THAT(res.body, testing::HasSubstr("\"abc\""));
    EXPECT_THAT(res.body, testing::EndsWith(", expected a string"));
}

} // namespace
