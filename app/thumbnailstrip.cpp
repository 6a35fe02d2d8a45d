/*
 * Lists one folder's pictures and shows them as a row of thumbnails that fill in while a loader
 * thread works. Fill makes the rows at once and starts the loader; each result is queued to the
 * GUI thread, where Arrived stores the picture or removes the row. Ids tie a result to its row,
 * and generation_ tells results of an earlier fill from current ones. The model's lists are
 * changed on the GUI thread only, so they need no lock.
 */
#include "app/thumbnailstrip.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <QScrollBar>

#include "imageio/formatregistry.h"
#include "qtadapters/qtimage.h"

namespace fs = std::filesystem;

TThumbnailModel::TThumbnailModel(QObject* parent) : QAbstractListModel(parent) {}

// The loader's callbacks hold this, so the thread is joined while the model is still whole.
TThumbnailModel::~TThumbnailModel() { StopLoading(); }

int TThumbnailModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(entries_.size()); }

QVariant TThumbnailModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= int(entries_.size())) return {};
  const Entry& e = entries_[size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(fs::path(e.FileName).filename().string());
    case Qt::ToolTipRole:
      return QString::fromStdString(e.FileName);
    case Qt::SizeHintRole:
      // Every cell has the thumbnail's room, also while it is loading.
      return CellSize();
    case Qt::DecorationRole: {
      if (!e.Image) return {};
      // Keyed by id, not row, so the cached pictures stay right when a row above is removed.
      if (QImage* cached = shown_.object(e.Id)) return *cached;
      TIEBitmap* lent = images_.GetBitmap(e.Image);
      if (!lent) return {};
      auto* image = new QImage(IEBitmapToQImage(*lent));
      // A lent bitmap is given back as soon as its pixels are converted.
      images_.ReleaseBitmap(lent, false);
      // Taken before the insert, because the cache then owns the image and may delete it. The copy
      // shares the pixels, so it costs little.
      const QImage copy = *image;
      // Each image has the default cost of 1, so the cache keeps up to 400; one pushed out is made
      // again from images_ when next asked for.
      shown_.insert(e.Id, image);
      return copy;
    }
    default:
      return {};
  }
}

std::string TThumbnailModel::FileName(int row) const {
  return row >= 0 && row < int(entries_.size()) ? entries_[size_t(row)].FileName : std::string();
}

void TThumbnailModel::StopLoading() {
  loader_.Stop();
  loading_ = false;
}

void TThumbnailModel::Clear() {
  StopLoading();
  // Results of the old folder still queued are recognised by this number.
  ++generation_;
  beginResetModel();
  // The entries point into images_, so they go before it is cleared. nextId_ is not reset, so an
  // id is not used again by a later folder.
  entries_.clear();
  shown_.clear();
  images_.Clear();
  loaded_ = 0;
  endResetModel();
}

bool TThumbnailModel::Fill(const std::string& folder) {
  Clear();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code fileError;
    // An entry whose type cannot be found out is skipped and does not end the listing.
    if (!it->is_regular_file(fileError)) continue;
    const std::string name = it->path().string();
    if (IsKnownFormat(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // There is no row to insert and no loader run to report the end, so the signal is sent from
  // here, before Fill returns.
  if (names.empty()) {
    emit ThumbnailsDisplayed();
    return true;
  }
  std::vector<TThumbnailJob> jobs;
  beginInsertRows({}, 0, int(names.size()) - 1);
  for (std::string& name : names) {
    // The entry takes a copy of the name, as the next line moves it into the job. Both carry the
    // same id, the first ever being 1.
    entries_.push_back(Entry{++nextId_, name, nullptr});
    jobs.push_back(TThumbnailJob{nextId_, std::move(name)});
  }
  endInsertRows();
  const uint64_t generation = generation_;
  loading_ = true;
  // The loader's results cross to the GUI thread as queued calls on this
  // model: a call still queued when the model goes is dropped with it.
  loader_.Start(
      std::move(jobs), ThumbWidth, ThumbHeight,
      [this, generation](uint64_t id, std::shared_ptr<TIEBitmap> thumbnail) {
        QMetaObject::invokeMethod(
            this, [this, generation, id, thumbnail] { Arrived(generation, id, thumbnail); }, Qt::QueuedConnection);
      },
      [this, generation] {
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
              // Stopping the loader does not take back a call already queued, so an old run's end
              // must not clear loading_ for the new one.
              if (generation != generation_) return;
              loading_ = false;
              emit ThumbnailsDisplayed();
            },
            Qt::QueuedConnection);
      });
  return true;
}

int TThumbnailModel::RowOf(uint64_t id) const {
  // Ids grow with the row; rows only leave, so a binary search finds it.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, uint64_t value) { return e.Id < value; });
  return it != entries_.end() && it->Id == id ? int(it - entries_.begin()) : -1;
}

void TThumbnailModel::Arrived(uint64_t generation, uint64_t id, const std::shared_ptr<TIEBitmap>& thumbnail) {
  // A result queued by fill 3 is dropped here once Clear has raised the number to 4.
  if (generation != generation_) return;
  const int row = RowOf(id);
  if (row < 0) return;
  TIEVirtualImage* image = thumbnail ? images_.AddImage(thumbnail.get()) : nullptr;
  if (!image) {
    // An unreadable file (or one whose thumbnail could not be stored)
    // leaves the strip.
    beginRemoveRows({}, row, row);
    // Later rows move up by one, which is why results are matched by id.
    entries_.erase(entries_.begin() + row);
    endRemoveRows();
    return;
  }
  entries_[size_t(row)].Image = image;
  ++loaded_;
  const QModelIndex at = index(row);
  // The view has drawn this cell without a picture; this makes it ask for the decoration again.
  emit dataChanged(at, at, {Qt::DecorationRole});
  emit ThumbnailArrived(row);
}

// --- the view ---

TThumbnailStrip::TThumbnailStrip(QWidget* parent) : QListView(parent), model_(new TThumbnailModel(this)) {
  setObjectName(QStringLiteral("ViruzIvMView1"));
  setModel(model_);
  setViewMode(QListView::IconMode);
  setFlow(QListView::LeftToRight);
  setWrapping(false);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setIconSize(QSize(model_->ThumbWidth, model_->ThumbHeight));
  // With the default 90 x 80 thumbnails a cell is 96 x 102 and the grid 104 x 106. The sizes are
  // taken once, here, so a later change of ThumbWidth or ThumbHeight does not reach them.
  setGridSize(model_->CellSize() + QSize(8, 4));
  setTextElideMode(Qt::ElideMiddle);
  setToolTip(QStringLiteral("Click to Display"));
  // The scroll bar is always shown, so its height is part of the fixed height.
  setFixedHeight(gridSize().height() + horizontalScrollBar()->sizeHint().height() + 2 * frameWidth() + 4);
}

int TThumbnailStrip::Selected() const {
  const QModelIndex current = currentIndex();
  return current.isValid() ? current.row() : -1;
}

void TThumbnailStrip::Select(int row) {
  const int count = model_->rowCount();
  if (count == 0) return;
  // With nothing selected, SelectNext passes 0 and SelectPrevious passes -2; both end on the first
  // row.
  row = std::clamp(row, 0, count - 1);
  const QModelIndex at = model_->index(row);
  setCurrentIndex(at);
  scrollTo(at);
}
