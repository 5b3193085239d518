// The words of vt5-repair that follow from a repair's report alone: why
// nothing was filed, what can still be had, the chunks that no longer read,
// and the state the file was left in. Kept apart from the command so that
// every report the repair can give is checked, also those a test cannot
// bring about on a file.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gnr_system/kz_base.h"
#include "vt5file/CKzFileChunker.h"

namespace vt5repair {

// Why a repair that wrote nothing found nothing to file ("" when the
// report gives no such reason). A file whose repair files nothing but the
// signature (and old maps) while nothing was left out, undecided or unread
// has no complete chunk on its chain.
inline std::string NothingFiledWhy(int code, const CKzFileChunker::SRepairReport& report)
{
    if (report.bWouldNotOpen)
        return "the file would not open with the chunks the repair can file";
    const bool nothingElse = code == KZ_ERR_AMBIGUOUS && !report.bWritten && !report.bMapRight &&
                             report.uiLeftOut == 0 && report.aUndecided.empty() && report.aUnread.empty();
    // Too far: a map after the claim would make the file that much longer
    // (holes, which a copy or a backup reads whole), where one damaged byte
    // or a crafted header asks for it. Too near, or too many: the stamp
    // that makes the repair's marks its own, which lies after the file's
    // last byte and inside every claim, finds no room there.
    if (report.bClaimTooFar)
        return "a chunk's header claims past the end of the file further than any chunk can reach or than the file"
               " is long (1 MiB where the file is shorter), or too few bytes past it for the repair to mark it (or"
               " more such headers than one repair marks), and the repair puts a new map neither inside such a"
               " claim nor after it";
    if (report.bNoneComplete || nothingElse)
        return "no chunk on the chain after the signature is complete";
    return "";
}

// What can still be had of a file the repair left without its chunks:
// --salvage where complete chunks were left out, else nothing.
inline std::string WhatCanBeHad(const CKzFileChunker::SRepairReport& report, const std::string& path)
{
    if (report.uiLeftOut)
        return "vt5-repair --salvage " + path + " OUT.vt5 copies the file with the complete chunks the repair leaves"
                                                " out";
    if (report.bClaimTooFar)
        return "vt5-repair --salvage " + path + " OUT.vt5 copies what reads of it into a new file";
    // The file may still hold what this command cannot read: it is kept.
    return "nothing can be had back from this file with this command; keep the file";
}

// The tag a custom-data chunk's name stores ("CustomData|NAME!": NAME,
// UTF-8), or "" for any other chunk: the list of tags itself and the chunk
// the library keeps for itself under the same prefix (the frames'
// acquisition times) are no tags.
inline std::string TagOfChunk(const std::string& chunk)
{
    static const std::string prefix = "CustomData|";
    if (chunk.size() < prefix.size() + 2 || chunk.back() != '!' || chunk.compare(0, prefix.size(), prefix) != 0 ||
        chunk == "CustomData|QorApi_CustomData!" || chunk == "CustomData|AcqTimesCache!")
        return std::string();
    return chunk.substr(prefix.size(), chunk.size() - prefix.size() - 1);
}

// Where the chunks lie that a map written marked not complete (none where
// no map was written: then every byte is as it was).
inline std::unordered_set<unsigned long long> MarkedAt(const CKzFileChunker::SRepairReport& report)
{
    std::unordered_set<unsigned long long> at;
    if (report.bWritten)
        for (const CKzFileChunker::SRepairChunk& c : report.aMarked)
            at.insert(c.uiOffset);
    return at;
}

// One line of tag names for the file at path: their count with the words
// for one or for many, then the names; "" when none.
inline std::string TagLine(const std::string& path, const std::vector<std::string>& tags, const char* one,
                           const char* many)
{
    if (tags.empty())
        return std::string();
    std::string out = path + ": " + std::to_string(tags.size()) + (tags.size() == 1 ? one : many);
    for (size_t i = 0; i < tags.size(); ++i)
        out += (i ? ", \"" : " \"") + tags[i] + "\"";
    return out + "\n";
}

// Where the copy of the name of a chunk that does not read (c) is filed in
// its stead, by the map written or in the salvaged copy `copy`: "; an older
// copy, at offset N, is filed in its place" and the like; "" where none is.
// A chunk the newest map names (or whose bytes the file would not open
// with) has that copy in its place (a host's tag has none: Unread() says
// so); where it is the tag list and the list
// filed is mended (`mended`: its name), the mended list is. One the newest
// map does not name took no place: the copy filed is the one a reader saw
// before, older or newer than it.
inline std::string FiledInstead(const CKzFileChunker::SRepairChunk& c, const std::string& mended,
                                const std::string& copy)
{
    using Chunk = CKzFileChunker::SRepairChunk;
    if (c.uiOlderOffset == Chunk::kNoOlder)
        return std::string();
    const std::string at = std::to_string(c.uiOlderOffset);
    std::string out;
    if (c.eUnread != Chunk::eNamed && c.eUnread != Chunk::eRefused)
        out = (c.uiOlderOffset < c.uiOffset ? "; an older copy, at offset " : "; a newer copy, at offset ") + at +
              ", is filed";
    else if (!mended.empty() && c.sName == mended)
        out = "; a list of the names of the older copy, at offset " + at +
              ", and of the tags filed after it, is filed in its place";
    else
        out = "; an older copy, at offset " + at + ", is filed in its place";
    return copy.empty() ? out : out + " in " + copy;
}

// A chunk under the unfinished mark that an earlier repair marked itself
// (its header claimed past the end of the file then), and not this run's
// map: told as that repair told it, by Marked().
inline bool MarkedBefore(const CKzFileChunker::SRepairChunk& c,
                         const std::unordered_set<unsigned long long>& markedNow)
{
    return c.eUnread == CKzFileChunker::SRepairChunk::eUnfinished && c.bMarkedByRepair &&
           !markedNow.count(c.uiOffset);
}

// The chunks that no longer read, one line each (the first eight of each
// kind), after a line that says what they are: those the newest map names
// (a damaged header), those it does not name whose header is damaged, and
// those it does not name under the unfinished mark (being written, or not
// yet confirmed by a close, when their writer stopped); "" when none. A
// chunk a repair marked not complete, this run's map or an earlier one, is
// told by Marked() alone. `copy`: the salvaged copy written, which files
// the older copies too.
inline std::string Unread(const CKzFileChunker::SRepairReport& report, const std::string& path,
                          const std::string& copy = "", const std::string& mended = "")
{
    using Chunk = CKzFileChunker::SRepairChunk;
    constexpr size_t kShown = 8;
    // A chunk the map written marked not complete is told by Marked(): one
    // byte of it changed, so it is not kept as it is. So is one an earlier
    // repair marked: no writer left it so.
    const std::unordered_set<unsigned long long> marked = MarkedAt(report);
    const auto told = [&](const Chunk& c, Chunk::EUnread what) {
        return c.eUnread == what && !marked.count(c.uiOffset) && !MarkedBefore(c, marked);
    };
    const auto kind = [&](Chunk::EUnread what, const char* one, const char* many) {
        const size_t count = static_cast<size_t>(std::count_if(
            report.aUnread.begin(), report.aUnread.end(), [&](const Chunk& c) { return told(c, what); }));
        if (count == 0)
            return std::string();
        std::string out = path + ": " + std::to_string(count) + (count == 1 ? one : many) + "\n";
        size_t shown = 0;
        for (const Chunk& c : report.aUnread) {
            if (!told(c, what) || shown == kShown)
                continue;
            ++shown;
            out += "  \"" + c.sName + "\" at offset " + std::to_string(c.uiOffset) + ", " + std::to_string(c.uiSize) +
                   " bytes";
            // A reader of the repaired file (or of the copy) sees the value
            // filed in its stead.
            if (report.bWritten || !copy.empty())
                out += FiledInstead(c, mended, copy);
            out += "\n";
        }
        if (count > kShown)
            out += "  and " + std::to_string(count - kShown) + " more\n";
        return out;
    };
    // The tags among the chunks under the unfinished mark of which no other
    // copy is filed: a close (or a write-back's) that never confirmed
    // them held them so; a host reads them in neither the repaired file
    // nor a salvaged copy (which takes no chunk under the mark). Said where
    // a map or a copy was written.
    std::vector<std::string> unconfirmed;
    if (report.bWritten || !copy.empty())
        for (const Chunk& c : report.aUnread)
            if (told(c, Chunk::eUnfinished) && c.uiOlderOffset == Chunk::kNoOlder)
                if (std::string tag = TagOfChunk(c.sName); !tag.empty())
                    unconfirmed.push_back(std::move(tag));
    // The tags among the chunks the newest map names that do not read, of
    // which no copy is filed in their place: an older copy beside the
    // newest state's other tags would be a state no close acknowledged, so
    // none is. A host reads them in neither the repaired file nor a
    // salvaged copy. Said where a map or a copy was written, and where the
    // map is one a repair made (so on every run).
    std::vector<std::string> lost;
    if (report.bWritten || report.bMapRight || !copy.empty())
        for (const Chunk& c : report.aUnread)
            if (told(c, Chunk::eNamed) && c.uiOlderOffset == Chunk::kNoOlder)
                if (std::string tag = TagOfChunk(c.sName); !tag.empty())
                    lost.push_back(std::move(tag));
    const std::string unnamed =
        TagLine(path, lost,
                 " tag among them is in neither the repaired file nor a salvaged copy (no older copy of it is"
                 " filed: beside the newest state's other tags it would be a state no close acknowledged);"
                 " set it again:",
                 " tags among them are in neither the repaired file nor a salvaged copy (no older copy of"
                 " them is filed: beside the newest state's other tags they would be a state no close"
                 " acknowledged); set them again:");
    const std::string unset =
        TagLine(path, unconfirmed,
                 " tag among them is in neither the repaired file nor a salvaged copy (no other copy of it is"
                 " filed): the close that held it never confirmed it; set it again:",
                 " tags among them are in neither the repaired file nor a salvaged copy (no other copy of them"
                 " is filed): the closes that held them never confirmed them; set them again:");
    return kind(Chunk::eNamed,
                " chunk its newest map names does not read (a damaged header), kept in the file as it is:",
                " chunks its newest map names do not read (a damaged header), kept in the file as they are:") +
           unnamed +
           kind(Chunk::eNotNamed,
                " chunk its newest map does not name does not read (a damaged header); its bytes, perhaps the only"
                " copy of what they hold, are kept in the file as they are:",
                " chunks its newest map does not name do not read (a damaged header); their bytes, perhaps the only"
                " copy of what they hold, are kept in the file as they are:") +
           kind(Chunk::eUnfinished,
                " chunk its newest map does not name was being written, or not yet confirmed by its writer's"
                " close, when the writer stopped (under the unfinished mark), kept in the file as it is:",
                " chunks its newest map does not name were being written, or not yet confirmed by their writers'"
                " closes, when the writers stopped (under the unfinished mark), kept in the file as they are:") +
           unset +
           kind(Chunk::eRefused,
                " chunk whose header is whole holds what the file would not open with (its bytes torn in their write,"
                " or damaged since), kept in the file as it is:",
                " chunks whose headers are whole hold what the file would not open with (their bytes torn in their"
                " write, or damaged since), kept in the file as they are:");
}

// The chunks a repair marked not complete (their headers claimed past the
// end of the file, and its map went after those claims), after a line
// that says why, each with the bytes of it the file held and the copy of
// its name filed where a map or a copy is written now; "" when none. Those
// this run's map marked (none where no map was written), then those an
// earlier repair marked, which every later run tells in the same words
// and with the same size (the length its header claims is none of its).
inline std::string Marked(const CKzFileChunker::SRepairReport& report, const std::string& path,
                          const std::string& copy = "", const std::string& mended = "")
{
    using Chunk = CKzFileChunker::SRepairChunk;
    constexpr size_t kShown = 8;
    const auto line = [&](const Chunk& c, const Chunk* unread) {
        std::string out = "  \"" + c.sName + "\" at offset " + std::to_string(c.uiOffset) + ", " +
                          std::to_string(c.uiSize) + " bytes of it in the file";
        if (unread && (report.bWritten || !copy.empty()))
            out += FiledInstead(*unread, mended, copy);
        return out + "\n";
    };
    std::string out;
    if (report.bWritten && !report.aMarked.empty()) {
        const size_t n = report.aMarked.size();
        out += path + ": " + std::to_string(n) +
               (n == 1 ? " chunk whose header claims past the end of the file is marked not complete (one byte of its"
                         " magic), so that nothing takes the zeros the file holds after it for its bytes; the new map"
                         " goes after what it claims:\n"
                       : " chunks whose headers claim past the end of the file are marked not complete (one byte of"
                         " their magic), so that nothing takes the zeros the file holds after them for their bytes;"
                         " the new map goes after what they claim:\n");
        for (const Chunk& c : report.aMarked) {
            // Told here alone, also where it does not read (Unread() leaves
            // it out): the copy of its name the map files, where there is one.
            const auto u = std::find_if(report.aUnread.begin(), report.aUnread.end(),
                                        [&](const Chunk& x) { return x.uiOffset == c.uiOffset; });
            out += line(c, u == report.aUnread.end() ? nullptr : &*u);
        }
    }
    const std::unordered_set<unsigned long long> markedNow = MarkedAt(report);
    const size_t before = static_cast<size_t>(std::count_if(
        report.aUnread.begin(), report.aUnread.end(), [&](const Chunk& c) { return MarkedBefore(c, markedNow); }));
    if (before == 0)
        return out;
    out += path + ": " + std::to_string(before) +
           (before == 1 ? " chunk whose header claimed past the end of the file was marked not complete by a repair"
                          " (one byte of its magic), so that nothing takes the zeros the file holds after it for its"
                          " bytes; kept in the file as it is:\n"
                        : " chunks whose headers claimed past the end of the file were marked not complete by a"
                          " repair (one byte of their magic), so that nothing takes the zeros the file holds after"
                          " them for their bytes; kept in the file as they are:\n");
    size_t shown = 0;
    for (const Chunk& c : report.aUnread)
        if (MarkedBefore(c, markedNow) && shown++ < kShown)
            out += line(c, &c);
    if (before > kShown)
        out += "  and " + std::to_string(before - kShown) + " more\n";
    return out;
}

// The stretches after the file's last map that no write of this library
// left cut short (a later state the file held, which does not read), kept
// where they lie, after a line that counts them; "" when none. One that
// starts at a chunk the map written marked not complete is told by Marked()
// alone (a byte of it changed).
inline std::string Later(const CKzFileChunker::SRepairReport& report, const std::string& path)
{
    const std::unordered_set<unsigned long long> marked = MarkedAt(report);
    std::vector<const CKzFileChunker::SRepairReport::SRepairLater*> kept;
    for (const auto& l : report.aLater)
        if (!marked.count(l.uiOffset))
            kept.push_back(&l);
    if (kept.empty())
        return std::string();
    const bool one = kept.size() == 1;
    std::string out = path + ": " + std::to_string(kept.size()) + (one ? " later stretch" : " later stretches") +
                      " after its last map that " + (one ? "does" : "do") + " not read, kept as " +
                      (one ? "it is" : "they are") + ":\n";
    for (const auto* l : kept) {
        out += "  " + std::to_string(l->uiSize) + " bytes at offset " + std::to_string(l->uiOffset) + ": ";
        if (l->sName.empty())
            out += "neither chunk nor zeros\n";
        else
            out += "a chunk whose header names \"" + l->sName + "\"" +
                   (l->bPastEnd ? ", claiming past the end of the file (as in a copy cut short)" : "") + "\n";
    }
    return out;
}

// The tags the new map's list names no more (`dropped`, UTF-8 names), told
// apart by why: a chunk of the tag that does not read (the report's
// aUnread), or no bytes in the file at all (a close cut short between the
// list and the tags, or a tag set with no bytes, which the file cannot tell
// apart); one line each, "" when none.
inline std::string Untagged(const std::vector<std::string>& dropped, const CKzFileChunker::SRepairReport& report,
                            const std::string& path)
{
    std::vector<std::string> unread, absent;
    // One look-up per tag: a file may list tens of thousands.
    std::unordered_set<std::string> damaged;
    for (const CKzFileChunker::SRepairChunk& u : report.aUnread)
        damaged.insert(u.sName);
    for (const std::string& tag : dropped)
        (damaged.count("CustomData|" + tag + "!") ? unread : absent).push_back(tag);
    const auto line = [&](const std::vector<std::string>& tags, const char* one, const char* many) {
        return TagLine(path, tags, one, many);
    };
    return line(absent,
                " tag its list names has no bytes in the file (a close cut short, or set empty), and is listed no"
                " more:",
                " tags its list names have no bytes in the file (a close cut short, or set empty), and are listed no"
                " more:") +
           line(unread, " tag its list names has a chunk that does not read (a damaged header), and is listed no more:",
                " tags its list names have chunks that do not read (a damaged header), and are listed no more:");
}

// The tags the new map's list names though no list vouches for them
// (`unvouched`: the list the file's map names does not read, and every tag
// filed is listed), and the tags filed that it leaves unlisted (no list
// that reads names them, and none lies before them), one line each, UTF-8
// names; "" when none.
inline std::string Unlisted(const std::vector<std::string>& unvouched, const std::vector<std::string>& unlisted,
                            const std::string& path)
{
    const auto line = [&](const std::vector<std::string>& tags, const char* one, const char* many) {
        return TagLine(path, tags, one, many);
    };
    return line(unvouched,
                " tag is listed from its chunk alone: the list its map names is not filed (it does not read, or lies where nothing is filed), and no list vouches for"
                " it (a block stored under that name, never set as a tag, would read as one):",
                " tags are listed from their chunks alone: the list its map names is not filed (it does not read, or lies where nothing is filed), and no list vouches"
                " for them (a block stored under such a name, never set as a tag, would read as one):") +
           line(unlisted,
                " tag whose chunk it holds is listed nowhere: no list it can vouch for names it (a close cut before"
                " its list?), and a host sees no such tag:",
                " tags whose chunks it holds are listed nowhere: no list it can vouch for names them (a close cut"
                " before its list?), and a host sees no such tags:");
}

// The tags whose chunks lie after the list the repair files and that no
// map of a finished write names (`unconfirmed`, UTF-8 names): a write cut
// before its map wrote them, which no close acknowledged (a power loss may
// have kept its list and lost a block of a tag, which then reads zeros).
// They are left out of the list: a host of the repaired file sees none of
// them (a salvaged copy that takes a later list names them as more than any
// close acknowledged). One line, "" when none.
inline std::string Unconfirmed(const std::vector<std::string>& unconfirmed, const std::string& path)
{
    return TagLine(path, unconfirmed,
                   " tag whose chunk lies after the list it files is left out of that list: no map of a finished"
                   " write names it (a write cut before its map, never acknowledged), and a host sees no such tag;"
                   " set it again if it is wanted:",
                   " tags whose chunks lie after the list it files are left out of that list: no map of a finished"
                   " write names them (a write cut before its map, never acknowledged), and a host sees no such"
                   " tags; set them again if they are wanted:");
}

// For each name of `names`, where `among` holds it (its first place), or
// kNowhere: one hashed look-up per name, never a search of `among` (a file
// may list tens of thousands of tags). Name needs std::hash and ==.
inline constexpr size_t kNowhere = ~size_t(0);
template <class Name>
std::vector<size_t> PlacesIn(const std::vector<Name>& names, const std::vector<Name>& among)
{
    std::unordered_map<Name, size_t> place;
    place.reserve(among.size());
    for (size_t i = 0; i < among.size(); ++i)
        place.try_emplace(among[i], i);
    std::vector<size_t> at(names.size(), kNowhere);
    for (size_t i = 0; i < names.size(); ++i) {
        const auto it = place.find(names[i]);
        if (it != place.end())
            at[i] = it->second;
    }
    return at;
}

// A tag that read in the file and does not read with the same bytes in
// the salvaged copy: what the copy holds of it instead.
struct TagAsRead {
    std::string sName;  // UTF-8
    enum EHeld {
        kNotListed,  // the copy's list does not name it
        kNoBytes,    // listed, and reads no bytes
        kOlder,      // a copy of the tag before the one the file read
        kNewer,      // a copy after it
        kOther,      // other bytes (where they lie is not known)
    } eHeld = kNotListed;
    unsigned long long uiCopyBytes = 0, uiFileBytes = 0;
};

// The tags of `differ`, one line each after one that counts them, for the
// copy at `copy` of `file`; where they could not be compared (`compared`
// false), one line that says so. "" when every tag read the same.
inline std::string TagsNotAsRead(const std::vector<TagAsRead>& differ, const std::string& file,
                                 const std::string& copy, bool compared)
{
    if (!compared)
        return copy + ": whether its tags read as they did in " + file +
               " could not be found out (memory ran out); read them before you use it\n";
    if (differ.empty())
        return "";
    std::string out = copy + ": " + std::to_string(differ.size()) +
                      (differ.size() == 1 ? " tag that read in " + file + " does not read the same in it:\n"
                                          : " tags that read in " + file + " do not read the same in it:\n");
    for (const TagAsRead& t : differ) {
        const std::string read = " (" + file + " read " + std::to_string(t.uiFileBytes) + " bytes)";
        const std::string value = " value of " + std::to_string(t.uiCopyBytes) + " bytes";
        out += "  tag \"" + t.sName + "\": ";
        switch (t.eHeld) {
        case TagAsRead::kNotListed: out += "not listed in it" + read; break;
        case TagAsRead::kNoBytes: out += "listed, with no bytes" + read; break;
        case TagAsRead::kOlder: out += "it holds an older" + value + read; break;
        case TagAsRead::kNewer: out += "it holds a newer" + value + read; break;
        case TagAsRead::kOther: out += "it holds another" + value + read; break;
        }
        out += "\n";
    }
    return out;
}

// The tags of `unread` (uiCopyBytes: what the copy holds), which the copy
// at `copy` lists and `file` neither listed nor read so (where it does not
// open, `opens` false: that the repair of `file` would not list so): one
// line that counts them, then one each. "" when none.
inline std::string TagsNotRead(const std::vector<TagAsRead>& unread, const std::string& file,
                               const std::string& copy, bool opens = true)
{
    if (unread.empty())
        return "";
    const bool one = unread.size() == 1;
    std::string out =
        copy + ": " + std::to_string(unread.size()) +
        (opens ? (one ? " tag it lists did not read so in " : " tags it lists did not read so in ") + file +
                     " (more than " + file + " read):\n"
               : (one ? " tag it lists is not so in the repair of " : " tags it lists are not so in the repair of ") +
                     file + ", which does not open (more than any close acknowledged):\n");
    for (const TagAsRead& t : unread)
        out += "  tag \"" + t.sName + "\": a value of " + std::to_string(t.uiCopyBytes) + " bytes\n";
    return out;
}

// The tags the new map's list names after the names of the list filed
// (`appended`, UTF-8 names): their chunks lie after that list, and the map
// of the finished write that set them names them there, whose own list
// does not read; one line, "" when none.
inline std::string Appended(const std::vector<std::string>& appended, const std::string& path)
{
    return TagLine(path, appended,
                   " tag whose chunk lies after the list it files is added to that list (set after the list was"
                   " written, by a finished write whose map names it and whose own list does not read):",
                   " tags whose chunks lie after the list it files are added to that list (set after the list"
                   " was written, by a finished write whose map names them and whose own list does not read):");
}

// Why a later copy of a filed name (bNewer) is left out: a write-back cut
// before its map, or, where it lies in a later state after the file's last
// map (uiLaterAt: what no cut-short write leaves), part of that state.
inline const char* NewerWhy(const CKzFileChunker::SRepairReport& report, unsigned long long at)
{
    if (report.uiLaterAt != ~0ull && at >= report.uiLaterAt)
        return "later copies of it, which no map names, in a later state after its last map";
    return "later copies of it, which no map names: a write-back cut before its map";
}

// What the file holds after the repair, as its report tells it, with the
// repair's code: for a line that must say it where nothing else is read.
// `opens`: the file opened once the repair had written its map.
inline std::string FileState(int code, const CKzFileChunker::SRepairReport& report, bool opens = true)
{
    const char* state = "left as it was";
    switch (report.eFile) {
    case CKzFileChunker::SRepairReport::eAsItWas:
        state = code == KZ_ERR_FAILED && report.bMapRight ? "left as it was, nothing to repair" : "left as it was";
        break;
    case CKzFileChunker::SRepairReport::eRepaired:
        state = !opens       ? "changed: a map written, and the file does not open with it"
                : code == 0  ? "repaired"
                : report.aUnread.empty() ? "repaired without the chunks it left out"
                : report.uiLeftOut == 0  ? "repaired without the chunks that do not read"
                                         : "repaired without the chunks it left out or that do not read";
        break;
    case CKzFileChunker::SRepairReport::eUnsynced:
        state = !opens ? "changed: a map written, and the file does not open with it"
                       : "repaired, not all of it on the disk";
        break;
    case CKzFileChunker::SRepairReport::eChanged:
        state = "changed, not repaired";
        break;
    }
    return std::string(state) + " (" + std::to_string(code) + ")";
}

}  // namespace vt5repair
