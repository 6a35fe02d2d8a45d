/*
 * Turns the parameters held by a document's IO component into display text and shows it in three
 * dialogs: an editable IPTC grid, a read-only EXIF list and a read-only information box. Free
 * functions build the texts from plain values, and the dialogs place them in widgets. The
 * parameters belong to the document, so the dialogs fetch them through DocumentParams when needed
 * and must cope with a null result. The IPTC constructor records in shown_ what each grid row
 * displayed, and OK compares the grid with that record to decide which items to rewrite. Each
 * dialog is also tied to its document's destruction, which closes it.
 */
#include "app/dialogs/infodialogs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QDialogButtonBox>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/childform.h"
#include "app/documenthost.h"
#include "app/imageview.h"
#include "app/settings.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iesystem.h"

namespace {

const QString kNotKnown = QStringLiteral("Not known");

// The parameters of a document's IO component.
TIOParamsVals* DocumentParams(TChildForm* document) {
  // The result is borrowed from the IO component and is null when there is no document or no view,
  // so every caller tests it before use.
  return document && document->View() ? document->View()->IO().Params.get() : nullptr;
}

// A dialog of a document closes (as Cancel) when its document closes.
void CloseWithDocument(QDialog* dialog, TChildForm* document) {
  // The dialog is the context object, so Qt drops the connection if the dialog goes first. The
  // signal comes from the QObject destructor, when the TChildForm part is already gone: whatever
  // runs on reject must not touch the document.
  if (document) QObject::connect(document, &QObject::destroyed, dialog, &QDialog::reject);
}

// The default locale's separator may be a string, while the formatting functions take one
// character, so its first character is used, with "." for an empty one.
QChar UserDecimalPoint() {
  const QString point = QLocale().decimalPoint();
  return point.isEmpty() ? QChar('.') : point.front();
}

struct TCodeText {
  int32_t code;
  const char* text;
};

// Scans the table in order and returns the first match. A code outside the table gives "Not
// known", so odd values from a file still produce a line.
QString CodeText(std::initializer_list<TCodeText> table, int32_t code) {
  for (const TCodeText& e : table)
    if (e.code == code) return QString::fromLatin1(e.text);
  return kNotKnown;
}

// The IPTC list holds its texts as UTF-8; a dataset of other bytes is
// shown byte for byte as Latin-1.
QString IptcText(const std::string& bytes) {
  // Invalid bytes decode to replacement characters, so encoding the result again gives different
  // bytes, and that difference reveals text that is not UTF-8. A lone byte E9 comes back as EF BF
  // BD, fails the comparison and is shown as the Latin-1 "é".
  const QString utf8 = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
  if (utf8.toUtf8() == QByteArray(bytes.data(), qsizetype(bytes.size()))) return utf8;
  return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
}

struct TIptcRow {
  int dataSet;
  const char* caption;  // UTF-8
};

// The position in this table is the grid row, and the captions of repeated datasets are looked up
// here too. The array size is fixed by kRows: change both together, since a missing entry would be
// zero-filled and leave a null caption.
constexpr TIptcRow kIptcRows[TIPTCForm::kRows] = {
    {5, "Object name (max 64 chars)"},
    {120, "Caption/Abstract (max 2000 chars"},
    {25, "Keywords (separate with \";\")"},
    {40, "Special Instructions (max 256 chars)"},
    {55, "Date Created (CCYYMMDD)"},
    {60, "Time Created (HHMMSS\u00B1HHMM)"},
    {80, "By-line (max 32 chars)"},
    {85, "By-line Title (max 32 chars)"},
    {90, "City"},
    {95, "Province/State"},
    {100, "Country/Primary Location Code"},
    {101, "Country/Primary Location Name"},
    {103, "Original Transmission Reference"},
    {110, "Credit (max 32 chars)"},
    {115, "Source (max 32 chars)"},
    {122, "Writer/Editor (max 32 chars)"},
    {7, "Edit status"},
    {10, "Urgency (1 numeric char)"},
    {15, "Category (3 chars)"},
    {20, "Supplemental Category"},
    {22, "Fixture Identifier"},
    {30, "Release Date (CCYYMMDD)"},
    {35, "Release Time (HHMMSS\u00B1HHMM)"},
    {45, "Reference Service"},
    {47, "Reference Date (CCYYMMDD)"},
    {50, "Reference Number"},
    {65, "Originating Program"},
    {70, "Program Version"},
    {75, "Object Cycle (a=morning, b=evening, c=both)"},
    {116, "Copyright Notice (max 128 chars)"},
    {130, "Image Type"},
};

// Every lookup and every addition in the IPTC dialog names this record, so items of other records
// are neither shown nor changed.
constexpr int32_t kIptcRecord = 2;

// 2^bits in decimal, exact up to 127 bits.
QString PowerOfTwoText(int bits) {
  // The shift is defined for 0 to 127 bits only, and the caller keeps to that range. Digits come
  // out lowest first and are prepended: 8 bits give 256, taken as 6, then 5, then 2.
  unsigned __int128 v = static_cast<unsigned __int128>(1) << bits;
  QString out;
  do {
    out.prepend(QChar('0' + int(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

}  // namespace

// --- texts ---

QString FloatToFixedText(double value, int decimals, int precision, QChar decimalPoint) {
  if (std::isnan(value)) return QStringLiteral("NAN");
  if (std::isinf(value)) return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
  // The limits keep both counts usable by QString::number; a precision of at least 1 also keeps
  // precision - 1 below from going negative.
  decimals = std::clamp(decimals, 0, 18);
  precision = std::clamp(precision, 1, 18);
  // QString::number writes "." whatever the locale, so the code below can search for it; the
  // caller's separator is put in last.
  QString text = QString::number(value, 'f', decimals);
  const bool negative = text.startsWith('-');
  const QString digits = negative ? text.mid(1) : text;
  const qsizetype dot = digits.indexOf('.');
  const qsizetype integerDigits = dot < 0 ? digits.size() : dot;
  // The digits are counted after rounding, so a value can cross the limit by being rounded up.
  // With 1 decimal and precision 2, 99.96 becomes "100.0", whose three integer digits exceed 2,
  // and the result is "1E2".
  if (integerDigits > precision) {
    const QString e = QString::number(value, 'e', precision - 1);  // "-1.23457e+07"
    const qsizetype at = e.indexOf('e');
    QString mantissa = e.left(at);
    // Zeros are stripped only when there is a point, otherwise a mantissa digit could be lost.
    // "1.50000" becomes "1.5", and "1.00000" becomes "1." and then "1".
    if (mantissa.contains('.')) {
      while (mantissa.endsWith('0')) mantissa.chop(1);
      if (mantissa.endsWith('.')) mantissa.chop(1);
    }
    // Passing the exponent through toInt drops its plus sign and leading zeros: 12345678 at
    // precision 6 gives "1.23457e+07" and ends as "1.23457E7".
    return mantissa.replace('.', decimalPoint) + 'E' + QString::number(e.mid(at + 1).toInt());
  }
  // A small negative value can round to zero and keep its sign: -0.04 with 1 decimal gives "-0.0",
  // which is replaced by "0.0".
  if (negative && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c == '0' || c == '.'; }))
    text = digits;
  return text.replace('.', decimalPoint);
}

// Without EXIF data the list is a single explanatory line. Otherwise the line order is fixed here,
// numbers go through FloatToFixedText with the user's separator, and coded values go through
// CodeText.
QStringList ExifSummaryLines(const TIOParamsVals& p, QChar point) {
  if (!p.EXIF_HasEXIFData) return {QStringLiteral("There is no EXIF data in this file.")};
  // A reciprocal time makes sense for exposures of up to a second; longer
  // ones would read 1/0, and a missing time (0) has no reciprocal.
  const double t = p.EXIF_ExposureTime;
  // An exposure of 0.004 s reads "1/250" and one of 2.5 s reads "2.5 s". NaN fails both
  // comparisons, and zero, negative and infinite times fail a test as well, so they all end as
  // "Not known".
  QString time;
  if (t > 0 && t <= 1)
    time = QStringLiteral("Time: 1/") + FloatToFixedText(1 / t, 0, 6, point);
  else if (t > 1 && std::isfinite(t))
    time = QStringLiteral("Time: ") + FloatToFixedText(t, 1, 6, point) + QStringLiteral(" s");
  else
    time = QStringLiteral("Time: ") + kNotKnown;
  return {
      QStringLiteral("Model: ") + QString::fromStdString(p.EXIF_Model),
      QStringLiteral("Date/Time: ") + QString::fromStdString(p.EXIF_DateTime),
      QStringLiteral("Aperture: ") + FloatToFixedText(p.EXIF_FNumber, 1, 2, point),
      time,
      QStringLiteral("ISO: ") + QString::number(p.GetEXIF_ISOSpeedRatings(0)),
      QStringLiteral("Focal lenght: ") + FloatToFixedText(p.EXIF_FocalLength, 1, 4, point),
      QStringLiteral("Exposure Bias: ") + FloatToFixedText(p.EXIF_ExposureBiasValue, 1, 4, point),
      QStringLiteral("Image width: ") + QString::number(p.EXIF_ExifImageWidth),
      QStringLiteral("Image height: ") + QString::number(p.EXIF_ExifImageHeight),
      QStringLiteral("Exposure Program: ") + CodeText({{1, "Manual control"},
                                                       {2, "Program normal"},
                                                       {3, "Aperture priority"},
                                                       {4, "Shutter priority"},
                                                       {5, "Program creative (slow program)"},
                                                       {6, "Program action(high-speed program)"},
                                                       {7, "Portrait mode"},
                                                       {8, "Landscape mode"}},
                                                      p.EXIF_ExposureProgram),
      QStringLiteral("Metering mode: ") + CodeText({{0, "Unknown"},
                                                    {1, "Average"},
                                                    {2, "Center-weight"},
                                                    {3, "Spot"},
                                                    {4, "Multi-spot"},
                                                    {5, "Multi-segment"},
                                                    {6, "Partial"},
                                                    {255, "Other"}},
                                                   p.EXIF_MeteringMode),
      QStringLiteral("Light source: ") +
          CodeText({{0, "Auto"}, {1, "Daylight"}, {2, "Fluorescent"}, {3, "Tungsten"}, {10, "Flash"}, {255, "Other"}},
                   p.EXIF_LightSource),
      QStringLiteral("Flash: ") + CodeText({{0, "Off"},
                                            {16, "Off"},
                                            {1, "Flash fired"},
                                            {5, "Flash fired, strobe return not detected"},
                                            {7, "Flash fired, strobe return detected"}},
                                           p.EXIF_Flash),
      QStringLiteral("Compression ratio: ") + FloatToFixedText(p.EXIF_CompressedBitsPerPixel, 0, 8, point),
      QStringLiteral("EXIF version: ") + QString::fromStdString(p.EXIF_ExifVersion),
  };
}

// The 4 × 8 layout is answered first with a fixed text, so it is not counted as 2^32. Other
// layouts multiply samples by bits: 1 × 8 gives 256, 3 × 8 gives 16777216, and 4 × 32 makes 128
// bits, one past the exact range, so it reads "2^128".
QString ColorCountText(int32_t samplesPerPixel, int32_t bitsPerSample) {
  if (samplesPerPixel == 4 && bitsPerSample == 8) return QStringLiteral(" 16 million colors ");
  if (samplesPerPixel <= 0 || bitsPerSample <= 0) return kNotKnown;
  // Deep layouts (48 and 64 bits) pass 32 bits: the count is exact up to
  // 127 bits and written as a power beyond.
  const int64_t bits = int64_t(samplesPerPixel) * bitsPerSample;
  if (bits > 127) return QStringLiteral("2^") + QString::number(bits);
  return PowerOfTwoText(int(bits));
}

// The division truncates, so 2047 bytes still read "1 Kb".
QString ByteCountText(int64_t bytes) {
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" bytes");
  return QString::number(bytes / 1024) + QStringLiteral(" Kb");
}

// An empty or negative size gives 0, which also keeps the later division by height valid. The
// rounding works in 32-bit units: a 24-bit row 10 pixels wide has 240 bits, (240 + 31) / 32 is 8
// units, so 32 bytes; a 1-bit row of that width takes 4 bytes. Computing in 64 bits keeps the row
// size itself from overflowing.
int64_t DibMemorySize(int32_t width, int32_t height, int32_t samplesPerPixel, int32_t bitsPerSample) {
  if (width <= 0 || height <= 0) return 0;
  const int64_t bitsPerPixel = samplesPerPixel == 1 && bitsPerSample == 1 ? 1 : 24;
  const int64_t rowSize = (int64_t(width) * bitsPerPixel + 31) / 32 * 4;
  // Sizes come from the file: a product past 63 bits is held at the top.
  if (rowSize > std::numeric_limits<int64_t>::max() / height) return std::numeric_limits<int64_t>::max();
  return rowSize * height;
}

TInfoTexts InfoTexts(const TIOParamsVals& p, const std::string& fileName) {
  TInfoTexts t;
  t[irFileName] = QFileInfo(QString::fromStdString(fileName)).fileName();
  t[irImageSize] = QStringLiteral("%1 x %2 pixels").arg(p.Width).arg(p.Height);
  // The two resolutions are shown as stored, without conversion.
  t[irDPI] = QStringLiteral("%1 x %2 dpi").arg(p.DpiX).arg(p.DpiY);
  t[irColor] = ColorCountText(p.SamplesPerPixel, p.BitsPerSample) + QStringLiteral(" Colors (") +
               QString::number(int64_t(p.SamplesPerPixel) * p.BitsPerSample) + QStringLiteral(" bit)");
  // A negative size stands for "no size": for a document without a file name, or when the size
  // query returns a negative number, the file size row stays empty.
  const int64_t size = fileName.empty() ? -1 : IEGetFileSize(fileName);
  if (size >= 0) t[irFileSize] = ByteCountText(size);
  t[irMemory] = ByteCountText(DibMemorySize(p.Width, p.Height, p.SamplesPerPixel, p.BitsPerSample));
  t[irCompression] = QString::fromStdString(p.GetFormatInfoText());
  return t;
}

// --- IPTC ---

int TIPTCForm::DataSet(int row) { return kIptcRows[row].dataSet; }

// An unknown dataset returns 0, which is also the real row of dataset 5, so callers must pass only
// numbers from the table.
int TIPTCForm::RowOfDataSet(int dataSet) {
  for (int row = 0; row < kRows; ++row)
    if (DataSet(row) == dataSet) return row;
  return 0;
}
QString TIPTCForm::Caption(int row) { return QString::fromUtf8(kIptcRows[row].caption); }

TIPTCForm::TIPTCForm(TDocumentHost* host, TChildForm* document)
    : QDialog(host->HostWindow()), host_(host), document_(document) {
  setWindowTitle(QStringLiteral("IPTC Information"));
  CloseWithDocument(this, document);
  auto* layout = new QVBoxLayout(this);
  grid_ = new QTableWidget(kRows, 2, this);
  grid_->setObjectName(QStringLiteral("StringGrid1"));
  grid_->setHorizontalHeaderLabels({QStringLiteral("Category"), QStringLiteral("Notes")});
  grid_->verticalHeader()->hide();
  grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  grid_->horizontalHeader()->setDefaultSectionSize(256);
  grid_->horizontalHeader()->setStretchLastSection(true);
  grid_->verticalHeader()->setDefaultSectionSize(std::max(16, fontMetrics().height() + 6));
  grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // With no parameters the loop still adds all fixed rows, with empty texts, so the grid keeps its
  // layout.
  TIOParamsVals* params = DocumentParams(document);
  std::vector<TShownRow> further;  // the second and later items of a dataset
  for (int row = 0; row < kRows; ++row) {
    // The item number counts within the dataset and is not an index into the whole list. OK uses
    // it to find the same item again after other rows have added or removed some.
    TShownRow shown{DataSet(row), 0, {}};
    if (params) {
      const TIEIPTCInfoList& list = params->IPTC_Info;
      const std::vector<int32_t> items = list.IndicesOf(kIptcRecord, shown.dataSet);
      if (shown.dataSet == kKeywords) {
        QStringList words;
        // All keyword items are joined into one cell, for example "sea; sky", which OK splits
        // again at the semicolons.
        for (int32_t i : items) words << IptcText(list.GetStringItem(i));
        shown.text = words.join(QStringLiteral("; "));
      } else {
        // An absent dataset reads empty.
        if (!items.empty()) shown.text = IptcText(list.GetStringItem(items[0]));
        // The first item is already in the fixed row, so counting starts at 1: a dataset with
        // three items gets two further rows.
        for (size_t k = 1; k < items.size(); ++k)
          further.push_back({shown.dataSet, int(k), IptcText(list.GetStringItem(items[k]))});
      }
    }
    shown_.push_back(shown);
  }
  // Adding the further rows after the fixed ones makes an index in shown_ equal to the grid row;
  // OK depends on this match.
  shown_.insert(shown_.end(), further.begin(), further.end());
  grid_->setRowCount(int(shown_.size()));
  for (int row = 0; row < int(shown_.size()); ++row) {
    // Further rows lie beyond the caption table, so they borrow the caption of the fixed row with
    // the same dataset.
    const int fixedRow = row < kRows ? row : RowOfDataSet(shown_[size_t(row)].dataSet);
    auto* caption = new QTableWidgetItem(Caption(fixedRow));
    // Captions are locked because rows are identified by position through shown_; only the text
    // column can be edited.
    caption->setFlags(caption->flags() & ~Qt::ItemIsEditable);
    grid_->setItem(row, 0, caption);
    grid_->setItem(row, 1, new QTableWidgetItem(shown_[size_t(row)].text));
  }
  layout->addWidget(grid_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TIPTCForm::OKButtonClick);
  connect(buttons, &QDialogButtonBox::rejected, this, &TIPTCForm::CancelButtonClick);
  layout->addWidget(buttons);
  resize(560, 460);
}

void TIPTCForm::OKButtonClick() {
  // The guarded document pointer is null once the document has gone; then nothing is written and
  // the dialog just closes.
  if (TIOParamsVals* params = DocumentParams(document_)) {
    TIEIPTCInfoList& list = params->IPTC_Info;
    bool edited = false;
    for (int row = 0; row < int(shown_.size()); ++row) {
      const TShownRow& shown = shown_[size_t(row)];
      const QString text = grid_->item(row, 1) ? grid_->item(row, 1)->text() : QString();
      // Indices are fetched afresh for each row, because adding or deleting items for an earlier
      // row can make older ones stale.
      std::vector<int32_t> items = list.IndicesOf(kIptcRecord, shown.dataSet);
      // Every row of the table has its dataset, empty when absent.
      if (items.empty()) items.push_back(list.AddStringItem(kIptcRecord, shown.dataSet, ""));
      // A row left alone keeps its bytes, whatever they are.
      if (text == shown.text) continue;
      edited = true;
      // For datasets other than keywords, a row stands for one item, so the typed text replaces
      // that item whole, semicolons included. It is stored as UTF-8, even if the old bytes were
      // shown as Latin-1.
      if (shown.dataSet != kKeywords) {
        if (size_t(shown.item) < items.size())
          list.SetStringItem(items[size_t(shown.item)], text.toUtf8().toStdString());
        continue;
      }
      // One keyword an item: the first items take the new words, the
      // items left over go (all but one, left empty, when there are none).
      QStringList words;
      // Blank pieces and surrounding spaces are dropped: "sea; ; sky " gives the two words "sea"
      // and "sky".
      for (const QString& w : text.split(QLatin1Char(';')))
        if (!w.trimmed().isEmpty()) words << w.trimmed();
      // Existing items are reused before new ones are added: with items a and b and the words x,
      // y, z, the first two are overwritten and z is added.
      for (size_t k = 0; k < size_t(words.size()); ++k) {
        if (k < items.size())
          list.SetStringItem(items[k], words[qsizetype(k)].toUtf8().toStdString());
        else
          list.AddStringItem(kIptcRecord, shown.dataSet, words[qsizetype(k)].toUtf8().toStdString());
      }
      // Index 0 is valid here because an absent dataset was given an empty item above.
      if (words.isEmpty()) list.SetStringItem(items[0], "");
      // Deletion runs from the last item down, so with ascending indices a removal does not shift
      // those still to be deleted. With five items and two words, items 4, 3 and 2 go; the lower
      // bound of 1 keeps the emptied item when there are no words.
      for (size_t k = items.size(); k-- > std::max<size_t>(1, size_t(words.size()));) list.Delete(items[k]);
    }
    // The texts reach the file only when the document is saved: a changed
    // text asks to be saved like any other edit.
    if (edited) host_->MarkModified(document_);
  }
  accept();
}

void TIPTCForm::CancelButtonClick() { reject(); }

// --- EXIF ---

TExifForm::TExifForm(TDocumentHost* host, TChildForm* document) : QDialog(host->HostWindow()), document_(document) {
  setWindowTitle(QStringLiteral("EXIF Information"));
  CloseWithDocument(this, document);
  auto* layout = new QVBoxLayout(this);
  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName(QStringLiteral("bsSkinMemo1"));
  memo_->setReadOnly(true);
  memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(14);
  memo_->setFont(f);
  layout->addWidget(memo_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  resize(380, 400);
  // Fills the memo at once, so it has its text before the first activation event.
  FormActivate();
}

// Rebuilds the whole text from the current parameters. If the document or its parameters are gone,
// the memo keeps what it last showed.
void TExifForm::FormActivate() {
  const TIOParamsVals* params = DocumentParams(document_);
  if (!params) return;
  memo_->setPlainText(ExifSummaryLines(*params, UserDecimalPoint()).join('\n'));
}

// Qt sends ActivationChange both when the window gains and when it loses activation; the
// isActiveWindow test limits the rebuild to gaining it. The event is still passed on to the base
// class.
void TExifForm::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
  QDialog::changeEvent(event);
}

// --- image information ---

TInfoForm::TInfoForm(TDocumentHost* host, TChildForm* document) : QDialog(host->HostWindow()), host_(host) {
  setWindowTitle(QStringLiteral("Image Information"));
  CloseWithDocument(this, document);
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  // Each entry holds an object name and a label. The order must follow TInfoRow, since the row
  // number also selects the text from InfoTexts and the widget returned by Value.
  static constexpr const char* kRows[irCount][2] = {{"InfoFileName", "Name:"},
                                                    {"InfoImageSize", "Image size:"},
                                                    {"InfoDPI", "DPI:"},
                                                    {"InfoColor", "Color:"},
                                                    {"InfoFileSize", "File Size:"},
                                                    {"InfoMemory", "Memory:"},
                                                    {"InfoCompression", "Compression:"}};
  for (int row = 0; row < irCount; ++row) {
    grid->addWidget(new QLabel(QString::fromLatin1(kRows[row][1]), this), row, 0, Qt::AlignRight);
    auto* value = new QLineEdit(this);
    value->setObjectName(QString::fromLatin1(kRows[row][0]));
    value->setReadOnly(true);
    value->setMinimumWidth(260);
    grid->addWidget(value, row, 1);
    values_[size_t(row)] = value;
  }
  layout->addLayout(grid);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  // The document is dereferenced only inside this branch, where non-null parameters prove that it
  // exists. Otherwise the value boxes stay empty.
  if (const TIOParamsVals* params = DocumentParams(document)) {
    const TInfoTexts texts = InfoTexts(*params, document->FileName);
    for (int row = 0; row < irCount; ++row) values_[size_t(row)]->setText(texts[size_t(row)]);
  }
}

// Accepting and rejecting both pass through here, including the reject sent when the document is
// destroyed, so this uses the host and not the document. The position is written to the host's
// settings before the base class hides the dialog and reports the result.
void TInfoForm::done(int result) {
  TDialogPos& pos = host_->EditorSettings().Dialogs[dkInfo];
  // The client area's place, as the dialog is put back there.
  pos.Top = geometry().top();
  pos.Left = geometry().left();
  pos.RolledUp = false;
  QDialog::done(result);
}
