// Command-line parsing cases.
#include "cmd/kestreld/flags.h"

#include <gtest/gtest.h>

namespace kestrel::kestreld {
namespace {

using Kind = ParseOutcome::Kind;

// Runs ParseFlags over a table of command lines and compares each outcome with the one its row
// expects. Every row is checked for its kind first. Run rows then compare the three flags, while
// help and error rows look for pieces of the usage text, and error rows also match the message.
struct Case {
  std::vector<std::string> args;
  Kind kind;
  std::string cfg;
  bool version;
  // Compared only in kError rows, with the text before the first line feed, so the usage text that
  // follows stays out of it.
  std::string message;
  // Last and defaulted, so that a row can leave it out and then expects false.
  bool checkConfig = false;  // first line of the error text
};

TEST(Flags, Table) {
  const std::string def = kDefaultConfigPath;
  const Case cases[] = {
      {{}, Kind::kRun, def, false, ""},
      {{"-cfg=a.yaml"}, Kind::kRun, "a.yaml", false, ""},
      {{"--cfg=a.yaml"}, Kind::kRun, "a.yaml", false, ""},
      {{"-cfg", "a.yaml"}, Kind::kRun, "a.yaml", false, ""},
      {{"--cfg", "-odd"}, Kind::kRun, "-odd", false, ""},
      {{"-cfg="}, Kind::kRun, "", false, ""},
      {{"-version"}, Kind::kRun, def, true, ""},
      {{"-version=false", "-cfg", "x"}, Kind::kRun, "x", false, ""},
      {{"-cfg", "x", "-version"}, Kind::kRun, "x", true, ""},
      {{"-check-config", "-cfg", "x"}, Kind::kRun, "x", false, "", true},
      {{"--check-config=false"}, Kind::kRun, def, false, "", false},
      {{"-check-config=maybe"},
       Kind::kError,
       "",
       false,
       "invalid boolean value \"maybe\" for -check-config: parse error"},
      // Parsing stops at the first non-option; the rest is ignored.
      {{"serve", "-version"}, Kind::kRun, def, false, ""},
      {{"-cfg", "x", "--", "-version"}, Kind::kRun, "x", false, ""},
      {{"-", "-version"}, Kind::kRun, def, false, ""},
      {{"-h"}, Kind::kHelp, def, false, ""},
      {{"--help"}, Kind::kHelp, def, false, ""},
      {{"-nope"}, Kind::kError, "", false, "flag provided but not defined: -nope"},
      {{"-cfg"}, Kind::kError, "", false, "flag needs an argument: -cfg"},
      {{"-version=maybe"}, Kind::kError, "", false, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---cfg=x"}, Kind::kError, "", false, "bad flag syntax: ---cfg=x"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    // Names the row in a failure's output: the arguments "-cfg" and "x" show as [-cfg][x].
    SCOPED_TRACE(label);
    ParseOutcome o = ParseFlags(c.args, "kestreld");
    // A wrong kind ends the whole test here, as the checks below are chosen by kind; a failed
    // EXPECT lets the later rows run.
    ASSERT_EQ(o.kind, c.kind);
    if (c.kind == Kind::kRun) {
      EXPECT_EQ(o.flags.cfg, c.cfg);
      EXPECT_EQ(o.flags.version, c.version);
      EXPECT_EQ(o.flags.checkConfig, c.checkConfig);
    } else {
      EXPECT_NE(o.text.find("Usage of kestreld:"), std::string::npos);
      EXPECT_NE(o.text.find("Path to the YAML configuration file (default \"/etc/kestrel.d/kestrel.yaml\")"),
                std::string::npos);
      EXPECT_NE(o.text.find("Show version information and exit"), std::string::npos);
      EXPECT_NE(o.text.find("  -check-config\n    \tCheck the configuration"), std::string::npos);
    }
    if (c.kind == Kind::kError) {
      EXPECT_EQ(o.text.substr(0, o.text.find('\n')), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrel::kestreld
