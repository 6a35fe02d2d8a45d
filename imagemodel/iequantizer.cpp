/*
 * Builds a palette for an image and later maps colours to entries of it. For a 24-bit image that
 * is not gray, the constructor first collects distinct colours; when they do not fit, it hands the
 * image to the network or to the box splitter. Paletted and gray sources get their entries
 * directly. What the constructor leaves behind (exact table, gray flag, network or box map)
 * decides how RGBIndex and RGBIndexRow look a colour up. Pixel bytes arrive blue first, while the
 * box splitter numbers its axes red, green, blue.
 */
#include "imagemodel/iequantizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ievectorize.h"

namespace {

// Both packers put blue in the low byte, so a key made from row bytes equals one made from a TRGB.
// The top byte stays 0, which leaves 0xFFFFFFFF free as a marker for "no colour".
inline uint32_t PackBGR(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
inline uint32_t PackColor(const TRGB& c) { return c.b | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16); }

}  // namespace

// --- exact colours ---

// The colours of an image in order of first appearance, with a hash from
// colour to position: the same answer as searching the list from its start
// (colours are unique in it), at a constant cost per pixel.
class TIEQuantizer::ExactTable {
 public:
  explicit ExactTable(int32_t capacity) : capacity_(capacity), colors_(size_t(capacity)) {
    std::fill(std::begin(keys_), std::end(keys_), kEmpty);
  }

  // Position of the colour, or -1.
  int32_t Find(uint32_t color) const {
    // Linear probing with wrap-around. It ends because the quantizer asks for at most 256 colours
    // in 1024 slots, so a probe meets either the colour or an empty slot.
    for (uint32_t slot = Hash(color);; slot = (slot + 1) & kMask) {
      if (keys_[slot] == color) return positions_[slot];
      if (keys_[slot] == kEmpty) return -1;
    }
  }
  // Appends a colour that is not in the table; false when it is full.
  bool Add(uint32_t color) {
    // The caller must have had -1 from Find first: a colour added twice would take a second
    // position and use up capacity.
    if (count_ >= capacity_) return false;
    uint32_t slot = Hash(color);
    while (keys_[slot] != kEmpty) slot = (slot + 1) & kMask;
    keys_[slot] = color;
    positions_[slot] = int16_t(count_);
    colors_[size_t(count_)] = color;
    ++count_;
    return true;
  }
  int32_t Count() const { return count_; }
  uint32_t Color(int32_t i) const { return colors_[size_t(i)]; }

 private:
  // Four times the largest capacity (256): probe runs stay short.
  static constexpr uint32_t kSlots = 1024;
  static constexpr uint32_t kMask = kSlots - 1;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // no 24-bit colour has this value
  // The top 10 bits of the product, 0..1023, which is exactly the slot range. The shift has to
  // change together with kSlots.
  static uint32_t Hash(uint32_t c) { return (c * 0x9E3779B1u) >> 22; }

  int32_t capacity_;
  int32_t count_ = 0;
  std::vector<uint32_t> colors_;
  uint32_t keys_[kSlots];
  int16_t positions_[kSlots] = {};
};

// --- NeuQuant ---

namespace {

// One contest of the network for a sample (b, g, r): the distances of all
// neurons, the frequency and bias updates, then the closest neuron and the
// winner (least distance less bias), the first on ties. The passes over
// plain arrays vectorise.
IE_ROW_KERNEL
int32_t NeuQuantContest(int32_t n, const int32_t* __restrict nb, const int32_t* __restrict ng,
                        const int32_t* __restrict nr, int32_t* __restrict bias, int32_t* __restrict freq,
                        int32_t* __restrict dist, int32_t* __restrict biasdist, int32_t b, int32_t g, int32_t r,
                        int32_t& closest) {
  // The biased distance uses the bias from before this round, so the update must come after it.
  // Distances are in sixteenths of a channel level, and a bias of -65536 adds 16 to them, one
  // whole level. A frequency below 1024 gives a betafreq of 0 and does not decay; 4096 gives 4,
  // leaving 4092 and raising the bias by 4096.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t d = std::abs(nb[i] - b) + std::abs(ng[i] - g) + std::abs(nr[i] - r);
    dist[i] = d;
    biasdist[i] = d - (bias[i] >> 12);
    const int32_t betafreq = freq[i] >> 10;
    freq[i] -= betafreq;
    bias[i] += betafreq << 10;
  }
  // The minima are found first and their positions afterwards, which keeps this loop free of index
  // tracking. The two searches below need no bound because each minimum was taken from the same
  // array; that requires n to be at least 1.
  int32_t bestd = INT32_MAX, bestbiasd = INT32_MAX;
  for (int32_t i = 0; i < n; ++i) {
    bestd = dist[i] < bestd ? dist[i] : bestd;
    bestbiasd = biasdist[i] < bestbiasd ? biasdist[i] : bestbiasd;
  }
  closest = 0;
  while (dist[closest] != bestd) ++closest;
  int32_t winner = 0;
  while (biasdist[winner] != bestbiasd) ++winner;
  return winner;
}

}  // namespace

