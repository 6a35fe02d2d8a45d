#pragma once
// The messages of platform/wiremessage.h over a Unix socket of packets
// (SOCK_SEQPACKET): one message a packet, so that a message arrives whole
// or not at all, with file descriptors passed beside it (SCM_RIGHTS), which
// arrive as new descriptors of the receiving process. Large data (a file's
// bytes, pixels) travels in the memory behind a descriptor, never in the
// message.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/uniquefd.h"
#include "platform/wiremessage.h"

namespace lf {

// The largest message, header included.
inline constexpr size_t kMaxSocketMessage = size_t(64) << 10;
// The most descriptors one message carries.
inline constexpr size_t kMaxSocketMessageFds = 8;

struct TSocketMessage {
  uint32_t Type = 0;
  std::vector<uint8_t> Payload;
  std::vector<TUniqueFd> Fds;
};

// Makes a connected pair of such sockets (close-on-exec).
bool SocketMessagePair(TUniqueFd& a, TUniqueFd& b);

// Sends one message and the descriptors (which stay the caller's); false
// when the peer is gone or the message is too large.
bool SendSocketMessage(int socket, uint32_t type, const wire::Writer& payload, const std::vector<int>& fds = {});

enum class TSocketReceive {
  Message,
  Closed,  // the peer closed its end (or the socket failed)
  Broken,  // a packet that is no message of this form (too long, cut, too many descriptors)
};
// Waits for one message.
TSocketReceive ReceiveSocketMessage(int socket, TSocketMessage& out);

}  // namespace lf
