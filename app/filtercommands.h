#pragma once
// The Filters menu and filter runs: the picture goes to the plug-in as a
// 32-bit bitmap and comes back as a new layer above it, which the blend
// panel fades in before it is merged.

#include <memory>
#include <string>

#include "app/commands.h"

class QAction;

namespace lf {
class TPSPluginList;
class TPSFilterHost;
}  // namespace lf

class TFilterCommands : public TCommands {
 public:
  explicit TFilterCommands(TMainForm& main);
  ~TFilterCommands() override;

  // Sets up the filter host and fills the Filters menu from the plug-ins
  // in `folder` and below; a folder that cannot be read is reported.
  void LoadPlugins(const std::string& folder);
  void BuildFilterMenu(const std::string& folder, bool recurse);
  // Runs plug-in `index` on the active document; false when nothing changed.
  bool RunFilter(int index, bool repeat);
  // "Last Filter": the last plug-in run once more.
  void miLastFilterClick();
  // The power bar's "hG": the plug-in of that name.
  void LaunchhGSBClick();
  int LastFilter = -1;
  // -1 while no plug-in of that name was found.
  int HazelgrainIndex = -1;
  lf::TPSPluginList& PluginList() const { return *pluginList_; }
  lf::TPSFilterHost& FilterHost() const { return *filterHost_; }
  QAction* LastFilterAction() const { return lastFilterAction_; }
  // Set by the filter run's abort poll.
  bool FilterAbortRequested() const { return filterAbort_; }
  // The progress handler of filter runs (total ≤ 0 leaves the gauge idle).
  void FilterHostProgress(int done, int total);

 private:
  void FilterItemClick(int index);

  QAction* lastFilterAction_ = nullptr;
  std::unique_ptr<lf::TPSPluginList> pluginList_;
  std::unique_ptr<lf::TPSFilterHost> filterHost_;
  bool filterAbort_ = false;
};
