// Loading a picture from a web address, against a server on the loopback
// interface that this test starts: bodies by length, chunked and slow; cut
// connections, error statuses, redirects, the size limit, stopping, the
// address forms, the proxy, and passwords kept out of the debug log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imagemodel/iedebuglog.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "iotest_util.h"
#include "loopbackhttp.h"
#include "platform/httpfetch.h"
#include "support/testsupport.h"

namespace {

using iotest::LoopbackHttpServer;
using Connection = LoopbackHttpServer::Connection;

// Counts completions and keeps every progress value.
struct Watch {
  explicit Watch(TViruzIvIO& io) {
    io.OnFinishWork = [this](TViruzIvIO*) { ++finished; };
    io.OnProgress = [this](void*, int32_t per) { progress.push_back(per); };
  }
  int finished = 0;
  std::vector<int32_t> progress;
};

std::string Hex(size_t n) {
  std::ostringstream s;
  s << std::hex << n;
  return s.str();
}

// Sends `body` as chunks of `piece` bytes; without the closing chunk when
// `complete` is false.
void SendChunked(Connection& c, std::string_view body, size_t piece, int pauseMs, bool complete) {
  c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    if (!c.Send(Hex(part.size()) + "\r\n") || !c.Send(part) || !c.Send("\r\n") || !c.Pause(pauseMs)) return;
  }
  if (complete) c.Send("0\r\n\r\n");
}

class LoadFromURL : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildFileFormatRegistry();
    picture = iotest::Gradient(60, 40);
    TViruzIvIO w;
    w.SetAttachedIEBitmap(picture.get());
    TMemoryStream s;
    w.SaveToStream(s, ioBMP);
    ASSERT_FALSE(w.Aborting);
    bmp.assign(reinterpret_cast<const char*>(s.Memory()), size_t(s.GetSize()));
    ASSERT_TRUE(server.Ok());
    const std::string body = bmp;
    server.Route("/pic.bmp", [body](auto&, Connection& c) { c.Reply(200, body); });
    server.Route("/chunked.bmp", [body](auto&, Connection& c) { SendChunked(c, body, 1000, 0, true); });
    // Pieces with pauses between them: a reader that stops at the first
    // moment without data would get only the first piece.
    server.Route("/slow.bmp", [body](auto&, Connection& c) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
      for (size_t at = 0; at < body.size(); at += 800)
        if (!c.Send(std::string_view(body).substr(at, 800)) || !c.Pause(40)) return;
    });
    server.Route("/slow-unsized.bmp", [body](auto&, Connection& c) {
      c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      for (size_t at = 0; at < body.size(); at += 800)
        if (!c.Send(std::string_view(body).substr(at, 800)) || !c.Pause(40)) return;
    });
    server.Route("/slow-chunked.bmp", [body](auto&, Connection& c) { SendChunked(c, body, 700, 40, true); });
    server.Route("/truncated.bmp", [body](auto&, Connection& c) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
      c.Send(std::string_view(body).substr(0, body.size() / 2));
    });
    server.Route("/truncated-chunked.bmp", [body](auto&, Connection& c) { SendChunked(c, body, 1000, 0, false); });
    // A picture behind an error status is still no answer to the request.
    server.Route("/gone.bmp", [body](auto&, Connection& c) { c.Reply(404, body); });
    server.Route("/failing.bmp", [body](auto&, Connection& c) { c.Reply(500, body); });
    server.Route("/text", [](auto&, Connection& c) { c.Reply(200, "this is no picture at all"); });
    server.Route("/loop", [](auto&, Connection& c) { c.Reply(302, "", "Location: /loop\r\n"); });
    server.Route("/to-ftp", [](auto&, Connection& c) { c.Reply(302, "", "Location: ftp://127.0.0.1:1/pic.bmp\r\n"); });
    for (int i = 1; i <= lf::kHttpMaxRedirects + 1; ++i)
      server.Route("/hop/" + std::to_string(i),
                   [i](auto&, Connection& c) { c.Reply(302, "", "Location: /hop/" + std::to_string(i - 1) + "\r\n"); });
    server.Route("/hop/0", [body](auto&, Connection& c) { c.Reply(200, body); });
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server.Port()) + path; }
  // A component whose working bitmap holds a small picture that no
  // download must replace unless it succeeds.
  void Prime(TViruzIvIO& io) {
    ASSERT_TRUE(io.GetIEBitmap()->Allocate(3, 2, ie24RGB));
    io.GetIEBitmap()->Fill(77);
  }
  void ExpectPicture(TViruzIvIO& io) {
    TIEBitmap* b = io.GetIEBitmap();
    ASSERT_EQ(b->Width, picture->Width);
    ASSERT_EQ(b->Height, picture->Height);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*b), iotest::FromBitmap(*picture)), 0);
    EXPECT_EQ(io.Params->FileType, ioBMP);
  }
  void ExpectUntouched(TViruzIvIO& io) {
    EXPECT_EQ(io.GetIEBitmap()->Width, 3);
    EXPECT_EQ(io.GetIEBitmap()->Height, 2);
  }

  LoopbackHttpServer server;
  std::unique_ptr<TIEBitmap> picture;
  std::string bmp;
};

