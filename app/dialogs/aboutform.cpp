/*
 * Builds the whole about box in its constructor: the program's mark on the left, and on the right
 * a column of name, version, contact links and an OK button that closes it.
 */
#include "app/dialogs/aboutform.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/icons.h"
#include "app/settings.h"

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(18);
  auto* picture = new QLabel(this);
  picture->setPixmap(ProgramMark(96));
  // The label is as tall as the text column; without this the mark would be centred in it.
  picture->setAlignment(Qt::AlignTop);
  layout->addWidget(picture);
  auto* text = new QVBoxLayout;
  auto* product = new QLabel(QStringLiteral("Lumaforge"), this);
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(19);
  f.setBold(true);
  product->setFont(f);
  text->addWidget(product);
  versionLabel_ = new QLabel(QString::fromLatin1(VersionText), this);
  versionLabel_->setObjectName(QStringLiteral("VersionLabel"));
  text->addWidget(versionLabel_);
  text->addSpacing(8);
  text->addWidget(new QLabel(QStringLiteral("Contact us:"), this));
  for (const char* link : {"<a style=\"color:#5b9bd5\" href=\"https://lumaforge.org/\">https://lumaforge.org/</a>",
                           "<a style=\"color:#5b9bd5\" href=\"mailto:team@lumaforge.org\">team@lumaforge.org</a>"}) {
    auto* l = new QLabel(QString::fromLatin1(link), this);
    // Without this a click would only emit linkActivated, which nothing here handles.
    l->setOpenExternalLinks(true);
    text->addWidget(l);
  }
  text->addWidget(new QLabel(QStringLiteral("Lumaforge developers, 2026"), this));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  // Takes up spare height, so the button stays at the bottom when the box grows.
  text->addStretch(1);
  text->addWidget(buttons);
  layout->addLayout(text);
}
