// Takes screenshots of the editor for a person to look at: the main
// window, a document at fit and at 100 % with a selection, the blend panel,
// each adjustment dialog, the resize, rotate, picture shadow, frame and
// title and copyright dialogs, the information dialogs, the about box,
// the picture dialogs, the thumbnail browser with its slide show, and the
// print and scanner dialogs. Runs under a virtual X display (xvfb-run)
// and writes PNG files with ImageMagick's `import` into the folder given.
//
//   app_screenshots <program folder with Skins/> <output folder>

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPageSetupDialog>
#include <QPushButton>
#include <QProcess>
#include <QSlider>
#include <QTableWidget>
#include <QSpinBox>
#include <QThread>

#include "app/browseform.h"
#include "app/childform.h"
#include "app/dialogs/aboutform.h"
#include "app/dialogs/adjustdialogs.h"
#include "app/dialogs/decorationdialogs.h"
#include "app/dialogs/detaildialogs.h"
#include "app/dialogs/formatoptions.h"
#include "app/dialogs/infodialogs.h"
#include "app/dialogs/geometrydialogs.h"
#include "app/dialogs/picturedialogs.h"
#include "app/dialogs/printdialogs.h"
#include "app/dialogs/scandialogs.h"
#include "app/dialogs/tonedialogs.h"
#include "app/dialogs/tonewidgets.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "../camerafields.h"
#include "app/thumbnailstrip.h"
#include "qtadapters/qtprint.h"
#include "imageio/acquireparams.h"
#include "imageio/formatregistry.h"
#include "imageio/ioinit.h"
#include "imageio/viruzivio.h"
#include "processing/ieproc.h"

namespace fs = std::filesystem;

