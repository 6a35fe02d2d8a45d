#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imageio/codecs/iezlib.h"

namespace {

// Compressible but not trivial: runs of random length and value.
std::vector<uint8_t> SampleData(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  v.reserve(n);
  while (v.size() < n) {
    const uint8_t value = uint8_t(rng());
    const size_t run = 1 + rng() % 9;
    for (size_t i = 0; i < run && v.size() < n; ++i) v.push_back(value);
  }
  return v;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, uint8_t level = zcDefault) {
  TMemoryStream ms;
  {
    TZCompressionStream z(ms, level);
    z.WriteBuffer(data.data(), int64_t(data.size()));
    z.Finish();
  }
  return std::vector<uint8_t>(ms.Memory(), ms.Memory() + ms.Size());
}

// zlib's own one-shot decoder, independent of the code under test.
std::vector<uint8_t> ReferenceInflate(const std::vector<uint8_t>& packed, size_t expected) {
  std::vector<uint8_t> out(expected + 1);
  uLongf len = uLongf(out.size());
  EXPECT_EQ(uncompress(out.data(), &len, packed.data(), uLong(packed.size())), Z_OK);
  out.resize(len);
  return out;
}

template <class E, class F>
std::string ThrownMessage(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(ZStreams, RoundTripAtEveryLevelMatchesZlib) {
  const auto data = SampleData(300000);  // several 64 KiB buffers each way
  for (uint8_t level = zcNone; level <= zcMax; ++level) {
    SCOPED_TRACE(int(level));
    const auto packed = Compress(data, level);
    EXPECT_EQ(ReferenceInflate(packed, data.size()), data);

    TMemoryStream ms;
    ms.WriteBuffer(packed.data(), int64_t(packed.size()));
    ms.SetPosition(0);
    TZDecompressionStream z(ms);
    int buffersRead = 0;
    z.OnProgress = [&](TCustomZStream* sender) {
      EXPECT_EQ(sender, &z);
      ++buffersRead;
    };
    std::vector<uint8_t> back(data.size() + 100);
    // Odd read sizes cross the internal buffer boundaries.
    int64_t got = 0;
    while (int64_t n = z.Read(back.data() + got, std::min<int64_t>(7777, int64_t(back.size()) - got))) got += n;
    back.resize(size_t(got));
    EXPECT_EQ(back, data);
    EXPECT_EQ(buffersRead, int((packed.size() + 65535) / 65536));  // one per 64 KiB read
  }
}

TEST(ZStreams, EmptyCompressionStreamIsCompleteAndCountsBytes) {
  TMemoryStream ms;
  { TZCompressionStream z(ms); }  // destruction alone completes the stream
  const std::vector<uint8_t> packed(ms.Memory(), ms.Memory() + ms.Size());
  EXPECT_GE(packed.size(), 8u);  // header and Adler-32 trailer
  EXPECT_TRUE(ReferenceInflate(packed, 0).empty());

  TMemoryStream ms2;
  TZCompressionStream z(ms2);
  const auto data = SampleData(1234);
  z.WriteBuffer(data.data(), 1000);
  EXPECT_EQ(z.Seek(0, soCurrent), 1000);
  z.WriteBuffer(data.data() + 1000, 234);
  EXPECT_EQ(z.Position(), 1234);
  EXPECT_EQ(ThrownMessage<EZCompressionError>([&] { z.Seek(0, soBeginning); }), "Invalid ZStream operation!");
  EXPECT_EQ(ThrownMessage<EZCompressionError>([&] { z.Seek(5, soCurrent); }), "Invalid ZStream operation!");
  uint8_t b;
  EXPECT_EQ(ThrownMessage<EZCompressionError>([&] { z.Read(&b, 1); }), "Invalid ZStream operation!");
  z.Finish();
  EXPECT_EQ(ThrownMessage<EZCompressionError>([&] { z.Write(&b, 1); }), "Invalid ZStream operation!");
}

TEST(ZStreams, CompressionFollowsItsOwnPositionInASharedStream) {
  // Another writer moves the underlying stream between writes; the
  // compressed bytes still land one after the other.
  const auto data = SampleData(200000);
  TMemoryStream ms;
  {
    TZCompressionStream z(ms, zcNone);
    z.WriteBuffer(data.data(), 100000);
    ms.SetPosition(0);
    z.WriteBuffer(data.data() + 100000, 100000);
  }
  const std::vector<uint8_t> packed(ms.Memory(), ms.Memory() + ms.Size());
  EXPECT_EQ(ReferenceInflate(packed, data.size()), data);
}

TEST(ZStreams, DecompressionSeeks) {
  const auto data = SampleData(100000);
  const auto packed = Compress(data);
  TMemoryStream ms;
  const uint8_t prefix[5] = {1, 2, 3, 4, 5};
  ms.WriteBuffer(prefix, 5);  // the compressed data start at offset 5
  ms.WriteBuffer(packed.data(), int64_t(packed.size()));
  const uint8_t trailer[3] = {0xAA, 0xBB, 0xCC};
  ms.WriteBuffer(trailer, 3);
  ms.SetPosition(5);

  TZDecompressionStream z(ms);
  EXPECT_EQ(z.Seek(0, soEnd), int64_t(data.size()));
  // The bytes after the zlib stream are given back to the underlying stream.
  EXPECT_EQ(ms.Position(), 5 + int64_t(packed.size()));
  uint8_t b[16];
  EXPECT_EQ(z.Read(b, 16), 0);  // past the end: fewer bytes, no exception

  EXPECT_EQ(z.Seek(0, soBeginning), 0);
  EXPECT_EQ(z.Seek(40000, soCurrent), 40000);
  ASSERT_EQ(z.Read(b, 16), 16);
  EXPECT_EQ(0, std::memcmp(b, data.data() + 40000, 16));
  EXPECT_EQ(z.Seek(50000, soBeginning), 50000);
  ASSERT_EQ(z.Read(b, 16), 16);
  EXPECT_EQ(0, std::memcmp(b, data.data() + 50000, 16));
  EXPECT_EQ(ThrownMessage<EZDecompressionError>([&] { z.Seek(10, soBeginning); }), "Invalid ZStream operation!");
  EXPECT_EQ(ThrownMessage<EZDecompressionError>([&] { z.Seek(-1, soCurrent); }), "Invalid ZStream operation!");
  EXPECT_EQ(ThrownMessage<EZDecompressionError>([&] { z.Write(b, 1); }), "Invalid ZStream operation!");
  EXPECT_THROW(z.Seek(int64_t(data.size()), soCurrent), EStreamError);  // forward past the end
}

TEST(ZStreams, DamagedInputEndsWithoutHangingOrOverreading) {
  const auto data = SampleData(150000);
  const auto packed = Compress(data);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // nullptr: a short read without an exception
  };
  std::vector<uint8_t> truncated(packed.begin(), packed.begin() + std::ptrdiff_t(packed.size() / 2));
  std::vector<uint8_t> badHeader = packed;
  badHeader[0] = 0x79;  // not a deflate method
  std::vector<uint8_t> badChecksum = packed;
  badChecksum.back() ^= 0xFF;
  const Case cases[] = {
      {"truncated", truncated, nullptr},
      {"empty", {}, nullptr},
      {"bad header", badHeader, "data error"},
      {"bad checksum", badChecksum, "data error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream ms;
    if (!c.bytes.empty()) ms.WriteBuffer(c.bytes.data(), int64_t(c.bytes.size()));
    ms.SetPosition(0);
    TZDecompressionStream z(ms);
    std::vector<uint8_t> out(data.size() + 10);
    if (c.error) {
      // zlib reports a bad header as a data error, like a bad checksum.
      EXPECT_EQ(ThrownMessage<EZDecompressionError>([&] { z.Read(out.data(), int64_t(out.size())); }), "data error");
    } else {
      EXPECT_LT(z.Read(out.data(), int64_t(out.size())), int64_t(data.size()));
    }
  }
}

TEST(ZDecompressBuffer, ExactSizeAndEstimates) {
  const auto data = SampleData(70000);
  const auto packed = Compress(data);
  // An estimate far beyond what deflate can expand to is not allocated
  // whole; the result is the same.
  for (int32_t estimate : {0, 1, 5000, 70000, 1000000, INT32_MAX}) {
    SCOPED_TRACE(estimate);
    std::vector<uint8_t> out;
    ZDecompressBuffer(packed.data(), int32_t(packed.size()), out, estimate);
    EXPECT_EQ(out, data);
  }
}

TEST(ZDecompressBuffer, FailuresRaiseAndLeaveNoOutput) {
  const auto data = SampleData(70000);
  const auto packed = Compress(data);
  std::vector<uint8_t> corrupt = packed;
  for (size_t i = 10; i < 40; ++i) corrupt[i] ^= 0x5A;

  // A stream that asks for a preset dictionary: inflate would ask again
  // forever, so it is refused.
  std::vector<uint8_t> withDict(1000);
  {
    z_stream z{};
    deflateInit(&z, 6);
    const uint8_t dict[] = "dictionary";
    deflateSetDictionary(&z, dict, sizeof dict);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = 500;
    z.next_out = withDict.data();
    z.avail_out = uInt(withDict.size());
    deflate(&z, Z_FINISH);
    withDict.resize(z.total_out);
    deflateEnd(&z);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t maxOut;
    const char* error;
  };
  const Case cases[] = {
      {"cut short", std::vector<uint8_t>(packed.begin(), packed.end() - 100), INT32_MAX, "buffer error"},
      {"corrupt", corrupt, INT32_MAX, "data error"},
      {"beyond the output limit", packed, 65536, "buffer error"},
      {"preset dictionary", withDict, INT32_MAX, "need dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(3, 1);
    EXPECT_EQ(ThrownMessage<EZDecompressionError>(
                  [&] { ZDecompressBuffer(c.bytes.data(), int32_t(c.bytes.size()), out, 0, c.maxOut); }),
              c.error);
    EXPECT_TRUE(out.empty());
  }
}

TEST(ZDecompressBuffer, HugeExpansionStaysWithinTheLimit) {
  // 16 MiB of zeros deflate to about 16 KiB: a small input may ask for a
  // lot of output, which the limit caps.
  std::vector<uint8_t> zeros(16 << 20);
  const auto packed = Compress(zeros, zcMax);
  ASSERT_LT(packed.size(), 100000u);
  std::vector<uint8_t> out;
  ZDecompressBuffer(packed.data(), int32_t(packed.size()), out, 0);
  EXPECT_EQ(out.size(), zeros.size());
  EXPECT_THROW(ZDecompressBuffer(packed.data(), int32_t(packed.size()), out, 0, 1 << 20), EZDecompressionError);
}

// Bare deflate data, as formats that store no zlib header keep them.
std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflating in pieces: every piece goes to the receiver, whose answer
// (more, enough, refuse) and the abort flag between pieces end it; a
// stream cut short or damaged is told apart from a whole one, and bytes
// after the stream's end are left alone.
TEST(ZInflatePieces, PiecesAnswersAndEnds) {
  const auto data = SampleData(100000);
  auto withTail = [](std::vector<uint8_t> v) {
    v.insert(v.end(), {1, 2, 3});
    return v;
  };
  const auto zlib = Compress(data), raw = RawDeflate(data);
  auto damaged = zlib;
  damaged[damaged.size() / 2] ^= 0xFF;
  damaged[damaged.size() / 2 + 1] ^= 0x55;
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool raw;
    size_t piece;
    int64_t enoughAt, refuseAt, abortAt;  // bytes received when the answer (or the abort) comes; -1 never
    TZInflated end;
    int64_t received;  // bytes received in all; -1 for all of `data`
  } cases[] = {
      {"zlib", zlib, false, 0, -1, -1, -1, TZInflated::Whole, -1},
      {"raw, small pieces, bytes after the end", withTail(raw), true, 777, -1, -1, -1, TZInflated::Whole, -1},
      {"raw read as zlib", raw, false, 0, -1, -1, -1, TZInflated::Damaged, 0},
      {"cut", std::vector<uint8_t>(zlib.begin(), zlib.end() - 40), false, 1000, -1, -1, -1, TZInflated::Damaged, -2},
      {"damaged", damaged, false, 0, -1, -1, -1, TZInflated::Damaged, -2},
      {"enough", zlib, false, 1000, 3000, -1, -1, TZInflated::Whole, 3000},
      {"refused", zlib, false, 1000, -1, 5000, -1, TZInflated::Refused, 5000},
      {"aborted", zlib, false, 1000, -1, -1, 2000, TZInflated::Stopped, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> piece(c.piece), got;
    std::atomic<bool> aborting{false};
    const TZInflated end = ZInflatePieces(
        c.in.data(), c.in.size(), c.raw, piece,
        [&](const uint8_t* p, size_t n) {
          EXPECT_LE(n, piece.size());
          got.insert(got.end(), p, p + n);
          const auto at = int64_t(got.size());
          if (at == c.abortAt) aborting = true;
          if (at == c.refuseAt) return TZPieceAnswer::Refuse;
          return at == c.enoughAt ? TZPieceAnswer::Enough : TZPieceAnswer::More;
        },
        &aborting);
    EXPECT_EQ(int(end), int(c.end));
    EXPECT_EQ(piece.size(), c.piece ? c.piece : size_t(64) << 10);
    if (c.received == -2) {
      EXPECT_LT(got.size(), data.size());
    } else {
      EXPECT_EQ(got.size(), c.received < 0 ? data.size() : size_t(c.received));
    }
    // What came before the damage was found may be anything.
    if (c.in != damaged) {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    }
  }
}

TEST(ZCheck, ErrorTexts) {
  EXPECT_EQ(ZDecompressCheck(Z_STREAM_END), Z_STREAM_END);
  EXPECT_EQ(ZCompressCheck(Z_OK), Z_OK);
  const std::pair<int, const char*> texts[] = {{-1, "file error"},   {-2, "stream error"},
                                               {-3, "data error"},   {-4, "insufficient memory"},
                                               {-5, "buffer error"}, {-6, "incompatible version"}};
  for (const auto& [code, text] : texts) {
    EXPECT_EQ(ThrownMessage<EZCompressionError>([&] { ZCompressCheck(code); }), text);
    EXPECT_EQ(ThrownMessage<EZDecompressionError>([&] { ZDecompressCheck(code); }), text);
  }
  EXPECT_EQ(ZLibErrorText(2), "need dictionary");
  EXPECT_EQ(ZLibErrorText(-7), "");
  EXPECT_EQ(ZLibErrorText(-100), "");
}

}  // namespace
