#pragma once
// A small HTTP/1.1 server on a loopback address for the download tests.
// It listens on an ephemeral port, serves one connection at a time and
// closes each connection after one reply. A reply is chosen by the
// request's target (the path, or the whole address when it is asked as a
// proxy); an unknown target gets 404. Pauses are short and end at once when
// the server stops, so no test can hang on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace iotest {

struct HttpRequestSeen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class LoopbackHttpServer {
 public:
  // What a reply handler writes to: raw bytes, with pauses.
  class Connection {
   public:
    Connection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    bool Send(std::string_view bytes) {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
      }
      return true;
    }
    bool Pause(int milliseconds) {
      for (int waited = 0; waited < milliseconds && !stop_; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return !stop_;
    }
    // A whole reply with a Content-Length.
    bool Reply(int status, std::string_view body, const std::string& headers = {}) {
      return Send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n" + headers + "\r\n") &&
             Send(body);
    }

   private:
    int fd_;
    const std::atomic<bool>& stop_;
  };
  using Handler = std::function<void(const HttpRequestSeen&, Connection&)>;

  // On 127.0.0.1, or on ::1 with ipv6 (Ok() tells whether it listens).
  explicit LoopbackHttpServer(bool ipv6 = false) {
    listen_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (listen_ < 0) return;
    int yes = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    bool bound = false;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      bound = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      if (bound && ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      if (bound && ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
    if (!bound || ::listen(listen_, 8) != 0) {
      ::close(listen_);
      listen_ = -1;
      port_ = 0;
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool Ok() const { return port_ != 0; }
  int Port() const { return port_; }
  void Route(const std::string& target, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(handler);
  }
  std::vector<HttpRequestSeen> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      HttpRequestSeen request;
      if (ReadRequest(fd, request)) {
        Handler handler;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          auto route = routes_.find(request.target);
          if (route != routes_.end()) handler = route->second;
        }
        Connection c(fd, stop_);
        if (handler)
          handler(request, c);
        else
          c.Reply(404, "not here");
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  // The request line and headers (the tests send no bodies); gives up after
  // two seconds or 64 KB.
  bool ReadRequest(int fd, HttpRequestSeen& r) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (text.find("\r\n\r\n") == std::string::npos) {
      if (stop_ || text.size() > 65536 || std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      text.append(buf, size_t(n));
    }
    const size_t lineEnd = text.find("\r\n");
    const std::string line = text.substr(0, lineEnd);
    const size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 <= s1) return false;
    r.method = line.substr(0, s1);
    r.target = line.substr(s1 + 1, s2 - s1 - 1);
    for (size_t at = lineEnd + 2; at < text.size();) {
      const size_t end = text.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string h = text.substr(at, end - at);
      const size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const size_t value = h.find_first_not_of(' ', colon + 1);
        r.headers[name] = value == std::string::npos ? std::string() : h.substr(value);
      }
      at = end + 2;
    }
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<std::string, Handler> routes_;
  std::mutex mutex_;
  std::vector<HttpRequestSeen> requests_;
};

}  // namespace iotest
