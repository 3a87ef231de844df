#pragma once

// Every shape a command's arguments and configuration file take, checked both against the
// pure argument building and against the program the server really starts.
#include <string>
#include <utility>
#include <vector>

namespace tarvex::test {

struct CommandCase {
    std::string command;
    std::string body;
    std::vector<std::string> args; // "F" stands for the configuration file's path
    std::string config;            // its bytes as handed over; "" when there is none
};
inline const CommandCase command_cases[] = {
    {"test", R"({"config":{"a":1}})", {"test"}, ""},
    {"init", "{}", {"init", "-p", "F", "--skipBanner"}, "[]"},
    {"init",
     R"({"includeSensitive":true,"config":{"a":1}})",
     {"init", "-p", "F", "--skipBanner", "--includeSensitive"},
     "[]"},
    {"init", R"({"includeSensitive":"true"})", {"init", "-p", "F", "--skipBanner"}, "[]"},
    {"init", "[1]", {"init", "-p", "F", "--skipBanner"}, "[]"},
    {"import",
     R"({"config":{"b":1,"a":[]},"type":"x_specific","resourceTypes":["x",5,"y"]})",
     {"import", "x", "y", "--updateExisting", "-p", "F"},
     "{\n  \"a\": [],\n  \"b\": 1\n}"},
    {"import",
     R"({"config":null,"type":"all","resourceTypes":["x"]})",
     {"import", "--updateExisting", "-p", "F"},
     "null"},
    {"import",
     R"({"config":"s","type":"_specific","resourceTypes":["only"]})",
     {"import", "only", "--updateExisting", "-p", "F"},
     "\"s\""},
    {"refresh",
     R"({"config":{},"type":"a_specific","resourceTypes":"r"})",
     {"refresh", "-p", "F"},
     "{}"},
    {"refresh",
     R"({"config":[],"type":"a_specific","resourceTypes":["r","--x y"]})",
     {"refresh", "r", "--x y", "-p", "F"},
     "[]"},
    {"refresh", R"({"config":1,"type":5,"resourceTypes":["r"]})", {"refresh", "-p", "F"}, "1"},
    {"plan",
     R"({"config":[1,{"k":"v\n\"q\""}]})",
     {"plan", "-p", "F"},
     "[\n  1,\n  {\n    \"k\": \"v\\n\\\"q\\\"\"\n  }\n]"},
    {"Test",
     R"({"config":{"deep":{"x":[{}]}}})",
     {"Test", "-p", "F"},
     "{\n  \"deep\": {\n    \"x\": [\n      {}\n    ]\n  }\n}"},
};

// Commands that need a configuration, with bodies that do not hold one.
inline const std::pair<std::string, std::string> config_refusal_cases[] = {
    {"plan", "{}"},
    {"import", "[]"},
    {"refresh", "\"config\""},
    {"deploy", "null"},
    {"import", R"({"Config":1})"}};

} // namespace tarvex::test
