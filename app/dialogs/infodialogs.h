#pragma once
// The information dialogs of a document: the IPTC editor, the EXIF summary
// and the image information box. All three read the parameters of the
// document's IO component, that is what the file held when it was last
// loaded or saved, not measurements of the picture as edited.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QStringList>

class QLineEdit;
class QPlainTextEdit;
class QTableWidget;
class TChildForm;
class TIOParamsVals;
class TDocumentHost;

// --- the texts, apart from the widgets ---

// `value` with exactly `decimals` digits after the decimal point (rounded),
// or, when the integer part needs more than `precision` digits, in
// exponent notation with at most `precision` significant digits ("1.5E7").
// A negative zero loses its sign; NaN and infinities read "NAN", "INF",
// "-INF".
QString FloatToFixedText(double value, int decimals, int precision, QChar decimalPoint = QChar('.'));

// The lines of the EXIF summary; `decimalPoint` is the user's separator.
QStringList ExifSummaryLines(const TIOParamsVals& params, QChar decimalPoint);

// The colour count of the information box for a sample layout: exact for
// up to 127 bits, "2^n" beyond, "Not known" for a layout that makes no
// sense.
QString ColorCountText(int32_t samplesPerPixel, int32_t bitsPerSample);
// "n bytes" below 1024, else "n Kb" (n div 1024).
QString ByteCountText(int64_t bytes);
// The size of a bottom-up device-independent bitmap of the picture: one
// bit per pixel for 1-bit files, 24 for every other; rows padded to 32
// bits.
int64_t DibMemorySize(int32_t width, int32_t height, int32_t samplesPerPixel, int32_t bitsPerSample);

// The seven values of the information box, in the order of its rows.
enum TInfoRow { irFileName, irImageSize, irDPI, irColor, irFileSize, irMemory, irCompression, irCount };
using TInfoTexts = std::array<QString, irCount>;
// The values for a document with parameters `params` stored in `fileName`
// (absolute; empty for a document never saved).
TInfoTexts InfoTexts(const TIOParamsVals& params, const std::string& fileName);

// --- the dialogs ---

// The IPTC editor: one row per dataset of record 2, the caption beside the
// text. OK writes every row back into the document's list.
class TIPTCForm : public QDialog {
  Q_OBJECT
 public:
  TIPTCForm(TDocumentHost* host, TChildForm* document);
  // The grid's first kRows rows, one per dataset; a repeated dataset other
  // than the keywords gets a row of its own for each further item, below
  // them. The keywords share their row, separated by ";".
  static constexpr int kRows = 31;
  static constexpr int kKeywords = 25;
  // The dataset number and caption of grid row `row` (0 .. kRows-1).
  static int DataSet(int row);
  static QString Caption(int row);
  // The first grid row of a dataset of the table.
  static int RowOfDataSet(int dataSet);
  QTableWidget* Grid() const { return grid_; }
  void OKButtonClick();
  void CancelButtonClick();

 private:
  TDocumentHost* host_;
  QPointer<TChildForm> document_;
  QTableWidget* grid_;
  // What each grid row shows: its dataset, which item of it (the
  // keywords' row: all of them) and the text it showed.
  struct TShownRow {
    int dataSet = 0;
    int item = 0;
    QString text;
  };
  std::vector<TShownRow> shown_;
};

// The EXIF summary: the lines are built afresh each time the dialog is
// activated.
class TExifForm : public QDialog {
  Q_OBJECT
 public:
  TExifForm(TDocumentHost* host, TChildForm* document);
  QPlainTextEdit* Memo() const { return memo_; }
  void FormActivate();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QPointer<TChildForm> document_;
  QPlainTextEdit* memo_;
};

// The image information box; its values are computed once, when it is
// made. Closing records where it stood.
class TInfoForm : public QDialog {
  Q_OBJECT
 public:
  TInfoForm(TDocumentHost* host, TChildForm* document);
  QLineEdit* Value(TInfoRow row) const { return values_[row]; }
  // Every way of closing (OK, Escape, the title bar) records the position.
  void done(int result) override;

 private:
  TDocumentHost* host_;
  std::array<QLineEdit*, irCount> values_{};
};