// The calls must run in the order constructor, Learn, Unbias, BuildIndex, Search. The network
// array is empty until Unbias, and Search relies on the green order that BuildIndex sets up.
struct TIEQuantizer::NeuQuant {
  static constexpr int32_t kCycles = 100;
  static constexpr int32_t kInitAlpha = 1 << 10;
  static constexpr int32_t kRadBias = 1 << 8;
  // Equals kInitAlpha x kRadBias, the scale of the values in radpower.
  static constexpr int32_t kAlphaRadBias = 1 << 18;

  int32_t netsize = 0;
  int32_t maxnetpos = 0;
  int32_t initrad = 0;
  // The radius in 1/64 neuron, so that it can shrink by fractions. For 256 colours initrad is 32
  // and this is 2048.
  int32_t initradius = 0;
  int32_t alphadec = 0;
  TIEBitmap* source = nullptr;
  int64_t lengthcount = 0;
  int32_t samplefac = 1;
  // While learning the neurons' channels are three arrays (blue, green,
  // red); Unbias lays them out as netsize x {blue, green, red, index}.
  std::vector<int32_t> chan[3];
  std::vector<int32_t> network;
  int32_t netindex[256] = {};
  std::vector<int32_t> bias, freq, radpower, dist, biasdist;
  int32_t width = 0, height = 0;

  NeuQuant(TIEBitmap& src, int32_t ncol, int32_t quality) {
    source = &src;
    netsize = ncol;
    maxnetpos = ncol - 1;
    initrad = ncol >> 3;
    initradius = initrad * 64;
    width = src.GetWidth();
    height = src.GetHeight();
    lengthcount = 3 * int64_t(width) * height;
    samplefac = NeuQuantSampleFactor(quality, int64_t(width) * height);
    for (auto& c : chan) c.resize(size_t(netsize));
    bias.assign(size_t(netsize), 0);
    // All neurons start with an equal share of 65536: 256 each for 256 colours.
    freq.assign(size_t(netsize), 65536 / netsize);
    dist.assign(size_t(netsize), 0);
    biasdist.assign(size_t(netsize), 0);
    radpower.assign(size_t(initrad), 0);
    // The neurons start evenly spaced on the gray diagonal, with 4 fraction bits: with 256 of
    // them, neuron 100 starts at 1600, which is gray 100.
    for (int32_t i = 0; i < netsize; ++i)
      chan[0][size_t(i)] = chan[1][size_t(i)] = chan[2][size_t(i)] = (i << 12) / netsize;
  }

  // Rewards the closest neuron but returns the biased winner, which may be another one; that lets
  // neurons that seldom win be moved too. The 64 and 65536 keep the 1:1024 ratio of the updates in
  // NeuQuantContest, so bias + 1024 x freq stays constant for each neuron.
  int32_t Contest(int32_t b, int32_t g, int32_t r) {
    int32_t closest;
    const int32_t winner = NeuQuantContest(netsize, chan[0].data(), chan[1].data(), chan[2].data(), bias.data(),
                                           freq.data(), dist.data(), biasdist.data(), b, g, r, closest);
    freq[size_t(closest)] += 64;
    bias[size_t(closest)] -= 65536;
    return winner;
  }

  void AlterSingle(int32_t alpha, int32_t i, int32_t b, int32_t g, int32_t r) {
    const int32_t x[3] = {b, g, r};
    for (int c = 0; c < 3; ++c) {
      int32_t& v = chan[c][size_t(i)];
      // Moves the channel by the fraction alpha / 1024 of its distance to the sample. At the
      // initial alpha of 1024 the neuron lands on the sample itself.
      v -= ((v - x[c]) * alpha) / kInitAlpha;
    }
  }

