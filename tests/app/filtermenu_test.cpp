// The Filters menu as the plug-in folder builds it.
#include <gtest/gtest.h>

#include <fstream>

#include <QMenu>
#include <QToolButton>

#include "apptest.h"
#include "platform/pebuilder.h"
#include "pluginhost/piplbuilder.h"
#include "pluginhost/pspipl.h"

namespace {

using lftest::PEBuilder;
using lftest::PiPLBuilder;

class FilterMenu : public apptest::EditorTest {
 protected:
  void Module(const std::string& name, const std::vector<std::pair<std::string, std::string>>& filters) {
    PEBuilder pe;
    uint16_t id = 16000;
    for (const auto& [category, filter] : filters)
      pe.Add("PIPL", id++, PiPLBuilder::Filter(category, filter, "Main").Build());
    const auto bytes = pe.Build();
    std::ofstream(dir / "program" / "Plug-Ins" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // The sub-menus of the Filters menu with the texts of their items.
  std::vector<std::pair<std::string, std::vector<std::string>>> Menus() {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (QAction* a : Form().FilterMenu()->actions()) {
      if (!a->menu()) continue;
      std::vector<std::string> items;
      for (QAction* i : a->menu()->actions()) items.push_back(i->text().toStdString());
      out.push_back({a->text().toStdString(), items});
    }
    return out;
  }
};

TEST_F(FilterMenu, CategoriesAndNamesShowAsWritten) {
  Module("a.8bf", {{"Blur", "Soften"}, {"blur", "Motion"}, {"Salt & Pepper", "Grain & Dust"}});
  Module("b.8BF", {{"Last Filter", "Repeat me"}, {"Noise", "Hazelgrain..."}});
  using Menu = std::pair<std::string, std::vector<std::string>>;
  // Sorted by category then name (by byte value); "&" doubled so that it
  // shows instead of underlining the next letter.
  EXPECT_EQ(Menus(), (std::vector<Menu>{{"Blur", {"Soften", "Motion"}},
                                        {"Last Filter", {"Repeat me"}},
                                        {"Noise", {"Hazelgrain..."}},
                                        {"Salt && Pepper", {"Grain && Dust"}}}));
  // The repeat item stayed an item.
  EXPECT_EQ(Form().Filters().LastFilterAction()->menu(), nullptr);
  EXPECT_EQ(Form().Filters().LastFilterAction()->text(), QStringLiteral("Last &Filter"));
  EXPECT_EQ(Form().Filters().HazelgrainIndex, 2);  // "blur" sorts after every capital
  EXPECT_EQ(Form().Filters().PluginList().Count(), 5);
  EXPECT_EQ(Form().FilterMenu()->findChild<QAction*>("miNoPlugins"), nullptr);
  // With its filter found, the power bar's "hG" works on a document.
  auto* hG = Form().PowerBar()->findChild<QToolButton*>("LaunchhGSB");
  EXPECT_FALSE(hG->isEnabled());
  Form().File().New1Click();
  EXPECT_TRUE(hG->isEnabled());
}

// Modules that are not 32-bit cannot run: the menu says how many were
// found and why none shows, instead of that there are none.
TEST_F(FilterMenu, ModulesThatAreNot32BitAreCountedAndTheReasonGiven) {
  for (const char* name : {"a64.8bf", "b64.8bf"}) {
    PEBuilder pe;
    pe.SetMachine(0x8664);
    pe.Add("PIPL", 16000, PiPLBuilder::Filter("Blur", "Soften", "Main").Build());
    const auto bytes = pe.Build();
    std::ofstream(dir / "program" / "Plug-Ins" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  auto* none = Form().FilterMenu()->findChild<QAction*>("miNoPlugins");
  ASSERT_NE(none, nullptr);
  const std::string text = none->text().toStdString();
  EXPECT_NE(text.find("2 modules in "), std::string::npos) << text;
  EXPECT_NE(text.find("are not 32-bit, and only 32-bit modules run"), std::string::npos) << text;
  EXPECT_EQ(Form().Filters().PluginList().ModulesRead(), 2);
  EXPECT_EQ(Form().Filters().PluginList().ModulesForOtherMachines(), 2);
}

TEST_F(FilterMenu, RunningWithoutPlugInsSaysSoAndChangesNothing) {
  // The menu says where plug-ins go.
  auto* none = Form().FilterMenu()->findChild<QAction*>("miNoPlugins");
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->isEnabled());
  EXPECT_NE(none->text().toStdString().find((dir / "program" / "Plug-Ins").string()), std::string::npos)
      << none->text().toStdString();
  Form().File().New1Click();
  const auto before = Snapshot();
  EXPECT_FALSE(Form().Filters().RunFilter(Form().Filters().HazelgrainIndex, false));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("no filter plug-in"), std::string::npos);
  EXPECT_TRUE(apptest::SamePixels(*before, Picture()));
  EXPECT_EQ(Form().ActiveView()->Proc().UndoCount(), 0);
  EXPECT_FALSE(Form().ActiveChild()->Modified);
  EXPECT_EQ(Form().ActiveView()->GetLayersCount(), 1);
}

}  // namespace
