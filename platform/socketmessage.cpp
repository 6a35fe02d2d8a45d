/*
 * Sends and receives framed messages, with descriptors attached, over Unix sockets that keep
 * packet boundaries. One sendmsg makes one packet and one recvmsg takes one, so neither side
 * gathers a message from pieces, and the receiver can hold the length in the header against the
 * packet's real size.
 */
#include "platform/socketmessage.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace lf {

bool SocketMessagePair(TUniqueFd& a, TUniqueFd& b) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  a.Reset(fds[0]);
  b.Reset(fds[1]);
  return true;
}

// Answers false before anything is sent when the frame or the descriptor count is over its limit.
// The descriptors stay the caller's to close, as the kernel gives the receiver duplicates.
bool SendSocketMessage(int socket, uint32_t type, const wire::Writer& payload, const std::vector<int>& fds) {
  std::vector<uint8_t> frame = payload.Frame(type);
  if (frame.size() > kMaxSocketMessage || fds.size() > kMaxSocketMessageFds) return false;
  iovec io{frame.data(), frame.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSocketMessageFds)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // The length leaves out the padding that CMSG_SPACE counts: on 64-bit Linux one descriptor
    // gives 20 here and 24 in msg_controllen.
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    // With MSG_NOSIGNAL a closed peer makes this fail with EPIPE rather than raise SIGPIPE.
    const ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == ssize_t(frame.size());
  }
}

TSocketReceive ReceiveSocketMessage(int socket, TSocketMessage& out) {
  out = TSocketMessage();
  std::vector<uint8_t> packet(kMaxSocketMessage + 1);
  iovec io{packet.data(), packet.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSocketMessageFds)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Both the end of the connection (0) and a failed read are answered as Closed.
  if (n <= 0) return TSocketReceive::Closed;
  // Every descriptor that came is owned at once, so that none stays open
  // when the message is refused.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      out.Fds.emplace_back(fd);
    }
  }
  // Cut data or lost descriptors spoil the whole message, and a packet shorter than the header
  // must not reach ReadHeader.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size_t(n) < wire::kHeaderBytes) return TSocketReceive::Broken;
  uint32_t length = 0;
  wire::ReadHeader(packet.data(), out.Type, length);
  if (length != size_t(n) - wire::kHeaderBytes) return TSocketReceive::Broken;
  out.Payload.assign(packet.begin() + ptrdiff_t(wire::kHeaderBytes), packet.begin() + n);
  return TSocketReceive::Message;
}

}  // namespace lf