  // Moves the neurons on both sides of i, less with growing distance. Both limits are exclusive,
  // so the farthest ones touched are i - rad + 1 and i + rad - 1, cut off at the ends of the
  // network.
  void AlterNeighbours(int32_t rad, int32_t i, int32_t b, int32_t g, int32_t r) {
    const int32_t lo = std::max(i - rad, -1);
    const int32_t hi = std::min(i + rad, netsize);
    int32_t j = i + 1, k = i - 1, m = 1;
    while (j < hi || k > lo) {
      // One weight serves both sides at the same distance. Counting starts at 1 because the winner
      // itself is moved by AlterSingle; m stays below rad, within what SetRadPower filled.
      const int64_t a = radpower[size_t(m++)];
      for (int32_t side = 0; side < 2; ++side) {
        int32_t pos;
        if (side == 0) {
          if (j >= hi) continue;
          pos = j++;
        } else {
          if (k <= lo) continue;
          pos = k--;
        }
        // alpha x 256 x distance can pass 2^31; the product is taken in 64
        // bits and the quotient fits again.
        const int32_t x[3] = {b, g, r};
        for (int c = 0; c < 3; ++c) {
          int32_t& v = chan[c][size_t(pos)];
          v -= int32_t(((v - x[c]) * a) / kAlphaRadBias);
        }
      }
    }
  }

  // Weights fall off as a parabola from alpha x 256 at distance 0. With rad 32 and alpha 1024,
  // distance 16 gives 1024 x 192 = 196608, three quarters of kAlphaRadBias. A rad of 0 skips the
  // loop and with it the division; rad never exceeds initrad, the size of radpower, because the
  // radius only shrinks.
  void SetRadPower(int32_t rad, int32_t alpha) {
    for (int32_t k = 0; k < rad; ++k) radpower[size_t(k)] = alpha * (((rad * rad - k * k) * kRadBias) / (rad * rad));
  }

  void Learn() {
    // Between 30 and 39 for sampling factors 1 to 30: the fewer pixels are sampled, the more
    // slowly alpha falls.
    alphadec = 30 + (samplefac - 1) / 3;
    const int64_t pixels = int64_t(width) * height;
    const int64_t samplepixels = lengthcount / (3 * int64_t(samplefac));
    // Samples between two reductions of alpha and radius. It must not be 0, since the loop takes i
    // modulo delta.
    int64_t delta = samplepixels / kCycles;
    if (delta == 0) delta = 1;
    int32_t alpha = kInitAlpha;
    int32_t radius = initradius;
    int32_t rad = radius >> 6;
    if (rad <= 1) rad = 0;
    SetRadPower(rad, alpha);
    int64_t step;
    // The step is a prime that, in the first three cases, does not divide the pixel count, so the
    // walk reaches every pixel before it repeats one. With 1000 pixels the step is 499 and the
    // positions run 0, 499, 998, 497. A step dividing the count would revisit the same few
    // positions.
    if (lengthcount % 499 != 0)
      step = 499;
    else if (lengthcount % 491 != 0)
      step = 491;
    else if (lengthcount % 487 != 0)
      step = 487;
    else
      step = 503;
    int64_t p = 0;
    const TIEAccess access = source->Access;
    source->Access = ieaRead;
    // Samples advance through the rows in order; a row is fetched only
    // when the sample leaves it (one read per row at ieInTempFile).
    int64_t rowIndex = -1;
    const uint8_t* row = nullptr;
    for (int64_t i = 0; i < samplepixels;) {
      if (p / width != rowIndex) {
        rowIndex = p / width;
        row = static_cast<const uint8_t*>(source->GetScanline(int32_t(rowIndex)));
        if (!row) break;  // the row could not be read: learn from what was seen
      }
      const uint8_t* px = row + (p % width) * 3;
      // Scaled by 16 to match the 4 fraction bits of the neurons.
      const int32_t b = px[0] << 4, g = px[1] << 4, r = px[2] << 4;
      const int32_t j = Contest(b, g, r);
      AlterSingle(alpha, j, b, g, r);
      if (rad) AlterNeighbours(rad, j, b, g, r);
      p += step;
      while (p >= pixels) p -= pixels;
      ++i;
      if (i % delta == 0) {
        // Both shrink geometrically. With 256 colours and alphadec 30, the first reduction takes
        // alpha from 1024 to 990 and radius from 2048 to 1980, which makes rad 30.
        alpha -= alpha / alphadec;
        radius -= radius / 30;
        rad = radius >> 6;
        // A rad of 1 would reach no neighbour, so it counts as 0 and the neighbour pass is
        // skipped.
        if (rad <= 1) rad = 0;
        SetRadPower(rad, alpha);
      }
    }
    source->ReleaseMappedRows();
    source->Access = access;
  }

