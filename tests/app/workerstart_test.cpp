// The editor's first worker starts once its window has painted, not while
// the window is being made.

#include "app/workerstart.h"

#include <QWidget>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "apptest.h"
#include "platform/childkeeper.h"
#include "platform/limitedworker.h"

namespace {

TEST(WorkerStart, TheFirstWorkerStartsOnceTheWindowHasPainted) {
  apptest::App();
  if (lf::DefaultWorkerProgram().empty()) GTEST_SKIP() << "no worker was built";
  lf::TWorkerPool pool(lf::DefaultWorkerProgram());
  {
    QWidget window;
    window.resize(200, 100);
    StartWorkerAfterFirstPaint(window, pool);
    apptest::Settle();
    lf::WaitForStarter();
    EXPECT_EQ(pool.Waiting(), 0u);  // not shown, not painted: none yet
    window.show();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pool.Waiting() == 0 && std::chrono::steady_clock::now() < until) {
      QApplication::processEvents();
      lf::WaitForStarter();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pool.Waiting(), 1u);
  }
  lf::WaitForStarter();
}

}  // namespace