TEST_F(LoadFromURL, ReadsWholeBodiesHoweverTheyCome) {
  for (const char* path :
       {"/pic.bmp", "/chunked.bmp", "/slow.bmp", "/slow-unsized.bmp", "/slow-chunked.bmp", "/hop/5"}) {
    SCOPED_TRACE(path);
    TViruzIvIO io;
    Watch watch(io);
    io.LoadFromFile(Url(path));
    EXPECT_FALSE(io.Aborting) << io.URLError;
    EXPECT_EQ(watch.finished, 1);
    EXPECT_TRUE(io.URLError.empty());
    ExpectPicture(io);
  }
}

TEST_F(LoadFromURL, ReportsProgressInProportionToTheAnnouncedLength) {
  TViruzIvIO io;
  Watch watch(io);
  io.LoadFromURL(Url("/slow.bmp"));
  ASSERT_FALSE(io.Aborting);
  // The transfer's own steps, then the decoder's, each rising to 100.
  std::vector<int32_t> transfer;
  for (int32_t p : watch.progress) {
    if (!transfer.empty() && p < transfer.back()) break;
    transfer.push_back(p);
  }
  EXPECT_GE(std::count_if(transfer.begin(), transfer.end(), [](int32_t p) { return p > 0 && p < 100; }), 3);
  EXPECT_EQ(watch.progress.back(), 100);
  for (int32_t p : watch.progress) EXPECT_TRUE(p >= 0 && p <= 100) << p;
}

