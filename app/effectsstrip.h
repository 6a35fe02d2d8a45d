#pragma once
// TEffectsStrip: the column of thumbnails at the right edge of the main
// window. Entry 0 shows the active picture; after the power bar's Color
// command entries 1 to 7 show it with the colour casts of
// kColorVariants, and choosing one applies that cast to the picture.

#include <array>
#include <cstdint>
#include <memory>

#include <QListWidget>
#include <QPointer>

class TChildForm;
class TIEBitmap;

// Offsets added to red, green and blue: four warmer, then three cooler.
struct TColorVariant {
  int32_t Red, Green, Blue;
};
inline constexpr std::array<TColorVariant, 7> kColorVariants{{
    {6, -2, -13},
    {17, -5, -23},
    {30, -9, -44},
    {47, -14, -71},
    {-5, 1, 8},
    {-11, 3, 10},
    {-17, 5, 14},
}};

class TEffectsStrip : public QListWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 120;
  static constexpr int kThumbnailWidth = 90;

  explicit TEffectsStrip(QWidget* parent = nullptr);
  ~TEffectsStrip() override;

  // Empties the strip and forgets its document.
  void Empty();
  // The document's picture as the only entry. The picture is not kept:
  // the strip offers nothing to go back to.
  void ShowPicture(TChildForm* owner, TIEBitmap& picture);
  // Entry 0 the picture and entries 1 to 7 its colour variants; a copy of
  // the picture is kept as the base every choice starts from.
  void ShowVariants(TChildForm* owner, TIEBitmap& picture);

  // The document the entries were made from (null once it is gone).
  TChildForm* Owner() const { return owner_; }
  // The picture as it was when the variants were made; null without them.
  TIEBitmap* Base() const { return base_.get(); }

 private:
  void AddEntry(TIEBitmap& thumbnail);

  QPointer<TChildForm> owner_;
  std::unique_ptr<TIEBitmap> base_;
};
