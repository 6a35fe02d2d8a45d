// The metadata holders of the parameters object and their byte formats.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/ioparams.h"
#include "imageio/metadata_xmp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies by the string's length, not up to a zero, so callers with zeros inside their data pass
// std::string an explicit length.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The length is cast to 16 bits, so payloads must stay at or below 65535 bytes.
void Add(TIEMarkerList& list, uint8_t code, const Bytes& payload) {
  list.AddMarker(code, payload.data(), static_cast<uint16_t>(payload.size()));
}

Bytes Data(const TIEMarkerList& list, int32_t i) {
  return Bytes(list.GetMarkerData(i), list.GetMarkerData(i) + list.GetMarkerLength(i));
}

// Builds chunk number sequence of 2. The explicit length of 12 keeps the zero that ends the
// signature; then come the sequence number, the chunk total and one byte of profile data.
Bytes IccChunk(uint8_t sequence) {
  Bytes b = B(std::string("ICC_PROFILE\0", 12));
  b.push_back(sequence);
  b.push_back(2);
  b.push_back(0xAB);
  return b;
}

// Adds segments out of order and expects them sorted by marker code, with Exif ahead of other APP1
// data and ICC chunks by sequence number within APP2.
TEST(MarkerList, ArrangeOrdersCodesIccChunksAndExif) {
  TIEMarkerList list;
  Add(list, kMarkerCOM, B("comment"));
  Add(list, kMarkerAPP2, IccChunk(2));
  Add(list, kMarkerAPP1, B("http://ns.adobe.com/xap/1.0/"));
  Add(list, kMarkerAPP2, B("FPXR other data"));
  Add(list, kMarkerAPP1, B(std::string("Exif\0\0II", 8)));
  Add(list, kMarkerAPP0, B("JFIF"));
  Add(list, kMarkerAPP2, IccChunk(1));
  list.ArrangeMarkers();
  ASSERT_EQ(list.GetCount(), 7);
  const uint8_t codes[] = {kMarkerAPP0, kMarkerAPP1, kMarkerAPP1, kMarkerAPP2, kMarkerAPP2, kMarkerAPP2, kMarkerCOM};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(list.GetMarkerType(i), codes[i]) << i;
  // The XMP segment was added before the Exif one, so this order comes from the sorting, not from
  // the order of adding.
  EXPECT_TRUE(IsEXIFMarkerData(list.GetMarkerData(1), list.GetMarkerLength(1)));
  EXPECT_EQ(Data(list, 2), B("http://ns.adobe.com/xap/1.0/"));
  // ICC chunks in sequence order; the other APP2 segment sorts with
  // sequence 0.
  EXPECT_EQ(Data(list, 3), B("FPXR other data"));
  EXPECT_EQ(Data(list, 4), IccChunk(1));
  EXPECT_EQ(Data(list, 5), IccChunk(2));
}

TEST(MarkerList, EditingAndOutOfRangeIndices) {
  TIEMarkerList list;
  Add(list, kMarkerAPP13, B("iptc"));
  Add(list, kMarkerCOM, B("c"));
  EXPECT_EQ(list.IndexOf(kMarkerCOM), 1);
  EXPECT_EQ(list.IndexOf(kMarkerAPP2), -1);
  const Bytes replaced = B("new");
  list.SetMarker(0, kMarkerAPP1, replaced.data(), 3);
  EXPECT_EQ(list.GetMarkerType(0), kMarkerAPP1);
  EXPECT_EQ(Data(list, 0), replaced);
  // Deleting or setting at an index outside the list does nothing, and the getters below answer
  // null or 0 instead of failing.
  list.DeleteMarker(5);
  list.SetMarker(-1, kMarkerAPP1, replaced.data(), 3);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetMarkerData(2), nullptr);
  EXPECT_EQ(list.GetMarkerLength(-1), 0);
  EXPECT_EQ(list.GetMarkerType(2), 0);
  // Later markers move down, so indices taken before a deletion no longer hold.
  list.DeleteMarker(0);
  EXPECT_EQ(list.GetMarkerType(0), kMarkerCOM);
  // The four letters alone are not enough for an Exif segment.
  EXPECT_FALSE(IsEXIFMarkerData(reinterpret_cast<const uint8_t*>("Exif"), 4));
}