TEST_F(LoadFromURL, FailedTransfersLoadNothingAndFinishOnce) {
  struct Case {
    const char* path;
    int64_t limit;
    const char* reason;
    TIEAbortKind kind;  // what the editor is told, as for a file
  };
  const int64_t noLimit = int64_t(1) << 30;
  const Case cases[] = {
      {"/gone.bmp", noLimit, "status 404", iearFileAccess},
      {"/failing.bmp", noLimit, "status 500", iearFileAccess},
      {"/nowhere.png", noLimit, "status 404", iearFileAccess},
      {"/truncated.bmp", noLimit, "ended before", iearFileAccess},
      {"/truncated-chunked.bmp", noLimit, "ended before", iearFileAccess},
      {"/loop", noLimit, "redirects more than 5", iearFileAccess},
      {"/hop/6", noLimit, "redirects more than 5", iearFileAccess},
      {"/to-ftp", noLimit, "failed", iearFileAccess},
      {"/pic.bmp", 1000, "larger than the limit of 1000", iearTooLarge},
      {"/chunked.bmp", 1000, "larger than the limit of 1000", iearTooLarge},
      // A body that is no picture: the reason of an unknown stream.
      {"/text", noLimit, "not a picture", iearUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TViruzIvIO io;
    Prime(io);
    io.URLMaxBytes = c.limit;
    Watch watch(io);
    io.LoadFromURL(Url(c.path));
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(watch.finished, 1);
    EXPECT_NE(io.URLError.find(c.reason), std::string::npos) << io.URLError;
    EXPECT_EQ(int(io.AbortReason.Kind()), int(c.kind));
    if (c.kind != iearNone) {
      EXPECT_NE(io.AbortReason.Text().find(c.reason), std::string::npos) << io.AbortReason.Text();
    }
    EXPECT_EQ(io.Params->FileType, ioUnknown);
    ExpectUntouched(io);
  }
  // The whole sentence the editor shows.
  TViruzIvIO io;
  io.LoadFromURL(Url("/gone.bmp"));
  EXPECT_EQ(DescribeAbortReason(io, false), "the file cannot be read (the server answered with status 404)");
}

TEST_F(LoadFromURL, StoppingTheTransferStillFinishes) {
  TViruzIvIO io;
  Prime(io);
  int finished = 0;
  io.OnFinishWork = [&](TViruzIvIO*) { ++finished; };
  io.OnProgress = [&](void*, int32_t per) {
    if (per > 0 && per < 100) io.Aborting = true;
  };
  io.LoadFromURL(Url("/slow.bmp"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(finished, 1);
  EXPECT_NE(io.URLError.find("stopped"), std::string::npos) << io.URLError;
  EXPECT_EQ(int(io.AbortReason.Kind()), int(iearCancelled));
  ExpectUntouched(io);
}

TEST_F(LoadFromURL, RefusesAddressesItCannotUseWithAReason) {
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string url;
    const char* reason;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, "no path"},
      {"http://127.0.0.1:" + port + "?pic.bmp", "no path"},
      {"http://127.0.0.1:abc/pic.bmp", "port"},
      {"http://127.0.0.1:70000/pic.bmp", "port"},
      {"http://127.0.0.1:0/pic.bmp", "port"},
      {"http:///pic.bmp", "address"},
      {"ftp://127.0.0.1:" + port + "/pic.bmp", "Only http"},
      {"gopher://127.0.0.1:" + port + "/pic.bmp", "Only http"},
      {"http://127.0.0.1:" + port + "/pic bmp", "address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TViruzIvIO io;
    Prime(io);
    Watch watch(io);
    io.LoadFromURL(c.url);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(watch.finished, 1);
    EXPECT_NE(io.URLError.find(c.reason), std::string::npos) << io.URLError;
    EXPECT_EQ(int(io.AbortReason.Kind()), int(iearFileAccess));
    ExpectUntouched(io);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(LoadFromURL, ReadsTheAddressFormsOfCurl) {
  const std::string port = std::to_string(server.Port());
  {
    TViruzIvIO io;
    io.LoadFromFile("HTTP://127.0.0.1:" + port + "/pic.bmp");
    EXPECT_FALSE(io.Aborting) << io.URLError;
  }
  {
    TViruzIvIO io;
    io.LoadFromFile("http://user:pw@127.0.0.1:" + port + "/pic.bmp");
    ASSERT_FALSE(io.Aborting) << io.URLError;
    ExpectPicture(io);
    EXPECT_EQ(server.Requests().back().headers["authorization"], "Basic dXNlcjpwdw==");
  }
  {
    // https is taken (the plain server here cannot answer it).
    TViruzIvIO io;
    io.LoadFromFile("https://127.0.0.1:" + port + "/pic.bmp");
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(io.URLError.find("The download failed"), std::string::npos) << io.URLError;
  }
  lf::THttpAddress a;
  std::string error;
  ASSERT_TRUE(lf::ParseHttpAddress("http://user:pw@[::1]:8080/dir/p.png?x=1", a, error)) << error;
  EXPECT_EQ(a.Host, "[::1]");
  EXPECT_EQ(a.Port, 8080);
  EXPECT_EQ(a.Path, "/dir/p.png");
  EXPECT_EQ(a.User, "user");
  EXPECT_TRUE(a.HasPassword);
  EXPECT_EQ(a.Display.find("pw"), std::string::npos) << a.Display;
  ASSERT_TRUE(lf::ParseHttpAddress("https://example.org/p.png", a, error)) << error;
  EXPECT_EQ(a.Port, 443);

  LoopbackHttpServer six(true);
  if (!six.Ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string body = bmp;
  six.Route("/pic.bmp", [body](auto&, Connection& c) { c.Reply(200, body); });
  TViruzIvIO io;
  io.LoadFromURL("http://[::1]:" + std::to_string(six.Port()) + "/pic.bmp");
  ASSERT_FALSE(io.Aborting) << io.URLError;
  ExpectPicture(io);
}

TEST_F(LoadFromURL, GoesThroughTheProxyOnlyWhenOneIsSet) {
  const std::string body = bmp;
  server.Route("http://pictures.invalid/pic.bmp", [body](auto&, Connection& c) { c.Reply(200, body); });
  TViruzIvIO io;
  io.ProxyAddress = "127.0.0.1:" + std::to_string(server.Port());
  io.ProxyUser = "lens";
  io.ProxyPassword = "s3cret-pw";
  io.LoadFromURL("http://pictures.invalid/pic.bmp");
  ASSERT_FALSE(io.Aborting) << io.URLError;
  ExpectPicture(io);
  EXPECT_EQ(server.Requests().back().headers["proxy-authorization"], "Basic bGVuczpzM2NyZXQtcHc=");

  // Without a proxy address the connection is direct, whatever the
  // environment names.
  const char* old = std::getenv("http_proxy");
  const std::string saved = old ? old : "";
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  TViruzIvIO direct;
  direct.LoadFromURL(Url("/pic.bmp"));
  if (old)
    setenv("http_proxy", saved.c_str(), 1);
  else
    unsetenv("http_proxy");
  EXPECT_FALSE(direct.Aborting) << direct.URLError;
}

TEST_F(LoadFromURL, KeepsPasswordsOutOfTheDebugLog) {
  lftest::ScratchDir dir;
  const std::string saved = DebugLogFileName;
  DebugLogFileName = (dir / "debug.log").string();
  {
    TViruzIvIO io;
    io.ProxyAddress = "127.0.0.1:" + std::to_string(server.Port());
    io.ProxyUser = "lens";
    io.ProxyPassword = "s3cret-pw";
    io.LoadFromURL("http://viewer:hidden-pw@pictures.invalid/missing.bmp");
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.URLError.find("pw"), std::string::npos) << io.URLError;
    // An unreachable proxy names itself in curl's message.
    io.ProxyAddress = "http://lens:s3cret-pw@127.0.0.1:1";
    io.LoadFromURL("http://pictures.invalid/pic.bmp");
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.URLError.find("s3cret-pw"), std::string::npos) << io.URLError;
  }
  DebugLogFileName = saved;
  std::ifstream f(dir / "debug.log");
  const std::string log((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(log.find("LoadFromURL"), std::string::npos) << log;
  EXPECT_NE(log.find("pictures.invalid"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << log;
  EXPECT_EQ(log.find("hidden-pw"), std::string::npos) << log;
}

}  // namespace
