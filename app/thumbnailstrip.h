#pragma once
// The thumbnail strip of the browser: a list model over the pictures of one
// folder, whose thumbnails come from a loader thread and are kept in a
// virtual image list, and the icon-mode list view that shows them in one
// row. Files that turn out unreadable leave the strip.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QCache>
#include <QImage>
#include <QListView>

#include "app/thumbnailloader.h"
#include "imagemodel/ievirtualimagelist.h"

class TThumbnailModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit TThumbnailModel(QObject* parent = nullptr);
  ~TThumbnailModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  // Display: the file name; decoration: the thumbnail once loaded;
  // tool tip: the full file name; size hint: CellSize.
  QVariant data(const QModelIndex& index, int role) const override;

  // Lists the folder's files of a type Lumaforge reads, by name, and starts
  // loading their thumbnails. False, with the strip empty, when the folder
  // cannot be read.
  bool Fill(const std::string& folder);
  // Stops loading and empties the strip.
  void Clear();
  // Cancels the loader and waits for it: nothing arrives afterwards.
  void StopLoading();
  bool Loading() const { return loading_; }
  // The full file name of a row; "" outside the strip.
  std::string FileName(int row) const;
  int32_t LoadedCount() const { return loaded_; }

  int32_t ThumbWidth = 90;
  int32_t ThumbHeight = 80;
  // The room of one entry: the thumbnail and a line of its name.
  QSize CellSize() const { return QSize(ThumbWidth + 6, ThumbHeight + 22); }

 signals:
  // Every thumbnail of the folder has arrived (or its file was dropped).
  void ThumbnailsDisplayed();
  void ThumbnailArrived(int row);

 private:
  struct Entry {
    uint64_t Id = 0;
    std::string FileName;
    TIEVirtualImage* Image = nullptr;
  };
  // On the GUI thread: a loader result of the fill `generation`.
  void Arrived(uint64_t generation, uint64_t id, const std::shared_ptr<TIEBitmap>& thumbnail);
  int RowOf(uint64_t id) const;

  std::vector<Entry> entries_;
  mutable TIEVirtualImageList images_{"lfthumb"};
  mutable QCache<uint64_t, QImage> shown_{400};
  uint64_t generation_ = 0;
  uint64_t nextId_ = 0;
  bool loading_ = false;
  int32_t loaded_ = 0;
  // Last, so it is stopped before anything it delivers to goes.
  TThumbnailLoader loader_;
};

// The strip's view: thumbnails side by side in one row, scrolled sideways.
class TThumbnailStrip : public QListView {
  Q_OBJECT
 public:
  explicit TThumbnailStrip(QWidget* parent = nullptr);
  TThumbnailModel* Model() const { return model_; }
  // The selected row, -1 with none.
  int Selected() const;
  // Selects the row (clamped into the strip); nothing when it is empty.
  void Select(int row);
  // Moves the selection by one; past either end it stays.
  void SelectPrevious() { Select(Selected() - 1); }
  void SelectNext() { Select(Selected() + 1); }
  std::string SelectedFileName() const { return model_->FileName(Selected()); }

 private:
  TThumbnailModel* model_;
};