TEST(IptcInfoList, VersionOnlyListSavesHeaderAlone) {
  TIEIPTCInfoList list;
  // With no items there is no output, not even the version dataset.
  EXPECT_TRUE(list.SaveToBuffer(false).empty());
  list.AddStringItem(2, 0, "\x00\x02");
  const Bytes bare = list.SaveToBuffer(false);
  // Seven bytes of dataset 2:0, which has a two-byte value, and a zero that brings the block to an
  // even size.
  EXPECT_EQ(bare, (Bytes{0x1C, 2, 0, 0, 2, 0, 2, 0}));
  const Bytes wrapped = list.SaveToBuffer(true);
  ASSERT_EQ(wrapped.size(), 26u);
  // In the literal, \000 is a single zero byte and the 8 after it belongs to 8BIM. The zeros
  // inside are why memcmp is used with a length. The 14 + 4 + 2 + 2 bytes are followed by a
  // four-byte size, 0 here because the wrapped form leaves the version dataset out.
  EXPECT_EQ(std::memcmp(wrapped.data(), "Photoshop 3.0\0008BIM\x04\x04\0\0", 22), 0);
  EXPECT_EQ(Bytes(wrapped.begin() + 22, wrapped.end()), (Bytes{0, 0, 0, 0}));
}

TEST(IptcInfoList, RoundTripsShortAndExtendedDatasets) {
  TIEIPTCInfoList list;
  list.AddStringItem(2, 5, "Title");
  list.AddStringItem(2, 25, "");  // empty datasets are not written
  const std::string big(40000, 'x');
  list.AddStringItem(2, 120, big);
  for (const bool wrapped : {false, true}) {
    const Bytes block = list.SaveToBuffer(wrapped);
    EXPECT_EQ(block.size() % 2, 0u);
    // The wrapped form puts 26 bytes of resource header before the first dataset; the bare form
    // starts with the seven-byte version dataset.
    const size_t start = wrapped ? 26 : 7;
    // A length of 40000 does not fit in the 15 bits of a short header. The high bit in 0x80 0x04
    // says that a four-byte length follows, and 0x00009C40 is 40000. The dataset starts 10 bytes
    // in, after the five-byte header and five letters of "Title".
    const Bytes extended = {0x1C, 2, 120, 0x80, 0x04, 0x00, 0x00, 0x9C, 0x40};
    EXPECT_EQ(Bytes(block.begin() + start + 10, block.begin() + start + 19), extended);
    if (wrapped) {
      const uint32_t total = (block[22] << 24) | (block[23] << 16) | (block[24] << 8) | block[25];
      // The stated size is 40019, without the zero that pads the block to an even length.
      EXPECT_EQ(total, 5u + 5 + 9 + 40000);
    }
    TIEIPTCInfoList back;
    // Loading must replace what the list held and leave Changed false, so an old item is put in
    // first.
    back.AddStringItem(1, 1, "old");
    back.LoadFromBuffer(block.data(), block.size());
    EXPECT_FALSE(back.Changed);
    const int32_t offset = wrapped ? 0 : 1;  // the bare form reads its version dataset back
    ASSERT_EQ(back.GetCount(), 2 + offset);
    EXPECT_EQ(back.GetStringItem(offset), "Title");
    EXPECT_EQ(back.GetDataSet(1 + offset), 120);
    EXPECT_EQ(back.GetStringItem(1 + offset).size(), 40000u);
  }
}

