// Command-line parsing cases.
#include "cmd/kestreld/flags.h"

#include <gtest/gtest.h>

namespace kestrel::kestreld {
namespace {

using Kind = ParseOutcome::Kind;

struct Case {
  std::vector<std::string> args;
  Kind kind;
  std::string cfg;
  bool version;
  std::string message;
  bool checkConfig = false;  // first line of the error text
};

TEST(Flags, Table) {
  const std::string def = kDefaultConfigPath;
  const Case cases[] = {
      {{}, Kind::Run, def, false, ""},
      {{"-cfg=a.yaml"}, Kind::Run, "a.yaml", false, ""},
      {{"--cfg=a.yaml"}, Kind::Run, "a.yaml", false, ""},
      {{"-cfg", "a.yaml"}, Kind::Run, "a.yaml", false, ""},
      {{"--cfg", "-odd"}, Kind::Run, "-odd", false, ""},
      {{"-cfg="}, Kind::Run, "", false, ""},
      {{"-version"}, Kind::Run, def, true, ""},
      {{"-version=false", "-cfg", "x"}, Kind::Run, "x", false, ""},
      {{"-cfg", "x", "-version"}, Kind::Run, "x", true, ""},
      {{"-check-config", "-cfg", "x"}, Kind::Run, "x", false, "", true},
      {{"--check-config=false"}, Kind::Run, def, false, "", false},
      {{"-check-config=maybe"}, Kind::Error, "", false,
       "invalid boolean value \"maybe\" for -check-config: parse error"},
      // Parsing stops at the first non-option; the rest is ignored.
      {{"serve", "-version"}, Kind::Run, def, false, ""},
      {{"-cfg", "x", "--", "-version"}, Kind::Run, "x", false, ""},
      {{"-", "-version"}, Kind::Run, def, false, ""},
      {{"-h"}, Kind::Help, def, false, ""},
      {{"--help"}, Kind::Help, def, false, ""},
      {{"-nope"}, Kind::Error, "", false, "flag provided but not defined: -nope"},
      {{"-cfg"}, Kind::Error, "", false, "flag needs an argument: -cfg"},
      {{"-version=maybe"}, Kind::Error, "", false,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---cfg=x"}, Kind::Error, "", false, "bad flag syntax: ---cfg=x"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    ParseOutcome o = ParseFlags(c.args, "kestreld");
    ASSERT_EQ(o.kind, c.kind);
    if (c.kind == Kind::Run) {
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
    if (c.kind == Kind::Error) {
      EXPECT_EQ(o.text.substr(0, o.text.find('\n')), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrel::kestreld
