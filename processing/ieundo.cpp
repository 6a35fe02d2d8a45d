// The undo and redo stores of the processing component: two bounded stacks
// of snapshots (an image copy, or the view's selection, vector objects or
// layer records as bytes), newest last.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "processing/ieproc.h"

struct TViruzIvProc::UndoEntry {
  TIEUndoEntryId Id = 0;  // given by Push
  TIEUndoSource Source = ieuUnknown;
  std::unique_ptr<TIEBitmap> Image;      // ieuImage
  std::unique_ptr<TMemoryStream> Bytes;  // the other sources
  // The layer an image snapshot was taken from: restoring finds the layer
  // by its identity first, so that removing a layer in between cannot send
  // the pixels into an unrelated one; the index is the fallback.
  int32_t LayerIndex = -1;
  bool HasLayerGUID = false;
  TIEGUID LayerGUID{};
  std::string Caption;
};

TViruzIvProc::TViruzIvProc() { UseOwnWorkBitmap(); }

TViruzIvProc::~TViruzIvProc() {
  RemoveViewListener();
  ClearUndoList();
  ClearRedoList();
}

namespace {

bool StorageIntact(TIEBitmap& b) { return !b.StorageFailed() && !(b.AlphaChannel && b.AlphaChannel->StorageFailed()); }

}  // namespace

std::unique_ptr<TViruzIvProc::UndoEntry> TViruzIvProc::TakeSnapshot(TIEUndoSource source, bool& failed,
                                                                    std::unique_ptr<TIEBitmap> recycled) {
  failed = false;
  auto entry = std::make_unique<UndoEntry>();
  entry->Source = source;
  TViruzIvView* view = FullView();
  switch (source) {
    case ieuImage: {
      if (!UndoCovers(*workBitmap_)) return nullptr;
      auto snap = recycled ? std::move(recycled) : std::make_unique<TIEBitmap>();
      // In a temporary file whatever the size (the default), or in memory
      // whatever the size.
      snap->SetLocation(UndoLocation == ieInMemory ? ieInMemory : ieInTempFile);
      snap->MemoryThreshold = UndoLocation == ieInMemory ? std::numeric_limits<int64_t>::max() : 0;
      if (!snap->Assign(*workBitmap_) || !StorageIntact(*snap) || snap->IsEmpty()) {
        failed = true;
        return nullptr;
      }
      snap->ReleaseMappedRows();
      entry->Image = std::move(snap);
      if (view) {
        entry->LayerIndex = view->GetLayersCurrent();
        if (entry->LayerIndex >= 0 && entry->LayerIndex < view->GetLayersCount()) {
          entry->HasLayerGUID = true;
          entry->LayerGUID = view->GetLayer(entry->LayerIndex).GUID;
        }
      }
      return entry;
    }
    case ieuSelection:
      if (!view) return nullptr;
      entry->Bytes = std::make_unique<TMemoryStream>();
      view->SaveSelectionToStream(*entry->Bytes);
      return entry;
    case ieuObject:
      if (!attachedView_ || !attachedView_->HasObjects()) return nullptr;
      entry->Bytes = std::make_unique<TMemoryStream>();
      attachedView_->SaveObjectsToStream(*entry->Bytes);
      return entry;
    case ieuLayer:
      if (!view) return nullptr;
      entry->Bytes = std::make_unique<TMemoryStream>();
      view->SaveLayerRecords(*entry->Bytes);
      return entry;
    default:
      return nullptr;
  }
}

void TViruzIvProc::Push(Store& store, std::unique_ptr<UndoEntry> entry) {
  while (!store.empty() && int64_t(store.size()) >= undoLimit_) store.erase(store.begin());
  entry->Id = ++lastEntryId_;
  store.push_back(std::move(entry));
}

bool TViruzIvProc::SaveTo(Store& store, TIEUndoSource source) {
  if (undoLimit_ <= 0) return true;
  if (!PrepareBitmap(AllowAnyFormat)) return true;
  bool failed = false;
  std::unique_ptr<UndoEntry> entry;
  // A full store gives its oldest image to the new snapshot when that image
  // lies in memory with the same geometry: the copy then goes into memory
  // that is already there instead of a fresh block the system must first
  // hand out page by page. That entry would be pushed out anyway.
  std::unique_ptr<TIEBitmap> recycled;
  if (source == ieuImage && UndoLocation == ieInMemory && !store.empty() && int64_t(store.size()) >= undoLimit_ &&
      store.front()->Image) {
    const TIEBitmap& old = *store.front()->Image;
    if (old.Location == ieInMemory && old.Width == workBitmap_->GetWidth() && old.Height == workBitmap_->GetHeight() &&
        old.PixelFormat == workBitmap_->GetPixelFormat()) {
      recycled = std::move(store.front()->Image);
      store.erase(store.begin());
    }
  }
  try {
    entry = TakeSnapshot(source, failed, std::move(recycled));
  } catch (const std::exception&) {
    // A view's stream writer ran out of memory: nothing is stored.
    failed = true;
  }
  if (entry) Push(store, std::move(entry));
  return !failed;
}

