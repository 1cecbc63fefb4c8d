// The two print forms, each line leaving in a single write(2).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "base/json.h"
#include "unit_support.h"

namespace vexo {
namespace {

using ::testing::ElementsAre;
using vexo::testing::ConsoleCapture;

TEST(Println, JoinsOperandsWithSingleSpacesInOneWrite) {
  ConsoleCapture cap;
  println("❌ 配置文件不存在:", std::string("/etc/vexo/client.json"));
  println("only");
  // Three operands take two separators, so the two empty ones leave two spaces before "x". The
  // check compares the list of writes, not the joined text, which shows that a call did not split
  // its line.
  println("", "", "x");  // empty operands still take their separator
  EXPECT_THAT(cap.writes(),
              ElementsAre("❌ 配置文件不存在: /etc/vexo/client.json\n", "only\n", "  x\n"));
}

TEST(Println, OperandsWithTheirOwnLineBreaksStayOneWrite) {
  ConsoleCapture cap;
  // The line breaks inside the operands must not split the output; a flush at a line break would
  // give several elements in writes().
  println("a\nb", "{\n  \"k\": 1\n}");
  EXPECT_EQ(cap.writes(), std::vector<std::string>{"a\nb {\n  \"k\": 1\n}\n"});
}

TEST(Println, JsonOperandsPrintInTheirTextForm) {
  ConsoleCapture cap;
  const Json obj = Json::parse(R"({"b":[1,"two",null],"a":1e6})");
  const Json text = "plain \"text\"";
  const Json* absent = nullptr;
  const Json null = nullptr;
  // A null Json pointer and a Json holding null both print as <nil>. Object keys come out sorted,
  // a before b, though the source has b first, and 1e6 becomes 1e+06.
  println("message:", text, absent, null, obj, Json(true), Json(1.5e-5), 42);
  EXPECT_EQ(cap.text(),
            "message: plain \"text\" <nil> <nil> map[a:1e+06 b:[1 two <nil>]] true 1.5e-05 42\n");
}

TEST(Printfmt, FillsPlaceholdersInOrderInOneWrite) {
  ConsoleCapture cap;
  printfmt("   ⚠️  添加 peer %s 失败: %s\n", std::string("100.64.0.5"), "exit status 1");
  printfmt("🔄 对等节点已更新: +%d ~%d -%d\n", 1, 0, 12);
  // A Json number fills %d in the form println gives it, 1e+06, and a null pointer fills %s as
  // <nil>.
  printfmt("%s|%d|%s\n", Json("x"), Json(1e6), static_cast<const Json*>(nullptr));
  printfmt("no placeholders, no newline");
  EXPECT_THAT(cap.writes(),
              ElementsAre("   ⚠️  添加 peer 100.64.0.5 失败: exit status 1\n",
                          "🔄 对等节点已更新: +1 ~0 -12\n", "x|1e+06|<nil>\n",
                          "no placeholders, no newline"));
}

TEST(Printfmt, ArgumentTextIsNotScannedForPlaceholders) {
  ConsoleCapture cap;
  // If substituted text were scanned again, "b" would land inside the first brackets.
  printfmt("[%s] [%s]\n", "50%s done %d", "b");
  EXPECT_EQ(cap.text(), "[50%s done %d] [b]\n");
}

TEST(Println, LongLineIsStillOneWrite) {
  ConsoleCapture cap;
  const std::string big(3000, 'x');  // below PIPE_BUF, so the kernel keeps it atomic
  println(big, big.size());
  EXPECT_EQ(cap.writes(), std::vector<std::string>{big + " 3000\n"});
}

}  // namespace
}  // namespace vexo
