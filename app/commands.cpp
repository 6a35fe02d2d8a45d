#include "app/commands.h"

#include <QAction>

#include "app/documenthold.h"
#include "app/mainform.h"

QAction* TCommands::AddCommand(const char* name, const char* caption, const QKeySequence& key,
                               std::function<void()> run) {
  auto* a = new QAction(QString::fromUtf8(caption), &main_);
  a->setObjectName(QString::fromLatin1(name));
  if (!key.isEmpty()) {
    a->setShortcut(key);
    a->setShortcutContext(Qt::ApplicationShortcut);
  }
  connect(a, &QAction::triggered, this, [run = std::move(run)] {
    if (!TDocumentHold::Active()) run();
  });
  return a;
}