bool TViruzIvProc::SaveUndo(TIEUndoSource source) {
  if (undoLimit_ <= 0 || !workBitmap_) return true;
  const bool ok = SaveTo(undo_, source);
  if (OnSaveUndo) OnSaveUndo(this, source);
  return ok;
}

bool TViruzIvProc::SaveRedo(TIEUndoSource source) { return SaveTo(redo_, source); }

TIEUndoSave TViruzIvProc::SaveNamedTo(Store& store, const std::string& caption, TIEUndoSource source, bool undoStore) {
  TIEUndoSave result;
  if (!PrepareBitmap(AllowAnyFormat)) return result;
  if (!UndoCovers(*workBitmap_)) return result;
  // The new entry is known by its identity: the entry a full store frees
  // can hand its memory to the new one, so an address tells nothing.
  const TIEUndoEntryId before = lastEntryId_;
  result.Failed = !(undoStore ? SaveUndo(source) : SaveRedo(source));
  if (lastEntryId_ != before && !store.empty() && store.back()->Id == lastEntryId_) {
    store.back()->Caption = caption;
    result.Entry = lastEntryId_;
  }
  return result;
}

bool TViruzIvProc::SaveUndoNamed(const std::string& caption, TIEUndoSource source) {
  return !SaveNamedTo(undo_, caption, source, true).Failed;
}

TIEUndoSave TViruzIvProc::SaveUndoEntry(const std::string& caption, TIEUndoSource source) {
  return SaveNamedTo(undo_, caption, source, true);
}

bool TViruzIvProc::SaveRedoNamed(const std::string& caption, TIEUndoSource source) {
  return !SaveNamedTo(redo_, caption, source, false).Failed;
}

bool TViruzIvProc::Restore(UndoEntry& entry) {
  TViruzIvView* view = FullView();
  switch (entry.Source) {
    case ieuImage: {
      TIEBitmap* target = workBitmap_;
      if (view && entry.LayerIndex >= 0) {
        int32_t index = entry.HasLayerGUID ? view->FindLayerByGUID(entry.LayerGUID) : -1;
        if (index < 0) index = std::min(entry.LayerIndex, view->GetLayersCount() - 1);
        target = view->GetLayer(index).Bitmap;
      }
      if (!target) return false;
      const bool ok = target->Assign(*entry.Image) && StorageIntact(*entry.Image);
      entry.Image->ReleaseMappedRows();
      Update();
      return ok;
    }
    case ieuSelection:
      entry.Bytes->SetPosition(0);
      if (view) view->LoadSelectionFromStream(*entry.Bytes, true);
      return true;
    case ieuObject:
      entry.Bytes->SetPosition(0);
      if (attachedView_ && attachedView_->HasObjects()) attachedView_->LoadObjectsFromStream(*entry.Bytes);
      return true;
    case ieuLayer:
      entry.Bytes->SetPosition(0);
      return view ? view->LoadLayerRecords(*entry.Bytes) : true;
    default:
      return true;
  }
}

bool TViruzIvProc::UndoPosition(int32_t position, bool saveRedo) {
  if (!PrepareBitmap(AllowAnyFormat)) return true;
  if (position < 0 || position >= UndoCount()) return true;
  UndoEntry& entry = *undo_[undo_.size() - 1 - size_t(position)];
  bool ok = true;
  if (saveRedo) ok = SaveRedo(entry.Source);
  return Restore(entry) && ok;
}

bool TViruzIvProc::RedoPosition(int32_t position) {
  if (!PrepareBitmap(AllowAnyFormat)) return true;
  if (position < 0 || position >= RedoCount()) return true;
  return Restore(*redo_[redo_.size() - 1 - size_t(position)]);
}

namespace {

// A picture whose storage can change hands: one block in memory of its
// own, alpha channel likewise.
bool Tradeable(const TIEBitmap& b) {
  return !b.IsEmpty() && b.OwnsMemoryBlock() && (!b.AlphaChannel || b.AlphaChannel->OwnsMemoryBlock());
}

}  // namespace

