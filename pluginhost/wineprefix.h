#pragma once
// The editor's own Wine prefixes, and the copy of one set aside while it
// is made anew. A prefix is made anew only when it is ours: made by the
// editor (its mark is in it) or the editor's own data folder itself, never
// a folder reached through a link (a link there may lead to the user's own
// prefix, and whatever is installed in it must not be lost). The copy
// set aside carries a mark of its own, and only folders with that mark are
// ever removed: a folder of the user's that happens to sit where a copy
// would go is left alone.

#include <filesystem>
#include <string>

namespace lf {

// The files that mark a prefix the editor made, one it is making (until
// the helper first starts in it), and a copy it set aside.
inline constexpr const char* kPrefixMark = "lumaforge-prefix";
inline constexpr const char* kBeingMadeMark = "lumaforge-being-made";
inline constexpr const char* kSetAsideMark = "lumaforge-set-aside";

// A prefix folder's path as the functions here use it, and as Wine is
// given it: the folder the file system reaches, named once. Its parent is
// the folder the file system resolves it to (links and ".." followed, as
// Wine follows them), its last name stays as written (without empty or "."
// names: "wine/" is the folder "wine", not a name inside it), so that a
// link there is still seen as a link. A relative path is taken from the
// folder the program was started in (the editor's current folder follows
// its browser), "." and "./" being that folder itself; empty when that
// folder was not known. Each function below
// takes the path in any form.
std::filesystem::path PlainPrefixPath(const std::filesystem::path& prefix);

// Whether `prefix` is ours: it carries our mark, or it is `ownPlace` (the
// editor's data folder, where earlier versions made it without a mark)
// by its very path. Neither counts through a link: a link at `prefix`, or
// one at `ownPlace` that leads to `prefix`, makes nothing ours.
bool PrefixIsOurs(const std::filesystem::path& prefix, const std::filesystem::path& ownPlace);

// Makes the folder of a new prefix with our mark in it; false when
// something is already there (it stays as it is) or it cannot be made.
bool MakeOurPrefixFolder(const std::filesystem::path& prefix);

// Makes the folder of a new prefix with our mark where nothing is there
// yet, and checks that Wine can use the folder the path reaches, links
// followed as Wine follows them: a folder it can enter and write in.
// Empty when it can; else why not, in the system's words ("Too many levels
// of symbolic links"), which Wine gives only after it has started.
std::string PrepareWinePrefixFolder(const std::filesystem::path& prefix);

// Marks a prefix of ours as being made, or as made. A prefix whose making
// was cut off (the editor ended, or its start was cancelled, while Wine made
// it) looks whole (its registry is written as Wine's session ends) and is
// not: it keeps the mark, and is made anew.
void MarkPrefixBeingMade(const std::filesystem::path& prefix);
void MarkPrefixMade(const std::filesystem::path& prefix);
// Whether `prefix` is a prefix of ours (PrefixIsOurs) whose making was cut
// off, or is still under way.
bool PrefixBeingMade(const std::filesystem::path& prefix, const std::filesystem::path& ownPlace);

// Sets `prefix` aside for a new one to be made in its place: the copies set
// aside before are removed (at most one is kept), and the prefix is renamed
// to the first of <prefix>.broken, <prefix>.broken-2 ... <prefix>.broken-9
// where nothing stands, and marked. Answers the copy's path, or an empty
// path with `error` saying why.
std::filesystem::path SetPrefixAside(const std::filesystem::path& prefix, std::string& error);

// Puts a copy set aside back in place of the prefix made since (which is
// removed: it is ours, made after the copy was set aside).
bool PutPrefixBack(const std::filesystem::path& copy, const std::filesystem::path& prefix);

// Removes the copies of `prefix` we set aside; nothing else.
void RemoveSetAsidePrefixes(const std::filesystem::path& prefix);

}  // namespace lf
