// The lossless JPEG decoder: streams made by dcmtk's encoder with every
// predictor, streams of a small encoder for the variants dcmtk does not
// write (restart intervals, several tables, point transforms), and damaged
// streams.

#include <gtest/gtest.h>

#include <filesystem>

#include "imageio/codecs/dicom/losslessjpeg.h"
#include "tests/imageio/dicomtest_util.h"

namespace {

using dicomtest::Bytes;
using R = TLosslessJpegResult;

// Fills interleaved samples, all components of a pixel side by side, from a fixed generator, so
// the same arguments give the same picture in each run and a failure can be repeated.
std::vector<uint16_t> Ramp(int32_t w, int32_t h, int32_t nc, int32_t bits, uint32_t seed) {
  std::vector<uint16_t> v(size_t(w) * size_t(h) * size_t(nc));
  uint32_t s = seed;
  for (size_t i = 0; i < v.size(); ++i) {
    // A linear congruential step. It relies on unsigned arithmetic wrapping at 32 bits, which is
    // defined, unlike overflow of a signed value.
    s = s * 1103515245u + 12345u;
    // Smooth ramps with noise and a few jumps to the extremes.
    const uint32_t smooth = uint32_t(i % size_t(w * nc)) * 37u + uint32_t(i / size_t(w * nc)) * 101u;
    // The mask keeps the value within the precision and also folds the ramp over: at 8 bits a sum
    // of 259 becomes 3. The decoder therefore meets large negative differences besides the small
    // ones.
    uint32_t value = (smooth + ((s >> 16) & 63)) & ((1u << bits) - 1);
    // Roughly one sample in 41 becomes the lowest or the highest value, picked by bit 20 of the
    // state, which calls for the largest difference categories.
    if ((s >> 8) % 41 == 0) value = (s >> 20) % 2 ? (1u << bits) - 1 : 0;
    v[i] = uint16_t(value);
  }
  return v;
}

// Decodes into a buffer of T, then widens to 16 bits so that the tests compare one type whatever
// the precision. On failure the returned samples mean nothing, so callers have to check result as
// well.
template <typename T>
std::vector<uint16_t> Decode(const Bytes& stream, size_t count, R& result) {
  std::vector<T> out(count);
  result = DecodeLosslessJpeg(stream, std::span<T>(out));
  return std::vector<uint16_t>(out.begin(), out.end());
}

// The element type has to follow the precision: the decoder answers SizeMismatch when an 8-bit
// frame is given 16-bit elements, even if their count is right.
std::vector<uint16_t> DecodeAny(const Bytes& stream, size_t count, int32_t precision, R& result) {
  return precision <= 8 ? Decode<uint8_t>(stream, count, result) : Decode<uint16_t>(stream, count, result);
}

struct DcmtkCase {
  const char* name;
  int32_t bits;
  int32_t samples;
  const char* options;  // dcmcjpeg's
  // Must agree with the +pt value in options, since the expected samples are computed from it.
  int32_t pointTransform;
};

class DicomToolsLossless : public ::testing::TestWithParam<DcmtkCase> {};

// Sends a generated picture through the external encoder: native DICOM file, dcmcjpeg, first JPEG
// stream of the output, decoder. The decoded samples must equal the input except for bits that a
// point transform drops.
TEST_P(DicomToolsLossless, DecodesDcmtkStreams) {
  IOTEST_REQUIRE_TOOL("dcmcjpeg");
  const DcmtkCase& c = GetParam();
  // The case name is part of the path, so cases running at the same time do not overwrite each
  // other's in.dcm and out.dcm.
  const auto dir = std::filesystem::temp_directory_path() / ("lf_ljpeg_" + std::string(c.name));
  std::filesystem::create_directories(dir);
  dicomtest::TNativeImage img;
  img.Width = 37;
  img.Height = 23;
  img.Samples = c.samples;
  img.Photometric = c.samples == 3 ? "RGB" : "MONOCHROME2";
  img.BitsAllocated = c.bits <= 8 ? 8 : 16;
  img.BitsStored = c.bits;
  img.Values = Ramp(img.Width, img.Height, c.samples, c.bits, 7);
  iotest::WriteFileBytes(dir / "in.dcm", dicomtest::NativeFile(img));
  ASSERT_TRUE(iotest::Run("dcmcjpeg " + std::string(c.options) + " '" + (dir / "in.dcm").string() + "' '" +
                          (dir / "out.dcm").string() + "'"));
  const Bytes stream = dicomtest::FirstJpegStream(iotest::ReadFileBytes(dir / "out.dcm"));
  ASSERT_FALSE(stream.empty());
  // The header is read before decoding because its Precision, not the case's bit count, selects
  // the buffer type below.
  TLosslessJpegFrame frame;
  ASSERT_EQ(ReadLosslessJpegFrame(stream, frame), R::Ok);
  EXPECT_EQ(frame.Width, img.Width);
  EXPECT_EQ(frame.Height, img.Height);
  EXPECT_EQ(frame.Components, c.samples);
  R result;
  const auto got = DecodeAny(stream, img.Values.size(), frame.Precision, result);
  ASSERT_EQ(result, R::Ok);
  std::vector<uint16_t> want = img.Values;
  // The point transform shifts the low bits out before coding, and they come back as zeros. With a
  // transform of 3, a sample of 1234 becomes 154 and then 1232; with 0 nothing changes.
  for (uint16_t& v : want) v = uint16_t((v >> c.pointTransform) << c.pointTransform);
  EXPECT_EQ(got, want);
  std::filesystem::remove_all(dir);
}

// +e1 encodes with predictor 1 and +sv names the predictor for +el, so the list covers predictors
// 1 to 7. The names become both test names and directory names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Predictors, DicomToolsLossless,
    ::testing::Values(DcmtkCase{"e1_8", 8, 1, "+e1", 0}, DcmtkCase{"e1_12", 12, 1, "+e1", 0},
                      DcmtkCase{"e1_16", 16, 1, "+e1", 0}, DcmtkCase{"sv2_16", 16, 1, "+el +sv 2", 0},
                      DcmtkCase{"sv3_12", 12, 1, "+el +sv 3", 0}, DcmtkCase{"sv4_16", 16, 1, "+el +sv 4", 0},
                      DcmtkCase{"sv5_12", 12, 1, "+el +sv 5", 0}, DcmtkCase{"sv6_16", 16, 1, "+el +sv 6", 0},
                      DcmtkCase{"sv7_8", 8, 1, "+el +sv 7", 0}, DcmtkCase{"sv7_16", 16, 1, "+el +sv 7", 0},
                      DcmtkCase{"rgb_sv1", 8, 3, "+e1", 0}, DcmtkCase{"rgb_sv6", 8, 3, "+el +sv 6", 0},
                      DcmtkCase{"pt3_12", 12, 1, "+el +sv 4 +pt 3", 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct OwnCase {
  const char* name;
  int32_t width, height, components, precision, predictor, pointTransform, restart, tables;
  // The table used by each component, as an index below tables; entries past components play no
  // part in the picture.
  int32_t tableOf[4];
};

class OwnEncoder : public ::testing::TestWithParam<OwnCase> {};

// Needs no outside tool: the test's own encoder writes the stream in memory, and the same Ramp
// samples serve as input and as expectation.
TEST_P(OwnEncoder, DecodesTheSamples) {
  const OwnCase& c = GetParam();
  dicomtest::TLosslessEncoder enc;
  enc.Width = c.width;
  enc.Height = c.height;
  enc.Components = c.components;
  enc.Precision = c.precision;
  enc.Predictor = c.predictor;
  enc.PointTransform = c.pointTransform;
  enc.Restart = c.restart;
  enc.Tables = c.tables;
  std::copy(c.tableOf, c.tableOf + 4, enc.TableOf);
  const auto values = Ramp(c.width, c.height, c.components, c.precision, 3);
  const Bytes stream = enc.Encode(values);
  R result;
  const auto got = DecodeAny(stream, values.size(), c.precision, result);
  ASSERT_EQ(result, R::Ok);
  std::vector<uint16_t> want = values;
  for (uint16_t& v : want) v = uint16_t((v >> c.pointTransform) << c.pointTransform);
  EXPECT_EQ(got, want);
}

// RestartInsideRows has 35 pixels at 5 per interval, so 7 intervals. The second one starts at
// column 5 of the first row and ends at column 2 of the next, so prediction has to start afresh in
// the middle of a row.
INSTANTIATE_TEST_SUITE_P(Variants, OwnEncoder,
                         ::testing::Values(
                             // Restart intervals count pixels: one row of a colour picture.
                             OwnCase{"RgbRestartPerRow", 9, 6, 3, 8, 4, 0, 9, 1, {0, 0, 0, 0}},
                             // An interval ending inside a row continues that row from the left.
                             OwnCase{"RestartInsideRows", 7, 5, 1, 12, 7, 0, 5, 1, {0, 0, 0, 0}},
                             OwnCase{"RestartInsideRowsRgb", 7, 5, 3, 8, 6, 0, 4, 1, {0, 0, 0, 0}},
                             // Tables chosen by the scan's selectors, several in one DHT.
                             OwnCase{"TwoTablesOneSegment", 8, 4, 3, 8, 1, 0, 0, 2, {1, 0, 1, 0}},
                             OwnCase{"FourTables", 8, 4, 4, 8, 5, 0, 0, 4, {3, 2, 1, 0}},
                             OwnCase{"PointTransform", 11, 7, 1, 12, 6, 3, 0, 1, {0, 0, 0, 0}},
                             OwnCase{"TwoComponents16", 6, 5, 2, 16, 4, 0, 0, 1, {0, 0, 0, 0}},
                             OwnCase{"Precision2", 5, 3, 1, 2, 2, 0, 0, 1, {0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 16-bit difference of -32768 is category 16 without extra bits.
TEST(LosslessJpeg, Category16WrapsModulo65536) {
  // In a first row the left neighbour predicts each sample, and half the range, 32768, predicts
  // the first. The differences are 0 - 32768, 32768 - 0 and 0 - 32768, all equal to -32768 modulo
  // 65536, so each of the three samples uses category 16.
  dicomtest::TLosslessEncoder enc;
  enc.Width = 3;
  enc.Height = 1;
  enc.Precision = 16;
  const std::vector<uint16_t> values = {0, 32768, 0};
  R result;
  EXPECT_EQ(DecodeAny(enc.Encode(values), 3, 16, result), values);
  EXPECT_EQ(result, R::Ok);
}

// The intact stream that the damage cases copy and edit: one 8-bit component, 128 samples.
Bytes SmallStream() {
  dicomtest::TLosslessEncoder enc;
  enc.Width = 16;
  enc.Height = 8;
  return enc.Encode(Ramp(16, 8, 1, 8, 5));
}

// Returns the position of the 0xFF byte, or the stream's size when the marker is absent. Writing i
// + 1 < size() also covers an empty stream, where size() - 1 would wrap round.
size_t FindMarker(const Bytes& s, uint8_t code) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == code) return i;
  return s.size();
}

// Each case makes one edit to the intact stream and expects a particular result, so Malformed
// headers, Truncated data, Corrupt codes and a complete but DecodedDamaged picture stay
// distinguishable.
TEST(LosslessJpeg, DamagedStreams) {
  const Bytes good = SmallStream();
  const size_t sos = FindMarker(good, 0xDA);
  const size_t dht = FindMarker(good, 0xC4);
  // The big-endian segment length counts its own two bytes but not the marker. With one component
  // it is 8, so the coded data starts at sos + 10.
  const size_t entropy = sos + 2 + ((good[sos + 2] << 8) | good[sos + 3]);
  struct Case {
    const char* name;
    Bytes data;
    R want;
  };
  std::vector<Case> cases;
  cases.push_back({"Empty", {}, R::Malformed});
  cases.push_back({"OnlySoi", {0xFF, 0xD8}, R::Malformed});
  cases.push_back({"NoScan", Bytes(good.begin(), good.begin() + long(sos)), R::Malformed});
  Bytes baseline = good;
  baseline[FindMarker(good, 0xC3) + 1] = 0xC0;
  cases.push_back({"Baseline", baseline, R::NotLossless});
  Bytes fifthTable = good;
  // After the marker and the length, dht + 4 holds the table class and destination, dht + 5 to dht
  // + 20 the number of codes of each length from 1 to 16, and the symbols follow.
  fifthTable[dht + 4] = 4;  // destination 4 of a state holding 0..3
  cases.push_back({"TableDestination4", fifthTable, R::Malformed});
  Bytes manyCodes = good;
  manyCodes[dht + 5 + 5] = 1;  // an 18th code
  cases.push_back({"EighteenCodes", manyCodes, R::Malformed});
  // Three 1-bit codes: more than the length holds.
  Bytes overfull = good;
  // The 3 codes of length 1 and 14 of length 5 still add up to 17, so the symbol list keeps its
  // size and the fault lies in the code lengths alone.
  overfull[dht + 5] = 3;
  overfull[dht + 5 + 4] = 14;
  cases.push_back({"OverfullLength", overfull, R::Malformed});
  Bytes badSymbol = good;
  // The first symbol after the 16 counts. Symbols are difference categories, and 16 is the
  // highest.
  badSymbol[dht + 5 + 16] = 17;
  cases.push_back({"Symbol17", badSymbol, R::Malformed});
  Bytes segmentPastEnd(good.begin(), good.begin() + long(dht + 10));
  cases.push_back({"SegmentPastEnd", segmentPastEnd, R::Malformed});
  // The table's codes are 5 bits long, so 20 bytes hold at most 32 of the 128 samples.
  Bytes cut(good.begin(), good.begin() + long(entropy + 20));
  cases.push_back({"EntropyCut", cut, R::Truncated});
  // 11111 is no code of the 5-bit table.
  Bytes undefined(good.begin(), good.begin() + long(entropy));
  // FF 00 in coded data stands for one data byte FF, so the decoder sees nothing but one bits up
  // to the end marker.
  undefined.insert(undefined.end(), {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xD9});
  cases.push_back({"UndefinedCode", undefined, R::Corrupt});
  // Every sample decoded, with two bytes no code used before the end.
  Bytes leftOver = good;
  // The last two bytes are the end of image marker, so the extra bytes land at the end of the
  // coded data.
  leftOver.insert(leftOver.end() - 2, {0x12, 0x34});
  cases.push_back({"BytesLeftOver", leftOver, R::DecodedDamaged});
  // Without the end of image the scan ends with the data.
  cases.push_back({"NoEndOfImage", Bytes(good.begin(), good.end() - 2), R::Ok});
  Bytes zeroPredictor = good;
  // The scan header ends with predictor, a zero byte and point transform, which puts the predictor
  // three bytes before the coded data. Predictor 0 is no valid choice for a lossless scan of this
  // kind.
  zeroPredictor[entropy - 3] = 0;
  cases.push_back({"Predictor0", zeroPredictor, R::Malformed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(16 * 8);
    EXPECT_EQ(DecodeLosslessJpeg(c.data, std::span<uint8_t>(out)), c.want);
  }
}

// The caller's buffer, sized from its own attributes, must match the frame.
TEST(LosslessJpeg, BufferMustMatchTheFrame) {
  // The fill value 0xAA shows that a refused call leaves the buffer's start untouched. The wide
  // buffer has the right count of 128 but the wrong element size, so both count and size are
  // checked.
  const Bytes good = SmallStream();
  std::vector<uint8_t> small(16 * 8 - 1, 0xAA);
  EXPECT_EQ(DecodeLosslessJpeg(good, std::span<uint8_t>(small)), R::SizeMismatch);
  EXPECT_EQ(small[0], 0xAA);
  std::vector<uint16_t> wide(16 * 8);
  EXPECT_EQ(DecodeLosslessJpeg(good, std::span<uint16_t>(wide)), R::SizeMismatch);
  std::vector<uint8_t> exact(16 * 8);
  EXPECT_EQ(DecodeLosslessJpeg(good, std::span<uint8_t>(exact)), R::Ok);
}

}  // namespace