  void Unbias() {
    network.resize(size_t(netsize) * 4);
    for (int32_t i = 0; i < netsize; ++i) {
      int32_t* n = &network[size_t(i) * 4];
      n[0] = chan[0][size_t(i)] >> 4;
      n[1] = chan[1][size_t(i)] >> 4;
      n[2] = chan[2][size_t(i)] >> 4;
      // The neuron's number is its palette position. It travels with the colour when BuildIndex
      // reorders the entries.
      n[3] = i;
    }
  }

  // Selection sort of the network by green, filling netindex on the way: for a green value that
  // occurs, the middle of its run, otherwise the next entry with more green, or the last entry.
  // Sorted greens 10, 10, 20, 30 give netindex 0 for 0..9, 1 for 10, 2 for 11..20 and 3 from 21
  // on.
  void BuildIndex() {
    int32_t previouscol = 0, startpos = 0;
    for (int32_t i = 0; i < netsize; ++i) {
      int32_t* p = &network[size_t(i) * 4];
      int32_t smallpos = i, smallval = p[1];
      for (int32_t j = i + 1; j < netsize; ++j) {
        const int32_t* q = &network[size_t(j) * 4];
        if (q[1] < smallval) {
          smallpos = j;
          smallval = q[1];
        }
      }
      if (i != smallpos) std::swap_ranges(p, p + 4, &network[size_t(smallpos) * 4]);
      // Channels are 0..255 after learning; clamp so that a stray value can
      // never index outside netindex.
      smallval = std::clamp(smallval, 0, 255);
      if (smallval != previouscol) {
        netindex[previouscol] = (startpos + i) >> 1;
        for (int32_t j = previouscol + 1; j < smallval; ++j) netindex[j] = i;
        previouscol = smallval;
        startpos = i;
      }
    }
    netindex[previouscol] = (startpos + maxnetpos) >> 1;
    for (int32_t j = previouscol + 1; j < 256; ++j) netindex[j] = maxnetpos;
  }

  // Walks outwards from the entry nearest in green, upwards with i and downwards with j, and keeps
  // the least sum of channel differences. The start value 1000 lies above the largest possible sum
  // for 8-bit channels, 765, so the first entry looked at is accepted.
  int32_t Search(int32_t b, int32_t g, int32_t r) const {
    int32_t bestd = 1000, best = -1;
    int32_t i = netindex[g], j = i - 1;
    while (i < netsize || j >= 0) {
      if (i < netsize) {
        const int32_t* p = &network[size_t(i) * 4];
        int32_t dist = p[1] - g;
        // Entries are sorted by green, so all further ones on this side differ at least as much in
        // green alone and the side is finished. The difference is signed on purpose: an entry
        // lying on the other side of g gives a negative value and does not stop the walk.
        if (dist >= bestd) {
          i = netsize;
        } else {
          ++i;
          dist = std::abs(dist) + std::abs(p[0] - b);
          if (dist < bestd) {
            dist += std::abs(p[2] - r);
            if (dist < bestd) {
              bestd = dist;
              // The palette position stored by Unbias, not the place in the sorted network.
              best = p[3];
            }
          }
        }
      }
      if (j >= 0) {
        const int32_t* p = &network[size_t(j) * 4];
        int32_t dist = g - p[1];
        if (dist >= bestd) {
          j = -1;
        } else {
          --j;
          dist = std::abs(dist) + std::abs(p[0] - b);
          if (dist < bestd) {
            dist += std::abs(p[2] - r);
            if (dist < bestd) {
              bestd = dist;
              best = p[3];
            }
          }
        }
      }
    }
    return best;
  }
};

