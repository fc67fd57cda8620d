/*
 * Feeds read_call a table of raw call texts and checks that each gives a command with its
 * arguments or a refusal with the exact error text. Arguments come back as JSON text, with a
 * missing or null value turned into an empty object.
 */
#include "platform/shell/envelope.h"

#include <string>

#include <gtest/gtest.h>

namespace platform_shell::envelope {
namespace {

TEST(Envelope, ReadsTheCallOrRefusesWithTheShellsError) {
  const std::string malformed = "malformed command call";
  const std::string not_object = "invalid args for command `ping`: expected an object";
  struct Case {
    std::string text;
    std::string command;  // empty: refused with `error`
    std::string args;
    std::string error;
  };
  // Arguments are parsed and written again, so keys come out sorted: {"b":1,"a":"x"} is expected
  // as {"a":"x","b":1}. A wrong type of args names the command in its error; a bad or missing cmd,
  // or broken JSON, gets the general one.
  const Case cases[] = {
      {R"({"cmd":"folder_info","args":{"b":1,"a":"x"}})", "folder_info", R"({"a":"x","b":1})", ""},
      {R"({"cmd":"ping","args":null})", "ping", "{}", ""},
      {R"({"cmd":"ping"})", "ping", "{}", ""},
      {R"({"cmd":"ping","args":[1]})", "", "", not_object},
      {R"({"cmd":"ping","args":"{}"})", "", "", not_object},
      {R"({"cmd":7,"args":{}})", "", "", malformed},
      {R"({"args":{}})", "", "", malformed},
      {R"(["ping",{}])", "", "", malformed},
      {R"({"cmd":"ping","args":{})", "", "", malformed},
      {"", "", "", malformed},
  };
  for (const Case& c : cases) {
    const auto call = read_call(c.text);
    if (c.command.empty()) {
      ASSERT_FALSE(call) << c.text;
      EXPECT_EQ(call.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(call) << c.text;
      EXPECT_EQ(call->command, c.command);
      EXPECT_EQ(call->args, c.args);
    }
  }
}

}  // namespace
}  // namespace platform_shell::envelope