// Text beyond ASCII is written as UTF-8 behind the coded character set
// dataset (1:90, ESC % G) that says so, once, before record 2; the reader
// honours it and takes text without it as Latin-1.
TEST(IptcInfoList, TextCarriesItsCharacterSet) {
  const Bytes utf8Charset = {0x1C, 1, 90, 0, 3, 0x1B, 0x25, 0x47};
  TIEIPTCInfoList list;
  list.AddStringItem(2, 25, "sky");
  list.AddStringItem(1, 90, "\x1B%A");  // a stale set in the list is not written
  list.AddStringItem(2, 120, "D\xC3\xA4mmerung");
  for (const bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped" : "bare");
    const Bytes block = list.SaveToBuffer(wrapped);
    // Here the bare form starts at 0, because the character set dataset of record 1 comes before
    // the version dataset of record 2.
    const size_t start = wrapped ? 26 : 0;
    ASSERT_GE(block.size(), start + utf8Charset.size());
    EXPECT_EQ(Bytes(block.begin() + std::ptrdiff_t(start), block.begin() + std::ptrdiff_t(start + 8)), utf8Charset);
    // Looks for just the three bytes that open a 1:90 dataset, so a second one would be found
    // whatever its value, including the stale one from the list.
    EXPECT_EQ(std::search(block.begin() + std::ptrdiff_t(start + 8), block.end(), utf8Charset.begin(),
                          utf8Charset.begin() + 3),
              block.end());
    if (wrapped) {
      const uint32_t total = (block[22] << 24) | (block[23] << 16) | (block[24] << 8) | block[25];
      // The character set takes 8 bytes, "sky" 5 + 3, and the last text 5 + 10, since its nine
      // letters need ten bytes in UTF-8.
      EXPECT_EQ(total, 8u + 5 + 3 + 5 + 10);
    }
    TIEIPTCInfoList back;
    back.LoadFromBuffer(block.data(), block.size());
    EXPECT_EQ(back.GetStringItem(back.IndexOf(2, 120)), "D\xC3\xA4mmerung");
    // The reader uses the dataset to choose the decoding and does not keep it as an item.
    EXPECT_EQ(back.IndexOf(1, 90), -1);
  }
  // Plain ASCII needs no character set.
  TIEIPTCInfoList ascii;
  ascii.AddStringItem(2, 120, "Dusk");
  const Bytes plain = ascii.SaveToBuffer(false);
  EXPECT_EQ(std::search(plain.begin(), plain.end(), utf8Charset.begin(), utf8Charset.begin() + 3), plain.end());

  // Without 1:90: Latin-1 text becomes UTF-8, UTF-8 text (other programs
  // leave the set out) and a binary preview dataset stay as they are.
  const Bytes noCharset = {0x1C, 2, 120, 0, 3, 0xE9, 't', 0xE9,        // "été" in Latin-1
                           0x1C, 2, 25,  0, 4, 'C',  'a', 0xC3, 0xA7,  // "Caç" in UTF-8
                           0x1C, 2, 202, 0, 2, 0xFF, 0xD8};
  // In the first text 0xE9 is followed by a plain letter, which UTF-8 does not allow, so it is
  // read as Latin-1 and each 0xE9 becomes C3 A9. In the second, C3 A7 is a valid pair and stays.
  // FF D8 is not valid UTF-8 either, yet dataset 202 is left alone.
  TIEIPTCInfoList read;
  read.LoadFromBuffer(noCharset.data(), noCharset.size());
  ASSERT_EQ(read.GetCount(), 3);
  EXPECT_EQ(read.GetStringItem(0), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(read.GetStringItem(1), "Ca\xC3\xA7");
  EXPECT_EQ(read.GetStringItem(2), "\xFF\xD8");
  // Converting text while loading does not count as an edit.
  EXPECT_FALSE(read.Changed);
}

// Reading stops at the first dataset that does not fit, without an error, and the items before it
// stay in the list.
TEST(IptcInfoList, MalformedBlocksStopQuietly) {
  struct Case {
    const char* name;
    Bytes block;
    int32_t items;
  };
  // The first block holds a well-formed dataset, but in resource 04 05 and not 04 04. Stray zeros
  // and repeated 0x1C bytes are skipped up to the real header. A length of 0xFFFFFFFF is -1 and is
  // read as 1, giving one item, while 0x80000000 has no positive counterpart in 32 bits and gives
  // none.
  const Case cases[] = {
      {"PhotoshopWithoutIptcResource",
       B(std::string("Photoshop 3.0\0008BIM\x04\x05\0\0\0\0\0\x07\x1C\x02\x05\0\x01X", 33)), 0},
      {"TruncatedSecondDataset", Bytes{0x1C, 2, 5, 0, 1, 'A', 0x1C, 2, 6, 0, 9, 'B', 'C'}, 1},
      {"HeaderWithoutData", Bytes{0x1C, 2, 5, 0, 0}, 0},
      {"RepeatedTagMarkers", Bytes{0, 0x1C, 0x1C, 0x1C, 2, 5, 0, 1, 'A', 0}, 1},
      {"ExtendedLengthTooLarge", Bytes{0x1C, 2, 5, 0x80, 4, 0x7F, 0xFF, 0xFF, 0xFF, 'A', 'B'}, 0},
      {"ExtendedLengthMostNegative", Bytes{0x1C, 2, 5, 0x80, 4, 0x80, 0, 0, 0, 'A', 'B'}, 0},
      {"NegativeLengthTakenAsItsMagnitude", Bytes{0x1C, 2, 5, 0x80, 4, 0xFF, 0xFF, 0xFF, 0xFF, 'A', 'B'}, 1},
  };
  for (const Case& c : cases) {
    TIEIPTCInfoList list;
    list.LoadFromBuffer(c.block.data(), c.block.size());
    EXPECT_EQ(list.GetCount(), c.items) << c.name;
  }
}

TEST(IptcInfoList, ItemsAndChangedFlag) {
  TIEIPTCInfoList list;
  EXPECT_FALSE(list.Changed);
  // The return value is the new item's index.
  EXPECT_EQ(list.AddStringItem(2, 105, "Headline"), 0);
  EXPECT_TRUE(list.Changed);
  EXPECT_EQ(list.IndexOf(2, 105), 0);
  EXPECT_EQ(list.IndexOf(2, 106), -1);
  EXPECT_EQ(list.GetStringItem(-1), "");
  EXPECT_EQ(list.GetStringItem(list.GetCount()), "");
  list.SetStringItem(0, "Other");
  EXPECT_EQ(list.GetStringItem(0), "Other");
  EXPECT_EQ(list.GetRecordNumber(0), 2);
  TIEIPTCInfoList copy;
  copy.Assign(list);
  // Changing the source after Assign shows that the copy has its own strings.
  list.SetStringItem(0, "Changed");
  EXPECT_EQ(copy.GetStringItem(0), "Other");
  EXPECT_TRUE(copy.Changed);
}

// Data starts with a two-byte entry count, followed by entries of 12 bytes. The count is not
// trusted beyond the data: 19 bytes hold (19 - 2) / 12 = 1 whole entry, not the three claimed.
TEST(TagsHandler, ReadTagsKeepsOnlyWholeEntries) {
  TIETagsHandler h;
  h.Data = {3, 0};  // claims three entries
  // resize fills just the added bytes, so the count in the first two stays.
  h.Data.resize(2 + 12 + 5, 0xEE);
  h.ReadTags();
  EXPECT_EQ(h.EntryCount(), 1);
  h.Clear();
  EXPECT_EQ(h.EntryCount(), 0);
  h.Data = {2, 0};
  h.Data.resize(2 + 24, 1);
  TIETagsHandler copy;
  // The new Data of h has not been through ReadTags, yet the copy counts both entries: (26 - 2) /
  // 12 = 2. Entries leaves out the count field.
  copy.Assign(h);
  EXPECT_EQ(copy.EntryCount(), 2);
  EXPECT_EQ(copy.Entries(), Bytes(h.Data.begin() + 2, h.Data.end()));
}

// Tags keep the order in which they were added, as the returned indices show, even where group
// 0008 comes after 0028.
TEST(DicomTags, AddTagAndDeepCopy) {
  TIEDICOMTags tags;
  EXPECT_EQ(tags.AddTag(0x0028, 0x0010, "US", Bytes{0x00, 0x02}), 0);
  EXPECT_EQ(tags.AddTag(0x0008, 0x0060, "C", Bytes{'M', 'R'}), 1);
  EXPECT_EQ(tags.AddTag(0x7FE0, 0x0010, "OW", {}), 2);
  const TIEDICOMTag& rows = tags.GetTag(0);
  EXPECT_EQ(rows.VR[0], 'U');
  // Length covers the value alone, so Data is one byte longer than Length. An empty value gets no
  // extra zero.
  EXPECT_EQ(rows.Length, 2);
  EXPECT_EQ(rows.Data, (Bytes{0x00, 0x02, 0x00}));  // the value and a zero byte
  // A VR that is not two letters long is stored as two zero bytes.
  EXPECT_EQ(tags.GetTag(1).VR[0], 0);
  EXPECT_EQ(tags.GetTag(1).VR[1], 0);
  EXPECT_EQ(tags.GetTag(2).Length, 0);
  EXPECT_TRUE(tags.GetTag(2).Data.empty());
  TIEDICOMTags copy;
  copy.Assign(tags);
  // The source is cleared before the copy is read, so the copy must own its tag data.
  tags.Clear();
  EXPECT_EQ(copy.GetCount(), 3);
  EXPECT_EQ(copy.GetTag(1).Data, (Bytes{'M', 'R', 0}));
}

TEST(Xmp, MarkerPayloads) {
  TIOParamsVals p;
  const Bytes empty = SaveXMPToMarker(p);
  // The 28 characters of the namespace address and the zero that ends it, with no packet behind
  // them.
  ASSERT_EQ(empty.size(), 29u);
  EXPECT_EQ(empty[28], 0);
  p.XMP_Info = "unchanged";
  // A payload without a packet is refused and the text already held stays; one byte after the zero
  // is enough for success.
  EXPECT_FALSE(LoadXMPFromMarker(empty.data(), empty.size(), p));
  EXPECT_EQ(p.XMP_Info, "unchanged");

  Bytes one = empty;
  one.push_back('<');
  EXPECT_TRUE(LoadXMPFromMarker(one.data(), one.size(), p));
  EXPECT_EQ(p.XMP_Info, "<");

  // The length is 28 + 1 + 12 = 41. The version digits in the address may differ from those the
  // writer uses.
  Bytes variant = B(std::string("http://ns.adobe.com/xap/9.9/\0<x:xmpmeta/>", 41));
  EXPECT_TRUE(LoadXMPFromMarker(variant.data(), variant.size(), p));
  EXPECT_EQ(p.XMP_Info, "<x:xmpmeta/>");

  Bytes noZero = B("http://ns.adobe.com/xap/1.0/<x:xmpmeta/>");
  // At 40 bytes the payload is longer than the 29-byte header, so it is refused for the missing
  // zero and not for its size.
  EXPECT_EQ(XMPPacketStart(noZero.data(), noZero.size()), nullptr);
  Bytes other = B(std::string("Exif\0\0", 6) + std::string(40, 'a'));
  EXPECT_EQ(XMPPacketStart(other.data(), other.size()), nullptr);

  // Reads into a second, fresh object, so the text can come from nowhere but the saved payload.
  p.XMP_Info = "<packet/>";
  const Bytes saved = SaveXMPToMarker(p);
  TIOParamsVals q;
  EXPECT_TRUE(LoadXMPFromMarker(saved.data(), saved.size(), q));
  EXPECT_EQ(q.XMP_Info, "<packet/>");
}

}  // namespace