int32_t NeuQuantSampleFactor(int32_t quality, int64_t pixels) {
  if (quality != -1) {
    // Qualities outside 0..100 are taken to the nearest end of the range.
    const int32_t q = std::clamp(quality, 0, 100);
    // Quality 100 gives 1 (every pixel), 50 gives 15 and 0 gives 30.
    return int32_t(std::trunc((100 - q) / 100.0 * 29)) + 1;
  }
  if (pixels < 2000) return 1;
  // Grows linearly from 2 at 2000 pixels; 150000 pixels give 15. The limit of 30 keeps huge images
  // at one pixel in thirty.
  const double f = std::nearbyint(double(pixels - 2000) * 13 / 148000 + 2);
  return int32_t(std::clamp(f, 1.0, 30.0));
}

// --- median cut ---

struct TIEQuantizer::MedianCut {
  // Score of an axis that cannot be cut. Real scores stay far below it: with cells 0..31 the
  // variances of three axes add up to at most about 721.
  static constexpr double kFailedScore = 17523.6;

  // A block of histogram cells, lower inclusive and upper exclusive on each axis. hist holds the
  // pixel counts projected onto each axis, indexed by absolute cell number. The variance is
  // divided by the pixels of the whole image, not of the box, so a populous box outranks a small
  // one with the same spread.
  struct Box {
    double variance = 0;
    double mean[3] = {0, 0, 0};  // red, green, blue in 5-bit cell units
    int64_t count = 0;
    int64_t hist[3][32] = {};
    int32_t lower[3] = {0, 0, 0};
    int32_t upper[3] = {0, 0, 0};
  };

  std::vector<int64_t> histogram = std::vector<int64_t>(32768, 0);
  std::vector<Box> boxes = std::vector<Box>(256);
  std::vector<uint8_t> map = std::vector<uint8_t>(32768, 0);
  int64_t total = 0;
  int32_t ncolors = 0;
  int32_t nboxes = 0;

  // Lookup and RGBIndexRow compute this same index straight from 8-bit channels: (r & 0xF8) << 7
  // equals (r >> 3) << 10. A change of layout has to be made in all three places.
  static int32_t Cell(int32_t r5, int32_t g5, int32_t b5) { return (r5 << 10) | (g5 << 5) | b5; }

  // Two pixels in cell 10 and two in cell 20 give sums 60 and 1000, a mean of 15 and a
  // contribution of 1000 - 15 x 15 x 4 = 100 before the division by total.
  void Statistics(Box& box) const {
    box.variance = 0;
    if (box.count == 0) return;
    for (int a = 0; a < 3; ++a) {
      double s1 = 0, s2 = 0;
      for (int32_t c = box.lower[a]; c < box.upper[a]; ++c) {
        const double h = double(box.hist[a][c]);
        s1 += h * c;
        s2 += h * c * c;
      }
      box.mean[a] = s1 / double(box.count);
      box.variance += s2 - box.mean[a] * box.mean[a] * double(box.count);
    }
    box.variance /= double(total);
  }

  // A cut along one axis changes the projections on the other two as well, so they are counted
  // again from the 3-D histogram within the box's limits.
  void RebuildHistograms(Box& box) const {
    std::memset(box.hist, 0, sizeof(box.hist));
    for (int32_t r = box.lower[0]; r < box.upper[0]; ++r)
      for (int32_t g = box.lower[1]; g < box.upper[1]; ++g)
        for (int32_t b = box.lower[2]; b < box.upper[2]; ++b) {
          const int64_t h = histogram[size_t(Cell(r, g, b))];
          box.hist[0][r] += h;
          box.hist[1][g] += h;
          box.hist[2][b] += h;
        }
  }

  // Pulls the limits in to the outermost occupied cells, so that later cuts and the one-cell test
  // in Trial work on real extent.
  static void Tighten(Box& box) {
    for (int a = 0; a < 3; ++a) {
      int32_t lo = 0, hi = 31;
      while (lo < 32 && box.hist[a][lo] == 0) ++lo;
      while (hi >= 0 && box.hist[a][hi] == 0) --hi;
      if (lo > hi) continue;  // an empty half never gets here
      box.lower[a] = lo;
      box.upper[a] = hi + 1;
    }
  }