bool TViruzIvProc::TradeNewest(Store& from, Store& to, bool toUndo) {
  if (undoLimit_ <= 0 || from.empty() || !PrepareBitmap(AllowAnyFormat)) return false;
  UndoEntry& entry = *from.back();
  TIEBitmap* current = workBitmap_;
  if (entry.Source != ieuImage || !entry.Image || !current || !UndoCovers(*current) || !Tradeable(*entry.Image) ||
      !Tradeable(*current))
    return false;
  // The layer Restore would write into must be the current picture.
  TViruzIvView* view = FullView();
  if (view && entry.LayerIndex >= 0) {
    int32_t index = entry.HasLayerGUID ? view->FindLayerByGUID(entry.LayerGUID) : -1;
    if (index < 0) index = std::min(entry.LayerIndex, view->GetLayersCount() - 1);
    if (index < 0 || view->GetLayer(index).Bitmap != current) return false;
  }
  std::unique_ptr<UndoEntry> moved = std::move(from.back());
  from.pop_back();
  TIEBitmap held;
  current->MoveStorageTo(held);
  moved->Image->MoveStorageTo(*current);
  held.MoveStorageTo(*moved->Image);
  // The entry now holds the current layer's picture, as a snapshot of it
  // would.
  moved->LayerIndex = -1;
  moved->HasLayerGUID = false;
  if (view) {
    moved->LayerIndex = view->GetLayersCurrent();
    if (moved->LayerIndex >= 0 && moved->LayerIndex < view->GetLayersCount()) {
      moved->HasLayerGUID = true;
      moved->LayerGUID = view->GetLayer(moved->LayerIndex).GUID;
    }
  }
  Push(to, std::move(moved));
  if (toUndo && OnSaveUndo) OnSaveUndo(this, ieuImage);
  Update();
  return true;
}

bool TViruzIvProc::TradeNewestUndoToRedo() { return TradeNewest(undo_, redo_, false); }

bool TViruzIvProc::TradeNewestRedoToUndo() { return TradeNewest(redo_, undo_, true); }

void TViruzIvProc::DropNewestUndo() {
  if (!undo_.empty()) undo_.pop_back();
}

void TViruzIvProc::DropNewestRedo() {
  if (!redo_.empty()) redo_.pop_back();
}

void TViruzIvProc::DropUndoAt(int32_t position) {
  if (position < 0 || position >= UndoCount()) return;
  undo_.erase(undo_.end() - 1 - position);
}

int64_t TViruzIvProc::UndoIndexOf(TIEUndoEntryId id) const {
  if (id == 0) return -1;
  for (size_t i = undo_.size(); i-- > 0;)
    if (undo_[i]->Id == id) return int64_t(i);
  return -1;
}

bool TViruzIvProc::HasUndoEntry(TIEUndoEntryId id) const { return UndoIndexOf(id) >= 0; }

bool TViruzIvProc::RestoreUndoEntry(TIEUndoEntryId id) {
  if (!PrepareBitmap(AllowAnyFormat)) return false;
  const int64_t index = UndoIndexOf(id);
  return index >= 0 && Restore(*undo_[size_t(index)]);
}

void TViruzIvProc::DropUndoEntry(TIEUndoEntryId id) {
  const int64_t index = UndoIndexOf(id);
  if (index >= 0) undo_.erase(undo_.begin() + index);
}

void TViruzIvProc::ClearUndoList() {
  while (!undo_.empty()) undo_.erase(undo_.begin());
}

void TViruzIvProc::ClearRedoList() {
  while (!redo_.empty()) redo_.erase(redo_.begin());
}

void TViruzIvProc::UndoCaption(int32_t position, std::string& caption) const {
  if (position >= 0 && position < UndoCount()) caption = undo_[undo_.size() - 1 - size_t(position)]->Caption;
}

void TViruzIvProc::RedoCaption(int32_t position, std::string& caption) const {
  if (position >= 0 && position < RedoCount()) caption = redo_[redo_.size() - 1 - size_t(position)]->Caption;
}

TIEUndoSource TViruzIvProc::UndoSourceAt(int32_t index) const {
  if (index < 0 || index >= UndoCount()) return ieuUnknown;
  return undo_[size_t(index)]->Source;
}

const TIEBitmap* TViruzIvProc::UndoImage(int32_t position) const {
  if (position < 0 || position >= UndoCount()) return nullptr;
  return undo_[undo_.size() - 1 - size_t(position)]->Image.get();
}
