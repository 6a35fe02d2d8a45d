#pragma once
// What the editor's benchmarks share: the application on Qt's offscreen
// platform, a scratch folder, and an editor whose questions are answered
// with No.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include <unistd.h>

#include <QApplication>

#include "app/mainform.h"
#include "bench_pictures.h"
#include "imageio/ioinit.h"
#include "imageio/viruzivio.h"

namespace appbench {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "bench_app";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ViruzIvIOInitialization();
    return new QApplication(argc, argv);
  }();
  return *app;
}

inline std::filesystem::path Scratch() {
  static std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("lumaforge-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(d / "program");
    return d;
  }();
  return dir;
}

// `beforeShow`, when given, is called with the window before it is shown.
template <typename TBeforeShow = void (*)(TMainForm&)>
inline std::unique_ptr<TMainForm> NewEditor(TBeforeShow beforeShow = nullptr) {
  App();
  auto form = std::make_unique<TMainForm>(
      TProgramPlace{(Scratch() / "program" / "lumaforge").string(), (Scratch() / "config").string()});
  form->MessageHook = [](TMsgKind, const QString&, int) { return 0; };
  if constexpr (std::is_pointer_v<TBeforeShow>) {
    if (beforeShow) beforeShow(*form);
  } else {
    beforeShow(*form);
  }
  form->show();
  return form;
}

// The benchmark's 6000 x 4000 picture as a JPEG file, written once; or the
// file LF_BENCH_JPEG names, to time the decode of the file the editor is
// timed with.
inline const std::string& JpegFile() {
  static std::string path = [] {
    if (const char* given = std::getenv("LF_BENCH_JPEG"); given && *given) return std::string(given);
    const std::string p = (Scratch() / "picture.jpg").string();
    auto picture = benchpictures::Picture(3);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    io.Params->JPEG_Quality = 90;
    io.SaveToFile(p);
    return p;
  }();
  return path;
}

// The program's main: runs the benchmarks asked for on the command line,
// then removes the scratch folder.
inline int RunBenchmarks(int argc, char** argv) {
  App();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return 0;
}

}  // namespace appbench
