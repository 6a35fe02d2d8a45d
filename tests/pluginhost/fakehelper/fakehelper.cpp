// A stand-in for the plug-in helper that speaks the protocol but sends the
// output blocks a broken or hostile helper could send, for the editor's
// checks. Argument: "outside" (a block past the shared memory) or
// "goodthenbad" (a whole valid block of black pixels, then a block with
// impossible planes).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pluginhost/helperprotocol.h"

namespace proto = lf::helperproto;

namespace {

// One read may bring only part of a frame, so it goes on until n bytes are in; end of input or an
// error gives false.
bool ReadAll(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    const ssize_t got = read(0, b, n);
    if (got <= 0) return false;
    b += got;
    n -= size_t(got);
  }
  return true;
}

void Send(uint32_t type, const proto::Writer& w = proto::Writer()) {
  const std::vector<uint8_t> frame = w.Frame(type);
  (void)!write(1, frame.data(), frame.size());
}

// A frame is two 32-bit words, type and payload length, then the payload. The length is checked
// before the buffer grows to it, and an empty payload needs no second read.
bool Receive(uint32_t& type, std::vector<uint8_t>& payload) {
  uint32_t header[2];
  if (!ReadAll(header, sizeof header) || header[1] > proto::kMaxPayload) return false;
  type = header[0];
  payload.resize(header[1]);
  return header[1] == 0 || ReadAll(payload.data(), header[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "outside";
  proto::Writer hello;
  hello.U32(proto::kHelloMagic).U32(proto::kVersion);
  Send(proto::kHello, hello);
  uint8_t* base = nullptr;
  uint32_t type;
  std::vector<uint8_t> payload;
  while (Receive(type, payload)) {
    proto::Reader rd(payload);
    if (type == proto::kLoad) {
      proto::Writer w;
      // Answers 1 whatever was asked to be loaded; the payload is not looked at.
      w.U8(1).Str("");
      Send(proto::kLoaded, w);
    } else if (type == proto::kMap) {
      const std::string path = rd.Str();
      const uint64_t size = rd.U32() | (uint64_t(rd.U32()) << 32);
      const int fd = open(path.c_str(), O_RDWR);
      void* p = fd < 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
      proto::Writer w;
      w.U8(base ? 1 : 0).Str("");
      Send(proto::kMapped, w);
    } else if (type == proto::kRun) {
      proto::TRunRequest q;
      proto::Decode(rd, q);
      const proto::TSharedLayout layout = proto::SharedLayout(q);
      proto::TOutputBlock block;
      block.Offset = uint32_t(layout.OutputOffset);
      block.Bottom = q.Height;
      block.Right = q.Width;
      // Rows are packed, three bytes a pixel: a width of 100 gives 300.
      block.RowBytes = q.Width * 3;
      block.ColumnBytes = 3;
      block.HiPlane = 2;
      if (mode == "goodthenbad") {
        std::memset(base + layout.OutputOffset, 0, size_t(q.Width) * size_t(q.Height) * 3);
        proto::Writer w;
        proto::Encode(w, block);
        Send(proto::kOutputBlock, w);
        // The good block must be acknowledged before the bad one goes out; any other answer ends
        // the program with 1. This reuses type and payload, so q is decoded before it.
        if (!Receive(type, payload) || type != proto::kOutputStored) return 1;
        // Only the plane range turns bad; offset, rectangle and row size stay those of the good
        // block.
        block.HiPlane = 7;
      } else {
        // Only 8 bytes remain from here to the end of the layout, while a 10 by 10 picture needs
        // 300.
        block.Offset = uint32_t(layout.Size - 8);
      }
      proto::Writer w;
      proto::Encode(w, block);
      // No answer is awaited here: the loop reads on, passing over types it has no branch for,
      // until kQuit or the end of input.
      Send(proto::kOutputBlock, w);
    } else if (type == proto::kQuit) {
      return 0;
    }
  }
  return 0;
}