namespace {

// Set once in main, before the first Shot, and read by it from then on. It is an absolute path
// because it is handed on to a separate process.
fs::path g_out;

// Runs the event loop by hand for at least ms milliseconds. main never calls exec(), so painting,
// timers and queued signals of the shown windows get their turn here. The short sleep in each
// round keeps the wait from using a full processor core.
void Settle(int ms = 400) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

// Grabs the root window, not a single widget, so whatever is on the display lands in the picture;
// a dialog left open would show up in later shots. The default Settle first gives new windows 400
// ms to be mapped and painted. No events are handled while `import` runs, so the windows hold
// still during the grab.
void Shot(const char* name) {
  Settle();
  const QString file = QString::fromStdString((g_out / name).string());
  QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
  std::printf("wrote %s\n", file.toUtf8().constData());
}

// Imitates a drag with the mouse. setValue alone emits valueChanged but no sliderReleased; that
// signal comes from setSliderDown(false), and only if the slider was down before.
void Release(QSlider* s, int value) {
  s->setSliderDown(true);
  s->setValue(value);
  s->setSliderDown(false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: app_screenshots <program folder> <output folder>\n");
    return 2;
  }
  const fs::path programFolder = fs::absolute(argv[1]);
  g_out = fs::absolute(argv[2]);
  fs::create_directories(g_out);
  // A program folder of its own, so the settings of a real start stay.
  const fs::path place = g_out / "program";
  fs::create_directories(place);
  // Removes only the link of an earlier run, not the folder it points to. Without this step
  // create_directory_symlink would throw on a second run, since the name is already taken.
  fs::remove(place / "Skins");
  fs::create_directory_symlink(programFolder / "Skins", place / "Skins");
  // Settings saved by an earlier run would otherwise change how the windows look in this one.
  fs::remove(place / "lumaforge.INI");
  // A wooden frame with a transparent middle for the frame dialog.
  fs::create_directories(place / "Frames");
  // The cleared region leaves an even border of 40 pixels: 40 + 520 + 40 = 600 across and 40 + 320
  // + 40 = 400 down. The picture is made once and used again by later runs.
  if (!fs::exists(place / "Frames" / "wood.png"))
    QProcess::execute(
        QStringLiteral("convert"),
        {QStringLiteral("-size"), QStringLiteral("600x400"), QStringLiteral("xc:#7a4b23"), QStringLiteral("-alpha"),
         QStringLiteral("set"), QStringLiteral("-region"), QStringLiteral("520x320+40+40"), QStringLiteral("-alpha"),
         QStringLiteral("transparent"), QString::fromStdString((place / "Frames" / "wood.png").string())});
  const fs::path photo = g_out / "photo.jpg";
  // Plasma is random, so the file is kept between runs; deleting it gives a different photo next
  // time. The selection points further down count on the size of 3000x2000.
  if (!fs::exists(photo))
    QProcess::execute(QStringLiteral("convert"),
                      {QStringLiteral("-size"), QStringLiteral("3000x2000"), QStringLiteral("plasma:fractal"),
                       QStringLiteral("-blur"), QStringLiteral("0x1"), QString::fromStdString(photo.string())});

  // Must come before any picture is opened. The block below exists so that the form and the
  // application are destroyed before the matching finalization after it.
  ViruzIvIOInitialization();
  int rc = 0;
  {
    // Has to exist before any widget. Being declared first in the block, it is also destroyed
    // last, after the form.
    QApplication app(argc, argv);
    TProgramPlace where{(place / "lumaforge").string(), (g_out / "config").string()};
    TMainForm form(where);
    // Prints the text and answers at once, since nobody is there to click a button. It is set
    // before the form is shown, so early messages reach it too.
    form.MessageHook = [](TMsgKind, const QString& text, int) {
      std::printf("message: %s\n", text.toUtf8().constData());
      return 0x00010000;  // No
    };
    form.show();
    Shot("main_window.png");

    if (!form.File().OpenImageFile(QString::fromStdString(photo.string()))) {
      std::fprintf(stderr, "could not open %s\n", photo.string().c_str());
      return 1;
    }
    Shot("document_fit.png");
    // Almost all later steps work on this one document, so both pointers must stay valid until
    // Discard at the end.
    TChildForm* child = form.ActiveChild();
    TIEQtView* view = child->View();
    form.ZoomFullClick();
    // Builds an ellipse around the middle of the photo from 200 points, 1.8 degrees apart. Point 0
    // is (1920, 1000), point 50 is (1500, 1260) and point 100 is (1080, 1000). The lambda is
    // called on the spot, so SelectShape receives the finished list.
    view->SelectShape([] {
      std::vector<TPoint> pts;
      for (int i = 0; i < 200; ++i) {
        const double a = 2 * M_PI * i / 200;
        pts.push_back(TPoint{int(1500 + 420 * std::cos(a)), int(1000 + 260 * std::sin(a))});
      }
      return pts;
    }());
    Shot("document_100_selection.png");
    form.Edit().SelectNoneClick();
    form.FitClick();
    // The tolerance is set before the call that starts the wand at the centre pixel. How far the
    // selection spreads depends on the random photo.
    view->MagicWandTolerance = 30;
    view->MagicWandSelect(1500, 1000);
    Shot("document_magic_wand.png");
    form.Edit().SelectNoneClick();
    form.Adjust().ColorSBClick();
    Shot("effects_strip.png");
    form.Adjust().ThumbnailShowClick();

    // Shows a dialog near the right edge of the main window, sets its sliders, applies, takes the
    // shot and cancels. The top edge is the smaller of form.y() + 180 and 960 minus the dialog
    // height, but not below 0. With the form at y 0, a height of 500 gives 180, 900 gives 60 and
    // 1000 gives 0.
    auto dialogShot = [&](TAdjustDialog* d, const char* name, std::initializer_list<int> values) {
      // Tall dialogs stay on the 1000-pixel screen.
      d->move(form.x() + form.width() - d->sizeHint().width() - 40,
              std::max(0, std::min(form.y() + 180, 960 - d->sizeHint().height())));
      d->show();
      int i = 0;
      // Values go to the sliders by position: {40, -10, -40} sets slider 0 to 40, slider 1 to -10
      // and slider 2 to -40. The list must not be longer than the dialog has sliders; an empty one
      // leaves them alone, for dialogs set up by the caller.
      for (int v : values) Release(d->Slider(i++), v);
      // ApplyButton can be null, and the dialog is then shot without this step.
      if (d->ApplyButton()) d->ApplyButton()->click();
      Shot(name);
      d->Cancel();
    };
    dialogShot(new TBrightContrastForm(&form, child), "dialog_brightness_contrast.png", {30, 40});
    dialogShot(new TGammaForm(&form, child), "dialog_gamma.png", {150});
    dialogShot(new TColorForm(&form, child), "dialog_color_balance.png", {40, -10, -40});
    dialogShot(new THueSatForm(&form, child), "dialog_hue_saturation.png", {60, 30, 0});
    dialogShot(new TSharpForm(&form, child), "dialog_sharpen.png", {9, 6});
    dialogShot(new TBlurForm(&form, child), "dialog_blur.png", {20});
    dialogShot(new TNoiseForm(&form, child), "dialog_noise_reduction.png", {3, 10});
    dialogShot(new TColorTempForm(&form, child), "dialog_color_temperature.png", {3200});
    {
      auto* h = new THistogramForm(&form, child);
      h->Ruler()->SetGripPosition(0, 30);
      h->Ruler()->SetGripPosition(1, 200);
      // The grips were moved by code, not by a drag, so the signal that ends a drag is sent by
      // hand.
      emit h->Ruler()->MouseRelease();
      dialogShot(h, "dialog_histogram.png", {});
    }
    {
      auto* sh = new TShadowHighlightForm(&form, child);
      // click() toggles the box and emits clicked, as a user's click does; setChecked would emit
      // only toggled.
      sh->ShadowsBox()->click();
      sh->HighlightsBox()->click();
      dialogShot(sh, "dialog_shadows_highlights.png", {-20, 160});
    }
    {
      auto* c = new TCurvesForm(&form, child);
      c->PreviewBox()->click();
      // The master curve has an S shape: 70 drops to 40 and 180 rises to 215, with both ends
      // fixed. The red curve lifts its middle from 128 to 150.
      c->CurveEditor()->SetCurve(ccMaster, {{0, 0}, {70, 40}, {180, 215}, {255, 255}});
      c->CurveEditor()->SetCurve(ccRed, {{0, 0}, {128, 150}, {255, 255}});
      c->ChannelBox()->setCurrentIndex(1);
      dialogShot(c, "dialog_curves.png", {});
      auto* lines = new TCurvesForm(&form, child);
      lines->DisplayBox()->setCurrentIndex(2);
      lines->CurveEditor()->SetCurve(ccMaster, {{0, 30}, {128, 100}, {255, 230}});
      dialogShot(lines, "dialog_curves_lines.png", {});
    }

    // Only places and shows the dialog. The caller sets the values, takes the shot and cancels,
    // and unlike dialogShot there is no limit for tall dialogs.
    auto placeBeside = [&](QDialog* d) {
      d->move(form.x() + form.width() - d->sizeHint().width() - 40, form.y() + 180);
      d->show();
    };
    {
      auto* r = new TResizeForm(&form, child);
      // The same dialog serves both shots: 1 is passed for the image size and 0 for the canvas
      // size.
      r->Initialize(1);
      placeBeside(r);
      r->WidthEdit()->setValue(1200);
      Shot("dialog_resize_image.png");
      r->Cancel();
      auto* c = new TResizeForm(&form, child);
      c->Initialize(0);
      placeBeside(c);
      Shot("dialog_resize_canvas.png");
      c->Cancel();
    }
    {
      auto* r = new TRotateForm(&form, child);
      placeBeside(r);
      r->AntialiasBox()->setChecked(true);
      r->AngleEdit()->setValue(25);
      r->FineEdit()->setValue(5);
      Shot("dialog_rotate.png");
      r->Cancel();
    }
    {
      auto* s = new TShadowForm(&form, child);
      s->WidthEdit()->setValue(20);
      s->HorzEdit()->setValue(10);
      s->VertEdit()->setValue(10);
      s->SetShadowColor(QColor(40, 40, 120));
      dialogShot(s, "dialog_picture_shadow.png", {});
    }
    {
      auto* f = new TFrameForm(&form, child);
      f->setGeometry(form.x() + 60, form.y() + 60, 1000, 750);
      f->show();
      f->SetMatteColor(QColor(230, 220, 190));
      f->ApplyMatte();
      // Index 0 relies on the Frames folder, where wood.png was placed before the form was made.
      f->ChooseFrame(0);
      Shot("dialog_picture_frame.png");
      f->Cancel();
    }
    {
      auto* c = new TCopyrightForm(&form, child);
      c->setGeometry(form.x() + 60, form.y() + 60, 1000, 750);
      c->show();
      // The text has to be in the field before AddTitle is called.
      c->TitleEdit()->setText(QStringLiteral("Evening Sky"));
      c->AddTitle();
      c->AddCopyright();
      Shot("dialog_title_copyright.png");
      c->Cancel();
    }

    // A filter result waiting in the blend panel: the negative as the new
    // layer, half blended.
    {
      TIEBitmap* b = view->GetIEBitmap();
      // The copy and the negative are made on the new layer alone, so the layer below keeps the
      // photo for the blend. Layer 0 is made current again before the blend controls are enabled.
      const int32_t layer = view->LayersAdd();
      TIEBitmap* top = view->GetLayer(layer).Bitmap;
      top->Assign(*b);
      TViruzIvProc neg;
      neg.SetAttachedIEBitmap(top);
      neg.Negative();
      view->SetLayersCurrent(0);
      child->EnableBlendControls();
      child->BlendTrackBar()->setValue(200);
      Shot("document_blend_panel.png");
      child->CancelBlendClick();
    }

    // The information dialogs, on a camera's fields and IPTC texts.
    {
      // A reference into the open document, so the fields stay on it. They are filled before the
      // dialogs below are constructed.
      TIOParamsVals& p = *view->IO().Params;
      apptest::FillCameraExif(p, 3000, 2000);
      p.IPTC_Info.AddStringItem(2, 5, "Plasma");
      p.IPTC_Info.AddStringItem(2, 25, "fractal;cloud");
      p.IPTC_Info.AddStringItem(2, 90, "Lisbon");
      // Uses show() because exec() would wait in its own loop for a click that never comes. The
      // dialogs live on the caller's stack, so reject() only closes them.
      auto modalShot = [&](QDialog& d, const char* name) {
        d.move(form.x() + 200, form.y() + 140);
        d.show();
        Shot(name);
        d.reject();
      };
      TInfoForm info(&form, child);
      modalShot(info, "dialog_info.png");
      TExifForm exif(&form, child);
      modalShot(exif, "dialog_exif.png");
      TIPTCForm iptc(&form, child);
      modalShot(iptc, "dialog_iptc.png");
    }
    {
      TAboutForm about(&form);
      about.show();
      Shot("dialog_about.png");
    }
    {
      TPictureDialog open(&form, false);
      open.setDirectory(QString::fromStdString(g_out.string()));
      open.selectFile(QString::fromStdString(photo.string()));
      open.show();
      open.ShowPreview(QString::fromStdString(photo.string()));
      Shot("dialog_open.png");
    }
    {
      TPictureDialog save(&form, true);
      save.setDirectory(QString::fromStdString(g_out.string()));
      save.show();
      Shot("dialog_save.png");
    }
    {
      TFormatOptionsDialog options(&form, *view->IO().Params, iepJPEG | iepPNG | iepBMP);
      options.show();
      Shot("dialog_format_options.png");
    }
    {
      // The browser on a folder of pictures, then a slide show mid-fade.
      const fs::path folder = g_out / "browse";
      fs::create_directories(folder);
      const char* looks[] = {"plasma:steelblue-khaki", "plasma:tomato-navy",           "gradient:gold-purple",
                             "plasma:seagreen-white",  "radial-gradient:orange-black", "plasma:fractal"};
      int n = 0;
      for (const char* look : looks) {
        // n is raised while the name is built, so it counts from 1. Odd numbers then get 900x600
        // and even ones 500x700, which gives the browser both wide and tall pictures.
        const fs::path file = folder / ("picture" + std::to_string(++n) + ".jpg");
        if (!fs::exists(file))
          QProcess::execute(QStringLiteral("convert"),
                            {QStringLiteral("-size"), n % 2 ? QStringLiteral("900x600") : QStringLiteral("500x700"),
                             QString::fromLatin1(look), QString::fromStdString(file.string())});
      }
      TBrowseForm browser(&form);
      browser.setGeometry(80, 60, 1200, 820);
      browser.SetTreePath(QString::fromStdString(folder.string()));
      browser.FillFromFolder(browser.TreePath());
      browser.show();
      // Waits for the thumbnails in steps of 100 ms, at most 100 of them or about 10 seconds, and
      // then goes on either way. Settle lets the browser handle its events meanwhile.
      for (int i = 0; i < 100 && browser.Strip()->Model()->Loading(); ++i) Settle(100);
      browser.NextClick();
      // The shown picture is decoded on the browser's own thread.
      for (int i = 0; i < 100 && browser.Decoding(); ++i) Settle(50);
      Settle(50);
      Shot("browser.png");
      browser.StartSlideshowClick();
      Settle(300);
      // The grab comes at least 450 ms after this call: 50 from the next Settle and 400 inside
      // Shot. A shorter fade would be over by then.
      browser.NextSlide();
      Settle(50);
      Shot("browser_slideshow_fade.png");
      browser.LeaveSlideshow();
      browser.reject();
    }
    {
      TPrintPreviewForm preview(&form, view->IO(), pfPreview, QString(), QString());
      preview.move(0, 0);
      preview.show();
      Shot("dialog_print_preview.png");
    }
    {
      TPrintPreviewForm print(&form, view->IO(), pfPrint, QString(), QString());
      print.PositionBox()->setCurrentIndex(0);
      print.SizeBox()->setCurrentIndex(3);
      // 4.5 by 3 has the same 3:2 shape as the photo of 3000x2000.
      print.SpecWidthBox()->setValue(4.5);
      print.SpecHeightBox()->setValue(3);
      print.show();
      Shot("dialog_print.png");
    }
    {
      QPageSetupDialog setup(&ApplicationPrinter(), &form);
      setup.show();
      Shot("dialog_print_setup.png");
    }
    {
      // SANE's test devices stand in for scanners.
      setenv("SANE_CONFIG_DIR", LF_SCREENSHOT_SANE_CONFIG_DIR, 1);
      std::string error;
      // The environment variable must be set before this first SANE call, as the library reads its
      // configuration folder from it.
      const std::vector<lf::TSaneDeviceInfo> devices = lf::SaneDevices(error);
      {
        TSelectScannerForm chooser(&form, devices, "test:1");
        chooser.show();
        Shot("dialog_select_scanner.png");
      }
      // If the device can't be opened, only this picture is left out, and the run goes on with the
      // reason printed.
      if (std::unique_ptr<lf::TSaneDevice> device = lf::TSaneDevice::Open("test:0", error)) {
        const std::vector<lf::TSaneOption> options = device->Options();
        TIETWainParams params;
        params.Options = {{"mode", "Color"}, {"resolution", "300"}};
        TAcquireForm acquire(&form, device->Name(), options, params, {});
        // Closes the device before the dialog is shown. Name() and Options() need it open, so both
        // are read earlier.
        device.reset();
        acquire.show();
        Shot("dialog_acquire.png");
      } else {
        std::fprintf(stderr, "no test scanner: %s\n", error.c_str());
      }
    }
    // Neither child nor view may be used after this. The wait lets pending events run while the
    // form and the application still exist.
    child->Discard();
    Settle(200);
  }
  ViruzIvIOFinalization();
  return rc;
}