  // Splits `box` along `a` into two halves; false when it cannot.
  bool Trial(const Box& box, int a, Box& first, Box& second) const {
    if (box.lower[a] + 1 == box.upper[a]) return false;
    const auto& h = box.hist[a];
    // Candidate cuts lie between the midpoint of lower limit and mean and the midpoint of mean and
    // upper limit: limits 0 and 32 with mean 10 give cells 5 to 21.
    const int32_t firstCell = int32_t(std::nearbyint((box.lower[a] + box.mean[a]) * 0.5));
    const int32_t lastCell = int32_t(std::nearbyint((box.upper[a] + box.mean[a]) * 0.5));
    int64_t cum = 0;
    for (int32_t c = box.lower[a]; c < firstCell && c < 32; ++c) cum += h[c];
    double running = 0, best = -1;
    int32_t cut = firstCell;
    // Stays at the full count if no candidate is accepted; the second half is then empty and the
    // split is refused below.
    int64_t cutcount = box.count;
    for (int32_t c = firstCell; c <= lastCell && c < 32; ++c) {
      cum += h[c];
      // From here on the second half would be empty, and the score would divide by zero.
      if (cum == box.count) break;
      running += double(c) * double(h[c]) / double(box.count);
      const double d = box.mean[a] - running;
      const double score = double(cum) / double(box.count - cum) * d * d;
      if (score > best) {
        best = score;
        cut = c;
        cutcount = cum;
      }
    }
    first = box;
    second = box;
    first.count = cutcount;
    second.count = box.count - cutcount;
    if (first.count == 0 || second.count == 0) return false;
    // The cut cell itself belongs to the first half, as cutcount includes it.
    first.upper[a] = cut + 1;
    second.lower[a] = cut + 1;
    RebuildHistograms(first);
    // The halves add up to the box, so a subtraction saves a second scan of the 3-D histogram.
    for (int ax = 0; ax < 3; ++ax)
      for (int c = 0; c < 32; ++c) second.hist[ax][c] = box.hist[ax][c] - first.hist[ax][c];
    Tighten(first);
    Tighten(second);
    Statistics(first);
    Statistics(second);
    return true;
  }

  // Tries all three axes and takes the cut that leaves the least variance, red before green before
  // blue on ties. The first half replaces the box and the second goes to boxes[nboxes]; the caller
  // counts it. On failure the variance is set to 0, which keeps Build from picking this box again.
  bool Split(int32_t index) {
    Box& box = boxes[size_t(index)];
    if (box.variance == 0 || box.count == 0) {
      box.variance = 0;
      return false;
    }
    Box halves[3][2];
    double score[3];
    for (int a = 0; a < 3; ++a)
      score[a] =
          Trial(box, a, halves[a][0], halves[a][1]) ? halves[a][0].variance + halves[a][1].variance : kFailedScore;
    int axis = -1;
    if (score[0] < kFailedScore && score[0] <= score[1] && score[0] <= score[2])
      axis = 0;
    else if (score[1] < kFailedScore && score[1] <= score[0] && score[1] <= score[2])
      axis = 1;
    else if (score[2] < kFailedScore)
      axis = 2;
    if (axis < 0) {
      box.variance = 0;
      return false;
    }
    boxes[size_t(nboxes)] = halves[axis][1];
    box = halves[axis][0];
    return true;
  }

  void Build(TIEBitmap& src, std::span<TRGB> palette) {
    const int32_t width = src.GetWidth(), height = src.GetHeight();
    total = int64_t(width) * height;
    Box& box0 = boxes[0];
    const TIEAccess access = src.Access;
    src.Access = ieaRead;
    for (int32_t y = 0; y < height; ++y) {
      const auto* px = static_cast<const uint8_t*>(src.GetScanline(y));
      if (!px) continue;
      for (int32_t x = 0; x < width; ++x, px += 3) {
        const int32_t b5 = px[0] >> 3, g5 = px[1] >> 3, r5 = px[2] >> 3;
        ++histogram[size_t(Cell(r5, g5, b5))];
      }
    }
    src.ReleaseMappedRows();
    src.Access = access;
    // The three 1-D histograms of box 0 are the projections of the 3-D one.
    for (int32_t cell = 0; cell < 32768; ++cell) {
      const int64_t h = histogram[size_t(cell)];
      box0.hist[0][cell >> 10] += h;
      box0.hist[1][(cell >> 5) & 31] += h;
      box0.hist[2][cell & 31] += h;
    }
    for (int a = 0; a < 3; ++a) {
      box0.lower[a] = 0;
      box0.upper[a] = 32;
    }
    box0.count = total;
    Statistics(box0);
    nboxes = 1;
    // Splits the box with the greatest variance until the palette is full or no box has any
    // variance left, so nboxes can end below ncolors.
    while (nboxes < ncolors) {
      int32_t pick = -1;
      double bestVariance = 0;
      for (int32_t i = 0; i < nboxes; ++i)
        if (boxes[size_t(i)].variance > bestVariance) {
          bestVariance = boxes[size_t(i)].variance;
          pick = i;
        }
      if (pick < 0) break;
      if (Split(pick)) ++nboxes;
    }
    for (int32_t i = 0; i < nboxes; ++i) {
      const Box& b = boxes[size_t(i)];
      // Means are in cells of 8 levels, so the multiplication brings them back to channel values,
      // at most 31 x 8 = 248. Axis 2 is blue, which TRGB takes first.
      palette[size_t(i)] = TRGB{uint8_t(std::nearbyint(b.mean[2]) * 8), uint8_t(std::nearbyint(b.mean[1]) * 8),
                                uint8_t(std::nearbyint(b.mean[0]) * 8)};
    }
    // Box number and palette index are the same. Cells that Tighten left outside every box keep
    // index 0.
    for (int32_t i = 0; i < nboxes; ++i) {
      const Box& b = boxes[size_t(i)];
      for (int32_t r = b.lower[0]; r < b.upper[0]; ++r)
        for (int32_t g = b.lower[1]; g < b.upper[1]; ++g)
          for (int32_t bl = b.lower[2]; bl < b.upper[2]; ++bl) map[size_t(Cell(r, g, bl))] = uint8_t(i);
    }
  }

