// Host facts: the OS identifier line, the machine identifier and the host name
// fallback, read from files the test owns.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "conf/identity.h"
#include "conf/settings.h"
#include "unit_support.h"

namespace vexo {
namespace {

using vexo::testing::TempDir;
using vexo::testing::writeFile;

struct OsReleaseCase {
  std::string content;
  std::string want;
};

// googletest finds this by the argument's namespace and uses it to show a failing case;
// PrintToString escapes the text, so a stray carriage return is visible.
void PrintTo(const OsReleaseCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.content);
}

class ParseOsReleaseId : public ::testing::TestWithParam<OsReleaseCase> {};

TEST_P(ParseOsReleaseId, TakesTheFirstIdLine) {
  EXPECT_EQ(parseOsReleaseId(GetParam().content), GetParam().want);
}

// Double quotes are stripped from both ends, however many, and kept inside: "a"b" becomes a"b.
// With a carriage return last, the closing quote is no longer at the end and stays, as in the
// centos row that ends in one. No ID= line at all gives linux, whereas an ID= line with nothing
// after it gives an empty string.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseOsReleaseId,
    ::testing::Values(
        OsReleaseCase{"NAME=\"CentOS Linux\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\n", "centos"},
        OsReleaseCase{"ID=ubuntu\n", "ubuntu"}, OsReleaseCase{"ID=ubuntu", "ubuntu"},
        OsReleaseCase{"ID='arch'\n", "'arch'"},
        OsReleaseCase{"ID=\"\"debian\"\"\n", "debian"}, OsReleaseCase{"ID=\"a\"b\"\n", "a\"b"},
        OsReleaseCase{"VERSION_ID=\"12\"\nID_LIKE=debian\nID=raspbian\n", "raspbian"},
        OsReleaseCase{"VERSION_ID=\"12\"\nID_LIKE=debian\n", "linux"},
        OsReleaseCase{"ID=first\nID=second\n", "first"},
        OsReleaseCase{" ID=indented\nid=lower\n#ID=comment\n", "linux"},
        OsReleaseCase{"", "linux"}, OsReleaseCase{"\n\n", "linux"},
        OsReleaseCase{"ID=\n", ""}, OsReleaseCase{"ID=", ""}, OsReleaseCase{"ID=\"\"\n", ""},
        // carriage returns stay part of the line, blanks after the value too
        OsReleaseCase{"NAME=x\r\nID=\"centos\"\r\nVERSION=7\r\n", "centos\"\r"},
        OsReleaseCase{"ID=ubuntu\r\n", "ubuntu\r"},
        OsReleaseCase{"ID=debian  \n", "debian  "},
        OsReleaseCase{"ID=\"fedora\" \t\n", "fedora\" \t"},
        OsReleaseCase{"ID= alpine\n", " alpine"}));

class HostFiles : public ::testing::Test {
 protected:
  // Neither file exists yet, so a test that writes none sees the fallback. The settings are global
  // to the process and are saved first for TearDown to put back.
  void SetUp() override {
    saved_ = settings();
    settings().machineIdPath = dir / "machine-id";
    settings().osReleasePath = dir / "os-release";
  }
  void TearDown() override { settings() = saved_; }
  TempDir dir;

 private:
  Settings saved_;
};

TEST_F(HostFiles, MachineIdIsTheFileTrimmed) {
  struct Case {
    std::string content, want;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // White space goes from both ends only, the blank in "abc def" stays, and an empty file gives an
  // empty identifier, not the host name.
  for (const Case& c : {Case{hex + "\n", hex}, Case{" \t\r\nabc def\v\f\r\n ", "abc def"},
                        Case{"", ""}, Case{"\n", ""}, Case{"no-newline", "no-newline"}}) {
    writeFile(dir / "machine-id", c.content);
    EXPECT_EQ(getMachineID(), c.want) << ::testing::PrintToString(c.content);
  }
}

TEST_F(HostFiles, UnreadableMachineIdFallsBackToTheHostName) {
  EXPECT_EQ(getMachineID(), "node_" + getHostname());
  // A directory at the path is there but cannot be read as a file; it must count as unreadable and
  // not as an empty file, which would give an empty identifier.
  ASSERT_EQ(::mkdir((dir / "machine-id").c_str(), 0755), 0);
  EXPECT_EQ(getMachineID(), "node_" + getHostname());
}

TEST_F(HostFiles, OsIdComesFromTheFileOrIsLinux) {
  EXPECT_EQ(getOS(), "linux");
  writeFile(dir / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\r\n");
  EXPECT_EQ(getOS(), "debian\r");
  writeFile(dir / "os-release", "NAME=x\n");
  EXPECT_EQ(getOS(), "linux");
}

}  // namespace
}  // namespace vexo
