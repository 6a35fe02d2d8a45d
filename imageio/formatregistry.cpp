/*
 * Keeps one process-wide list of file formats behind a mutex and recognises image content against
 * it. The first lookup fills the list from the codec records; formats registered from outside are
 * appended behind them, so a built-in row is found first when both claim a type or extension.
 * Recognition runs the codecs' content tests in rank order, with the outside formats' try
 * functions let in at a fixed rank, and a file's extension may then overrule or reject the result.
 * Lookups hand out pointers into the row vector, which can be relied on only until rows are added,
 * removed or rebuilt.
 */
#include "imageio/formatregistry.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "imageio/formatprobes.h"
#include "platform/stream.h"

namespace {

constexpr size_t kMaxShortString = 80;

struct Registry {
  std::mutex lock;
  bool built = false;
  std::vector<TIEFileFormatInfo> rows;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

void BuildLocked(Registry& r) {
  r.rows.clear();
  for (const TIECodec* c : CodecList()) {
    // Recognition-only codecs get no row, yet RankedProbes still runs their tests, so recognition
    // can return a type that FindFileFormatInfo may not know.
    if (c->RecognitionOnly) continue;
    TIEFileFormatInfo info;
    info.FileType = c->FileType;
    info.FullName = c->Name;
    info.Extensions = c->Extensions;
    info.InternalFormat = true;
    info.DialogPage = c->DialogPage;
    info.Codec = c;
    r.rows.push_back(std::move(info));
  }
  r.built = true;
}

// The lock is released on return, because callers such as RegisterFileFormat take it again
// themselves and one thread cannot lock a std::mutex twice.
Registry& BuiltRegistry() {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  if (!r.built) BuildLocked(r);
  return r;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Starts over from the codec list even when the rows exist, which drops formats registered from
// outside.
void BuildFileFormatRegistry() {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  BuildLocked(r);
}

void FreeFileFormatRegistry() {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  r.rows.clear();
  r.rows.shrink_to_fit();
  // A later lookup builds the built-in rows again.
  r.built = false;
}

const std::vector<TIEFileFormatInfo>& FileFormatRegistry() { return BuiltRegistry().rows; }

int RegisterFileFormat(const TIEFileFormatInfo& info) {
  Registry& r = BuiltRegistry();
  std::lock_guard guard(r.lock);
  TIEFileFormatInfo copy = info;
  if (copy.FullName.size() > kMaxShortString) copy.FullName.resize(kMaxShortString);
  if (copy.Extensions.size() > kMaxShortString) copy.Extensions.resize(kMaxShortString);
  r.rows.push_back(std::move(copy));
  return static_cast<int>(r.rows.size()) - 1;
}

void UnregisterFileFormat(TIOFileType fileType) {
  Registry& r = BuiltRegistry();
  std::lock_guard guard(r.lock);
  // Only the first row of the type goes; a second registration of the same type stays and is found
  // from then on.
  const auto it = std::find_if(r.rows.begin(), r.rows.end(), [&](const auto& row) { return row.FileType == fileType; });
  if (it != r.rows.end()) r.rows.erase(it);
}

const TIEFileFormatInfo* FindFileFormatInfo(TIOFileType fileType) {
  for (const TIEFileFormatInfo& row : FileFormatRegistry()) {
    if (row.FileType == fileType) return &row;
  }
  return nullptr;
}

// Moves the text before the first semicolon from rest to first: "JPG;JPEG" leaves "JPG" in first
// and "JPEG" in rest. Without a semicolon first takes everything and rest becomes empty, which is
// what ends the callers' loops.
void SplitFirstExtension(std::string& first, std::string& rest) {
  const size_t semi = rest.find(';');
  if (semi == std::string::npos) {
    first = rest;
    rest.clear();
  } else {
    first = rest.substr(0, semi);
    rest.erase(0, semi + 1);
  }
}

std::string FileFormatExtension(TIOFileType fileType, int index) {
  const TIEFileFormatInfo* info = FindFileFormatInfo(fileType);
  if (!info || index < 0) return {};
  std::string rest = info->Extensions, first;
  for (int i = 0; i <= index; ++i) {
    if (rest.empty()) return {};
    SplitFirstExtension(first, rest);
  }
  return first;
}

int FileFormatExtensionCount(TIOFileType fileType) {
  // Asks for index 0, 1, 2 and so on until an empty string comes back, so an empty entry in the
  // list would end the count early.
  int count = 0;
  while (!FileFormatExtension(fileType, count).empty()) ++count;
  return count;
}

const TIEFileFormatInfo* FindFileFormatInfoByExtension(std::string_view ext) {
  std::string wanted = Lower(ext);
  if (!wanted.empty() && wanted.front() == '.') wanted.erase(0, 1);
  if (wanted.empty()) return nullptr;
  for (const TIEFileFormatInfo& row : FileFormatRegistry()) {
    std::string rest = Lower(row.Extensions), first;
    while (!rest.empty()) {
      SplitFirstExtension(first, rest);
      if (first == wanted) return &row;
    }
  }
  return nullptr;
}

const TIEFileFormatInfo* FindSaveFormatInfoByExtension(std::string_view ext) {
  std::string wanted = Lower(ext);
  if (!wanted.empty() && wanted.front() == '.') wanted.erase(0, 1);
  if (wanted == "win") return FindFileFormatInfo(ioTGA);
  return FindFileFormatInfoByExtension(wanted);
}

TIOFileType FileTypeOfExtension(std::string_view ext) {
  const TIEFileFormatInfo* info = FindFileFormatInfoByExtension(ext);
  return info ? info->FileType : ioUnknown;
}

std::string ExtractFileExt(std::string_view fileName) {
  const size_t dot = fileName.find_last_of('.');
  const size_t slash = fileName.find_last_of('/');
  // A dot before the last slash belongs to a directory: "a.b/c" has its dot at 1 and its slash at
  // 3, so the extension is empty. Otherwise the dot is kept in the result, and the extension
  // lookups strip it.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(fileName.substr(dot));
}

bool IsKnownFormat(std::string_view fileName) {
  const TIEFileFormatInfo* info = FindFileFormatInfoByExtension(ExtractFileExt(fileName));
  return info && info->CanRead();
}

void UpdateGIFFormatFunctions() {}

TIEContentHooks& ContentHooks() {
  static TIEContentHooks hooks;
  return hooks;
}

namespace {

// Every content test of the codec list, by rank (list order among equal
// ranks).
const std::vector<std::pair<TIOFileType, TIEProbeStep>>& RankedProbes() {
  static const auto steps = [] {
    std::vector<std::pair<TIOFileType, TIEProbeStep>> all;
    for (const TIECodec* c : CodecList())
      for (const TIEProbeStep& p : c->Probes)
        if (p.Test) all.emplace_back(c->FileType, p);
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.second.Rank < b.second.Rank; });
    return all;
  }();
  return steps;
}

// The try functions of the outside formats.
bool RecognizeOutside(const TIEProbeSource& src, TIOFileType& type) {
  // Call them outside the lock: one may look at the registry.
  std::vector<std::pair<TIOFileType, TIETryFunction>> tries;
  {
    Registry& r = BuiltRegistry();
    std::lock_guard guard(r.lock);
    for (const TIEFileFormatInfo& row : r.rows) {
      if (row.TryFunction) tries.emplace_back(row.FileType, row.TryFunction);
    }
  }
  for (const auto& [t, tryFunction] : tries) {
    if (tryFunction(src)) {
      type = t;
      return true;
    }
  }
  return false;
}

TIOFileType RecognizeContent(const TIEProbeSource& src) {
  bool outsideDone = false;
  TIOFileType type = ioUnknown;
  for (const auto& [t, step] : RankedProbes()) {
    // The outside formats get their turn once, just before the first step at or past their rank,
    // so lower-ranked tests win over them. If no step reaches that rank, the call after the loop
    // does it.
    if (!outsideDone && step.Rank >= kOutsideFormatsProbeRank) {
      outsideDone = true;
      if (RecognizeOutside(src, type)) return type;
    }
    if (step.Test(src)) return t;
  }
  if (!outsideDone && RecognizeOutside(src, type)) return type;
  return ioUnknown;
}

}  // namespace

TIOFileType FindStreamFormat(const TIEProbeSource& src) {
  try {
    return RecognizeContent(src);
  } catch (...) {
    return ioUnknown;
  }
}

TIOFileType FindStreamFormat(TStream& stream) {
  int64_t start = 0;
  try {
    start = stream.Position();
    TIEStreamProbeSource src(stream);
    return FindStreamFormat(src);
  } catch (...) {
    // Restoring the position can throw as well; swallowing that keeps the exception from reaching
    // the caller.
    try {
      stream.SetPosition(start);
    } catch (...) {
    }
    return ioUnknown;
  }
}

TIOFileType FindFileFormat(const std::string& fileName, bool verifyExtension) {
  if (fileName.empty()) return ioUnknown;
  TIOFileType t = ioUnknown;
  try {
    TIEFileProbeSource file(fileName);
    if (file.IsOpen()) t = FindStreamFormat(file);
  } catch (...) {
    t = ioUnknown;
  }
  const TIEFileFormatInfo* r = FindFileFormatInfoByExtension(ExtractFileExt(fileName));
  // TIFF content under a RAW extension counts as RAW. This has to precede the extension check
  // below, which would otherwise see two different types and return ioUnknown.
  if (r && r->FileType == ioRAW && t == ioTIFF) t = ioRAW;
  // An outside format's extension wins over the content.
  if (r && !r->InternalFormat) return r->FileType;
  if (verifyExtension && t != ioUnknown) {
    if (!r) return ioUnknown;
    // Icon and cursor content take the extension's type.
    if (t == ioICO || t == ioCUR) return r->FileType;
    if (r->FileType != t) return ioUnknown;
    return t;
  }
  return t;
}
