#pragma once
// What the command sets of the main window share: each set (file, edit and
// selection, image, adjust, filters, print and scan) makes the actions of
// its menus, runs their handlers and reaches the frame for the documents,
// the status bar and questions to the user.

#include <functional>
#include <initializer_list>

#include <QKeySequence>
#include <QObject>

class QAction;
class TMainForm;

class TCommands : public QObject {
 public:
  TCommands(const TCommands&) = delete;
  TCommands& operator=(const TCommands&) = delete;

 protected:
  explicit TCommands(TMainForm& main) : main_(main) {}

  // One menu command: its action's object name, text, shortcut (empty for
  // none) and handler.
  template <typename Owner>
  struct TCommandItem {
    const char* name;
    const char* caption;
    QKeySequence key;
    void (Owner::*slot)();
  };
  // Makes the actions as children of the main window; a run that holds the
  // document (a scan, a filter) lets no command in.
  template <typename Owner>
  void AddCommands(std::initializer_list<TCommandItem<Owner>> items) {
    for (const TCommandItem<Owner>& it : items) {
      auto slot = it.slot;
      auto* owner = static_cast<Owner*>(this);
      AddCommand(it.name, it.caption, it.key, [owner, slot] { (owner->*slot)(); });
    }
  }
  QAction* AddCommand(const char* name, const char* caption, const QKeySequence& key, std::function<void()> run);

  TMainForm& main_;
};