  int32_t Lookup(const TRGB& c) const { return map[size_t(((c.r & 0xF8) << 7) | ((c.g & 0xF8) << 2) | (c.b >> 3))]; }
};

// --- the quantizer ---

TIEQuantizer::TIEQuantizer(TIEBitmap& source, std::span<TRGB> palette, int32_t ncol) {
  source_ = &source;
  ncol_ = std::clamp(ncol, 1, 256);
  // Never promises more entries than the caller's span can take; the engines write palette[0 ..
  // ncol_-1] without a check of their own.
  if (palette.size() < size_t(ncol_)) ncol_ = int32_t(std::max<size_t>(palette.size(), 1));
  if (palette.empty()) return;
  gray_ = source.IsGrayScale();
  const TIEPixelFormat pf = source.GetPixelFormat();
  const int32_t width = source.GetWidth(), height = source.GetHeight();

  if (!gray_ && pf == ie24RGB) {
    auto table = std::make_unique<ExactTable>(ncol_);
    bool fits = true;
    const TIEAccess access = source.Access;
    source.Access = ieaRead;
    for (int32_t y = 0; y < height && fits; ++y) {
      const auto* px = static_cast<const uint8_t*>(source.GetScanline(y));
      if (!px) continue;
      // Runs of one colour skip the table. The start value equals no packed colour, so the first
      // pixel of a row is looked up.
      uint32_t last = 0xFFFFFFFFu;
      for (int32_t x = 0; x < width; ++x, px += 3) {
        const uint32_t c = PackBGR(px);
        if (c == last) continue;
        last = c;
        // Add fails on the first colour beyond ncol_, which also ends the row loop.
        if (table->Find(c) < 0 && !table->Add(c)) {
          fits = false;
          break;
        }
      }
    }
    source.ReleaseMappedRows();
    source.Access = access;
    // Table positions become palette positions, so the answers of Find are palette indices without
    // translation.
    if (fits) {
      for (int32_t i = 0; i < table->Count(); ++i) {
        const uint32_t c = table->Color(i);
        palette[size_t(i)] = TRGB{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
      }
      colorsMade_ = table->Count();
      exact_ = std::move(table);
      return;
    }
    const int32_t m = QuantizerMethod;
    method_ = m == -1 ? (ncol_ >= 128 ? 0 : 1) : (m == 1 ? 1 : 0);
    if (method_ == 0) {
      neuQuant_ = std::make_unique<NeuQuant>(source, ncol_, NeuQuantQuality);
      neuQuant_->Learn();
      neuQuant_->Unbias();
      // Has to run between Unbias and BuildIndex: the network is still in neuron order here, so
      // entry i matches the number i that Search returns.
      for (int32_t i = 0; i < ncol_; ++i) {
        const int32_t* n = &neuQuant_->network[size_t(i) * 4];
        palette[size_t(i)] = TRGB{uint8_t(BLimit(n[0])), uint8_t(BLimit(n[1])), uint8_t(BLimit(n[2]))};
      }
      colorsMade_ = ncol_;
      neuQuant_->BuildIndex();
    } else {
      medianCut_ = std::make_unique<MedianCut>();
      medianCut_->ncolors = ncol_;
      medianCut_->Build(source, palette);
      colorsMade_ = medianCut_->nboxes;
    }
    return;
  }
  if (pf == ie8p) {
    for (int32_t i = 0; i < ncol_; ++i) source.GetPaletteEntry(i, palette[size_t(i)]);
  } else if (gray_) {
    for (int32_t i = 0; i < ncol_; ++i) {
      // For 16 colours the ramp is 0, 16, 32 up to 240, and RGBIndex maps a gray of 255 to 255 x
      // 16 / 256 = 15, the last entry.
      const auto v = uint8_t(std::trunc(256.0 / ncol_ * i));
      palette[size_t(i)] = TRGB{v, v, v};
    }
  }
}

// Defined here because the unique_ptr members can destroy the nested types only where these are
// complete.
TIEQuantizer::~TIEQuantizer() = default;

int32_t TIEQuantizer::RGBIndex(const TRGB& color) const {
  if (exact_) return exact_->Find(PackColor(color));
  if (gray_) return color.r * ncol_ / 256;
  if (neuQuant_) return neuQuant_->Search(color.b, color.g, color.r);
  if (medianCut_) return medianCut_->Lookup(color);
  if (source_->GetPixelFormat() == ie8p) {
    const int32_t n = source_->GetPaletteLength();
    for (int32_t i = 0; i < n; ++i) {
      TRGB p;
      source_->GetPaletteEntry(i, p);
      if (p == color) return i;
    }
    // One past the last entry tells that the colour is not in the source's palette.
    return n;
  }
  return 0;
}

void TIEQuantizer::RGBIndexRow(const uint8_t* bgr, uint8_t* indices, int32_t count) const {
  // Byte form of an answer: -1 from the exact table, or 256 from a full palette without the
  // colour, becomes 0.
  auto store = [](int32_t v) { return uint8_t(v >= 0 && v <= 255 ? v : 0); };
  if (medianCut_ && !exact_ && !gray_) {
    const uint8_t* map = medianCut_->map.data();
    for (int32_t x = 0; x < count; ++x, bgr += 3)
      indices[x] = map[((bgr[2] & 0xF8) << 7) | ((bgr[1] & 0xF8) << 2) | (bgr[0] >> 3)];
    return;
  }
  if (gray_ && !exact_) {
    // The channels are taken as equal, so red alone decides, as in RGBIndex.
    for (int32_t x = 0; x < count; ++x, bgr += 3) indices[x] = store(bgr[2] * ncol_ / 256);
    return;
  }
  // Exact table and NeuQuant: searches. Colours recur all over a picture,
  // so answers are kept in a direct-mapped cache (colour and index in one
  // word); a hit gives exactly what the search would.
  if (!cache_) cache_ = std::make_unique<uint32_t[]>(kCacheSize);
  // The cache outlives the call, so later rows profit from the answers of earlier ones.
  uint32_t* cache = cache_.get();
  if (!cacheReady_) {
    std::fill(cache, cache + kCacheSize, 0xFFFFFFFFu);  // no colour hashes to its own empty word
    cacheReady_ = true;
  }
  for (int32_t x = 0; x < count; ++x, bgr += 3) {
    const uint32_t c = PackBGR(bgr);
    uint32_t& slot = cache[(c * 0x9E3779B1u) >> (32 - kCacheBits)];
    // The first test is needed for white: an empty word shifted right by 8 is 0xFFFFFF and would
    // pass as white with index 255. White that really has index 255 looks empty as well and is
    // just searched again.
    if (slot != 0xFFFFFFFFu && (slot >> 8) == c) {
      indices[x] = uint8_t(slot);
      continue;
    }
    const uint8_t index = store(exact_      ? exact_->Find(c)
                                : neuQuant_ ? neuQuant_->Search(bgr[0], bgr[1], bgr[2])
                                            : RGBIndex(TRGB{bgr[0], bgr[1], bgr[2]}));
    // The colour has 24 bits, so the shift loses none and leaves the low byte for the index. A
    // colour that shares the slot is overwritten and costs a new search when it returns.
    slot = (c << 8) | index;
    indices[x] = index;
  }
}
