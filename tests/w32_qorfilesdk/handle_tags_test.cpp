// Custom-data tags through handles: loading, setting, writing back at the
// close, the C records, foreign blocks and the acquisition records.
#include <gtest/gtest.h>

#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/CKzVT5InputFile.h"
#include "w32_qorfilesdk/KzQorCustomData.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/handle_test_support.h"

namespace handle_tags_test {

using namespace ht;

namespace {

// Alias for SKzQorFileHandle, through whose static functions the tests reach the handle table.
typedef SKzQorFileHandle H;

// Looks up the record with GetHandle, which serves read and write handles alike.
SKzQorFileHandle* Record(int handle) { return H::GetHandle(handle); }

// Returns the map's names in its own iteration order, which the tests expect to be character-code
// order.
std::vector<std::wstring> Names(const SKzQorFileHandle* rec)
{
    std::vector<std::wstring> n;
    for (const auto& e : rec->m_aCustomDataMap)
        n.push_back(e.first.GetString());
    return n;
}

// A missing name gives the two-byte marker 0xDE 0xAD, so an absent tag differs from a tag held
// with no bytes.
Bytes TagBytes(const SKzQorFileHandle* rec, const wchar_t* name)
{
    auto it = rec->m_aCustomDataMap.find(CKzStringW(name));
    if (it == rec->m_aCustomDataMap.end())
        return Bytes({0xDE, 0xAD});
    return Bytes(it->second.GetData(), it->second.GetData() + it->second.GetSize());
}

// Chunks of a file read with the container (not through the handle layer).
Bytes Chunk(const std::string& path, const char* name)
{
    CKzFileChunker c;
    CKzStringA v;
    // A container that will not open gives an empty result, and a missing chunk gives the marker
    // 0xDE 0xAD; Finalize is called whatever GetChunk returned.
    if (c.Initialize_File(W(path).c_str(), true, true, v) != KZ_OK)
        return {};
    CKzByteArray data(1024);
    const int r = c.GetChunk(data, name);
    c.Finalize();
    if (r != KZ_OK)
        return {0xDE, 0xAD};
    return Bytes(data.GetData(), data.GetData() + data.GetSize());
}

Bytes ListBytes(const std::vector<std::wstring>& names)
{
    // NameList from the support header builds the list as 32-bit words; copied as bytes, they give
    // the form the list chunk is compared with.
    const std::vector<u32> l = NameList(names);
    Bytes b(l.size() * 4);
    std::memcpy(b.data(), l.data(), b.size());
    return b;
}

// Writes a two-frame file with the default FileSpec, which stores the tags alpha (xyz) and beta
// (1, 2, 3) with a list of them.
std::string TagFile(const char* stem)
{
    FileSpec spec;
    spec.frames = 2;
    const std::string path = TempName(stem);
    WriteFile(path, spec);
    return path;
}

}  // namespace

TEST(HandleTags, SetOnAReadHandleIsWrittenBackAtTheCloseAndReopened)
{
    const std::string path = TagFile("writeback");
    const int h = H::OpenInputFile(W(path).c_str());
    ASSERT_NE(h, 0);
    const unsigned char gamma[] = {9, 8, 7, 6};
    EXPECT_EQ(Qor_FileSetCustomDataTag(h, L"gamma", gamma, 4), 0);
    // alpha is held by the file and gamma is new; both count as changed, so the close must write
    // both chunks and a new list.
    EXPECT_EQ(Qor_FileSetCustomDataTag(h, L"alpha", "ABCDE", 5), 0);  // replaces a stored tag
    EXPECT_EQ(Record(h)->m_aChangedTags.size(), 2u);
    EXPECT_EQ(H::Close(h), 0);

    // The file holds the new list (every tag) and the changed tags.
    EXPECT_EQ(Chunk(path, "CustomData|QorApi_CustomData!"), ListBytes({L"alpha", L"beta", L"gamma"}));
    // Only the changed tags were rewritten, and beta keeps its bytes from the first write.
    EXPECT_EQ(Chunk(path, "CustomData|gamma!"), Bytes({9, 8, 7, 6}));
    EXPECT_EQ(Chunk(path, "CustomData|alpha!"), Bytes({'A', 'B', 'C', 'D', 'E'}));
    EXPECT_EQ(Chunk(path, "CustomData|beta!"), Bytes({1, 2, 3}));

    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    SKzQorFileHandle* rec = Record(g.h);
    EXPECT_EQ(Names(rec), std::vector<std::wstring>({L"alpha", L"beta", L"gamma"}));
    EXPECT_EQ(TagBytes(rec, L"gamma"), Bytes({9, 8, 7, 6}));
    EXPECT_EQ(TagBytes(rec, L"alpha"), Bytes({'A', 'B', 'C', 'D', 'E'}));
    // The frames and the rest of the file survived the append.
    EXPECT_EQ(rec->m_Attributes.uiSequenceCount, 2u);
    // Frame 1 is read back in full to show that the write-back left the frame data readable.
    Bytes frame(rec->m_Attributes.uiWidthBytes * rec->m_Attributes.uiHeight);
    EXPECT_EQ(rec->m_pInputFile->GetData(1, frame.data(), nullptr, nullptr), 0);
    EXPECT_EQ(frame[0], 2);
}

TEST(HandleTags, CloseWithoutAChangeLeavesTheFileByteForByte)
{
    const std::string path = TagFile("unchanged");
    const Bytes before = ReadAll(path);
    const int h = H::OpenInputFile(W(path).c_str());
    ASSERT_NE(h, 0);
    char buffer[8];
    // Reading a tag marks nothing as changed, so the close has nothing to write and the file stays
    // identical.
    EXPECT_EQ(H::GetHandle(h)->GetCustomDataTag(L"alpha", buffer), 3u);
    EXPECT_EQ(H::Close(h), 0);
    EXPECT_EQ(ReadAll(path), before);
}

TEST(HandleTags, FailedWriteBackIsReportedByTheClose)
{
    const std::string path = TagFile("replaced");
    const int h = H::OpenInputFile(W(path).c_str());
    ASSERT_NE(h, 0);
    // The set makes the close write back. Replacing the file with 10000 bytes of q makes that
    // write-back fail, and the close reports it without touching the replacement.
    EXPECT_EQ(Qor_FileSetCustomDataTag(h, L"late", "x", 1), 0);
    // Another program replaces the file before the close.
    const Bytes foreign(10000, 'q');
    WriteAll(path, foreign);
    EXPECT_NE(H::Close(h), 0);
    EXPECT_EQ(ReadAll(path), foreign);  // not touched

}

TEST(HandleTags, NamesAreListedInCharacterCodeOrder)
{
    const std::string path = TempName("order");
    const int w = OpenWriteHandle(path);
    ASSERT_NE(w, 0);
    WriteFrames(w, 4, 4, 1);
    for (const wchar_t* n : {L"b", L"a", L"ab", L"B", L"\u00e9t\u00e9"})
        EXPECT_EQ(H::FileSetCustomDataTag(w, n, n, 4), 0);
    // Each tag above received the first four bytes of its own name; with a four-byte wchar_t that
    // is the first character, as the check of ab below shows.
    EXPECT_EQ(H::Close(w), 0);
    // Plain character-code order: B (0x42) before a (0x61), a before ab, b before é (0xE9), with
    // no case folding.
    EXPECT_EQ(Chunk(path, "CustomData|QorApi_CustomData!"),
              ListBytes({L"B", L"a", L"ab", L"b", L"\u00e9t\u00e9"}));
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    EXPECT_EQ(Names(Record(g.h)), std::vector<std::wstring>({L"B", L"a", L"ab", L"b", L"\u00e9t\u00e9"}));
    EXPECT_EQ(TagBytes(Record(g.h), L"ab"), Bytes({'a', 0, 0, 0}));
}

TEST(HandleTags, TagWithoutBytesIsListedWithoutAChunk)
{
    const std::string path = TagFile("empty");
    const int h = H::OpenInputFile(W(path).c_str());
    ASSERT_NE(h, 0);
    // A null pointer with size 0 sets a tag with no bytes; the close lists it but writes no chunk
    // for it.
    EXPECT_EQ(Qor_FileSetCustomDataTag(h, L"nothing", nullptr, 0), 0);
    EXPECT_EQ(H::Close(h), 0);
    EXPECT_EQ(Chunk(path, "CustomData|nothing!"), Bytes({0xDE, 0xAD}));
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    EXPECT_EQ(Names(Record(g.h)), std::vector<std::wstring>({L"alpha", L"beta", L"nothing"}));
    // The listed name without a chunk reads as an empty tag, not as the absence marker.
    EXPECT_EQ(TagBytes(Record(g.h), L"nothing"), Bytes());
}

TEST(HandleTags, EmptiedTagReadsBackWithNoBytesOnEitherKindOfHandle)
{
    struct Case {
        const char* what;
        bool readHandle;       // else a write handle
        const wchar_t* name;
        const char* before;    // bytes set first on a write handle (null: none)
    } cases[] = {
        {"read handle, a tag the file holds", true, L"alpha", nullptr},
        {"read handle, a tag the file holds, set twice", true, L"beta", nullptr},
        {"read handle, a new tag", true, L"fresh", nullptr},
        {"write handle, a tag set with bytes first", false, L"zeta", "ZZ"},
        {"write handle, a new tag", false, L"fresh", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path;
        int h = 0;
        if (c.readHandle) {
            path = TagFile("emptied");
            h = H::OpenInputFile(W(path).c_str());
            ASSERT_NE(h, 0);
            // beta is first set to four bytes and then emptied, so the later empty setting must
            // win over the earlier one.
            if (std::wcscmp(c.name, L"beta") == 0)
                EXPECT_EQ(Qor_FileSetCustomDataTag(h, c.name, "1234", 4), 0);
        } else {
            path = TempName("emptied");
            h = OpenWriteHandle(path);
            ASSERT_NE(h, 0);
            WriteFrames(h, 4, 4, 1);
            if (c.before)
                EXPECT_EQ(Qor_FileSetCustomDataTag(h, c.name, c.before, (int)std::strlen(c.before)), 0);
        }
        // Emptying with null and 0 works on both kinds of handle; the reopened file must list the
        // name with zero bytes.
        EXPECT_EQ(Qor_FileSetCustomDataTag(h, c.name, nullptr, 0), 0);
        EXPECT_EQ(H::Close(h), 0);
        HandleGuard g(H::OpenInputFile(W(path).c_str()));
        ASSERT_NE(g.h, 0);
        const std::vector<std::wstring> names = Names(Record(g.h));
        EXPECT_NE(std::find(names.begin(), names.end(), std::wstring(c.name)), names.end());
        EXPECT_EQ(TagBytes(Record(g.h), c.name), Bytes());
        char buffer[8] = {};
        // The tag reader returns the byte count, which is 0 for an emptied tag.
        EXPECT_EQ(Qor_FileGetCustomDataTag(g.h, c.name, buffer), 0u);
        // The other tags of the file are as they were.
        if (c.readHandle && std::wcscmp(c.name, L"alpha") != 0)
            EXPECT_EQ(TagBytes(Record(g.h), L"alpha"), Bytes({'x', 'y', 'z'}));
    }
}

TEST(HandleTags, RefusedSettingsChangeNothing)
{
    const std::string path = TagFile("refused");
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    // 600 characters exceed the storable length; the longest accepted name is tried at the end.
    const std::wstring longName(600, L'n');
    const struct {
        const wchar_t* name;
        const void* bytes;
        int size;
        int result;
    } cases[] = {
        {L"", "x", 1, KZ_ERR_INVALID_ARG},
        {nullptr, "x", 1, KZ_ERR_INVALID_ARG},
        {L"bang!", "x", 1, KZ_ERR_INVALID_ARG},
        {longName.c_str(), "x", 1, KZ_ERR_INVALID_ARG},
        {L"QorApi_CustomData", "x", 1, KZ_ERR_INVALID_ARG},
        {L"AcqTimesCache", "12345678", 8, KZ_ERR_INVALID_ARG}, // the frames' times
        {L"ok", nullptr, 3, KZ_ERR_INVALID_ARG},
        {L"ok", "x", -1, KZ_ERR_INVALID_ARG},
    };
    // Refused: an empty or null name, a name holding the '!' that ends each chunk name, a name
    // that is too long, the list's own name, the cache name, null bytes with a size above 0, and a
    // negative size.
    for (const auto& c : cases)
        EXPECT_EQ(Qor_FileSetCustomDataTag(g.h, c.name, c.bytes, c.size), c.result);
    // A refused setting changes neither the map nor the set of changed tags.
    EXPECT_EQ(Names(Record(g.h)), std::vector<std::wstring>({L"alpha", L"beta"}));
    EXPECT_TRUE(Record(g.h)->m_aChangedTags.empty());
    EXPECT_EQ(Qor_FileSetCustomDataTag(0, L"ok", "x", 1), KZ_ERR_NOT_FOUND);
    // An unknown number, zero or far past the open ones, gives NOT_FOUND and not INVALID_ARG.
    EXPECT_EQ(Qor_FileSetCustomDataTag(g.h + 100000, L"ok", "x", 1), KZ_ERR_NOT_FOUND);
    // The longest storable name: "CustomData|" + name + "!" of 511 bytes.
    const std::wstring longest(511 - 12, L'k');
    // The prefix of 11 bytes and the suffix of 1 leave 511 - 12 = 499 characters for the name.
    EXPECT_EQ(Qor_FileSetCustomDataTag(g.h, longest.c_str(), "x", 1), 0);
}

// A host reads a listed name as a string: every name arrives terminated
// within its 32-character field, a longer one cut to 31 characters, while
// the tag keeps its whole name (read by it, stored by it at the close).
TEST(HandleTags, ListedNamesAreTerminatedAndLongNamesStayWhole)
{
    const std::string path = TagFile("names");
    const struct {
        size_t length;
        wchar_t letter;
    } cases[] = {{1, L'c'}, {30, L'd'}, {31, L'e'}, {32, L'f'}, {33, L'g'}, {200, L'h'}};
    {
        HandleGuard g(H::OpenInputFile(W(path).c_str()));
        ASSERT_NE(g.h, 0);
        // The lengths bracket the 32-character field: up to 31 characters fit with their
        // terminator, while 32 and more must be cut.
        for (const auto& c : cases)
            ASSERT_EQ(Qor_FileSetCustomDataTag(g.h, std::wstring(c.length, c.letter).c_str(), "xy", 2), 0) << c.length;
        ASSERT_EQ(H::Close(g.h), 0);
        g.h = 0;
    }
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    QORFILECUSTOMDATASET set;
    // pData is then nulled in every entry, so no entry points at the 0xAB fill.
    std::memset(&set, 0xAB, sizeof(set));  // no terminator anywhere to begin with
    for (auto& e : set.sData)
        e.pData = nullptr;
    ASSERT_EQ(Qor_FileGetCustomData(g.h, &set), 0);
    QORFILECUSTOMDATASET member;
    std::memset(&member, 0xAB, sizeof(member));
    for (auto& e : member.sData)
        e.pData = nullptr;
    // The record's own GetCustomData must give the same names as the C function.
    ASSERT_EQ(Record(g.h)->GetCustomData(&member), 0);
    // "alpha", "beta", then the names above in order of their letters.
    ASSERT_EQ(set.uiCount, 2u + std::size(cases));
    // The letters c to h sort after alpha and beta, so case i sits at entry 2 + i.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::wstring whole(cases[i].length, cases[i].letter);
        SCOPED_TRACE(testing::Message() << "name of " << whole.size() << " characters");
        for (const QORFILECUSTOMDATA* e : {&set.sData[2 + i], &member.sData[2 + i]}) {
            // wmemchr searches only the field's QOR_CUSTOMDATA_TAG_LENGTH characters, so the
            // terminator is found inside the field or not at all.
            const wchar_t* end = std::wmemchr(e->wsTag, L'\0', QOR_CUSTOMDATA_TAG_LENGTH);
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(std::wstring(e->wsTag), whole.substr(0, 31));
            EXPECT_EQ(e->uiSize, 2u);
        }
        // The whole name names the tag, stored and read back.
        EXPECT_EQ(Qor_FileGetCustomDataTag(g.h, whole.c_str(), nullptr), 2u);
        // Lookups by the whole name still find the tag; the cut applies only to the listing.
        EXPECT_EQ(TagBytes(Record(g.h), whole.c_str()), Bytes({'x', 'y'}));
    }
}

TEST(HandleTags, CRecordsCountsOrderAndBoundedCopies)
{
    const std::string path = TagFile("records");
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    const std::wstring name32(32, L'z');
    // A 32-character name with ten bytes, third in name order after alpha and beta.
    EXPECT_EQ(Qor_FileSetCustomDataTag(g.h, name32.c_str(), "0123456789", 10), 0);

    QORFILECUSTOMDATASET set;
    std::memset(&set, 0xAB, sizeof(set));
    for (auto& e : set.sData)
        e.pData = nullptr;
    EXPECT_EQ(Qor_FileGetCustomData(g.h, &set), 0);
    ASSERT_EQ(set.uiCount, 3u);
    EXPECT_EQ(std::wstring(set.sData[0].wsTag), L"alpha");
    EXPECT_EQ(set.sData[0].uiSize, 3u);
    EXPECT_EQ(std::wstring(set.sData[1].wsTag), L"beta");
    EXPECT_EQ(std::wstring(set.sData[2].wsTag), name32.substr(0, 31));  // cut and terminated
    EXPECT_EQ(set.sData[2].uiSize, 10u);
    // Bytes 140..143 of an entry are not touched.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&set.sData[0])[140], 0xAB);
    // The entry past the count keeps its fill, so only uiCount entries are written.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&set.sData[3])[0], 0xAB);  // beyond the count

    // Second call: at most the entry's byte count is copied, then the full size.
    unsigned char small[4];
    std::memset(small, 0xEE, sizeof(small));
    unsigned char big[16];
    std::memset(big, 0xEE, sizeof(big));
    // Here uiSize is the buffer's room. small takes 3 of the 10 bytes and uiSize comes back as the
    // full 10; big has room for 16, but beta holds 3, so 3 are copied and 3 returned.
    set.sData[2].pData = small;
    set.sData[2].uiSize = 3;
    set.sData[1].pData = big;
    set.sData[1].uiSize = 16;
    EXPECT_EQ(Qor_FileGetCustomData(g.h, &set), 0);
    EXPECT_EQ(Bytes(small, small + 4), Bytes({'0', '1', '2', 0xEE}));
    EXPECT_EQ(set.sData[2].uiSize, 10u);
    EXPECT_EQ(Bytes(big, big + 4), Bytes({1, 2, 3, 0xEE}));
    EXPECT_EQ(set.sData[1].uiSize, 3u);

    QORFILECUSTOMDATASET member;
    std::memset(&member, 0, sizeof(member));
    // A zeroed set, with null pData throughout, still gives the count.
    EXPECT_EQ(Record(g.h)->GetCustomData(&member), 0);
    EXPECT_EQ(member.uiCount, 3u);

    // Tag by name and the stored list.
    EXPECT_EQ(Qor_FileGetCustomDataTag(g.h, L"beta", nullptr), 3u);
    // A null buffer returns the size alone, a buffer receives the bytes, and an absent name gives
    // 0.
    unsigned char b[3] = {};
    EXPECT_EQ(Qor_FileGetCustomDataTag(g.h, L"beta", b), 3u);
    EXPECT_EQ(Bytes(b, b + 3), Bytes({1, 2, 3}));
    EXPECT_EQ(Qor_FileGetCustomDataTag(g.h, L"absent", b), 0u);
    const Bytes stored = ListBytes({L"beta", L"alpha"});  // from the file, not the map
    // The void* overload returns the list as the file stores it, beta before alpha, while the map
    // has alpha first; a null buffer gives only the byte count.
    EXPECT_EQ(Qor_FileGetCustomData(g.h, (void*)nullptr), (int)stored.size());
    Bytes got(stored.size());
    EXPECT_EQ(Qor_FileGetCustomData(g.h, (void*)got.data()), (int)stored.size());
    EXPECT_EQ(got, stored);

    // Unknown handles.
    EXPECT_EQ(Qor_FileGetCustomData(0, &set), KZ_ERR_NOT_FOUND);
    // Unknown handles give NOT_FOUND from both forms and 0 bytes from the tag reader.
    EXPECT_EQ(Qor_FileGetCustomData(0, (void*)nullptr), KZ_ERR_NOT_FOUND);
    EXPECT_EQ(Qor_FileGetCustomDataTag(0, L"beta", nullptr), 0u);
}

TEST(HandleTags, ThirtyThirdTagIsRefusedByBothRecordReaders)
{
    const std::string path = TagFile("many");
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    // Thirty new tags plus alpha and beta make 32, the most a set holds.
    for (int i = 0; i < 30; ++i) {
        const std::wstring n = L"t" + std::to_wstring(i);
        ASSERT_EQ(Qor_FileSetCustomDataTag(g.h, n.c_str(), "v", 1), 0);
    }
    QORFILECUSTOMDATASET set;
    std::memset(&set, 0, sizeof(set));
    EXPECT_EQ(Qor_FileGetCustomData(g.h, &set), 0);  // 32 tags fit
    EXPECT_EQ(set.uiCount, 32u);
    ASSERT_EQ(Qor_FileSetCustomDataTag(g.h, L"t30", "v", 1), 0);
    std::memset(&set, 0x5A, sizeof(set));
    // The set is filled with 0x5A and copied, so the comparison below shows that the refused calls
    // wrote nothing.
    const QORFILECUSTOMDATASET before = set;
    // With 33 tags, the C function gives KZ_ERR_FAILED while the record's method gives
    // KZ_ERR_TOO_MANY.
    EXPECT_EQ(Qor_FileGetCustomData(g.h, &set), KZ_ERR_FAILED);
    EXPECT_EQ(Record(g.h)->GetCustomData(&set), KZ_ERR_TOO_MANY);
    EXPECT_EQ(std::memcmp(&set, &before, sizeof(set)), 0);
}

TEST(HandleTags, WriteHandleTakesARecordOfTagsOrRefusesItWhole)
{
    const std::string path = TempName("setrecord");
    const int w = OpenWriteHandle(path);
    ASSERT_NE(w, 0);
    WriteFrames(w, 4, 4, 1);
    QORFILECUSTOMDATASET set;
    std::memset(&set, 0, sizeof(set));
    set.uiCount = 2;
    std::wcscpy(set.sData[0].wsTag, L"one");
    set.sData[0].pData = (void*)"111";
    set.sData[0].uiSize = 3;
    // wmemset fills all 32 characters, so the tag has no terminator; the reopen below shows it is
    // stored as 32 characters.
    std::wmemset(set.sData[1].wsTag, L'w', 32);  // 32 characters, no terminator
    set.sData[1].pData = (void*)"22";
    set.sData[1].uiSize = 2;

    QORFILECUSTOMDATASET bad = set;
    bad.uiCount = 33;
    // Each bad record is refused whole: even when only entry 1 or only entry 0 is bad, no entry is
    // taken, and the map stays empty.
    EXPECT_EQ(H::FileSetCustomData(w, &bad), KZ_ERR_FAILED);
    bad = set;
    bad.sData[1].pData = nullptr;
    EXPECT_EQ(H::FileSetCustomData(w, &bad), KZ_ERR_INVALID_ARG);
    bad = set;
    bad.sData[0].wsTag[0] = 0;
    EXPECT_EQ(H::FileSetCustomData(w, &bad), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(H::FileSetCustomData(w, nullptr), KZ_ERR_INVALID_ARG);
    EXPECT_TRUE(Record(w)->m_aCustomDataMap.empty());

    EXPECT_EQ(H::FileSetCustomData(w, &set), 0);
    EXPECT_EQ(Record(w)->m_aCustomDataMap.size(), 2u);
    EXPECT_EQ(H::Close(w), 0);

    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    EXPECT_EQ(Names(Record(g.h)), std::vector<std::wstring>({L"one", std::wstring(32, L'w')}));
    EXPECT_EQ(TagBytes(Record(g.h), std::wstring(32, L'w').c_str()), Bytes({'2', '2'}));
    // A read handle does not take a record.
    EXPECT_EQ(H::FileSetCustomData(g.h, &set), KZ_ERR_NOT_FOUND);
}

TEST(HandleTags, StoredListsAreParsedWithinTheirData)
{
    const struct {
        const char* what;
        Bytes list;
        std::vector<std::wstring> names;
    } cases[] = {
        {"normal", ListBytes({L"p", L"q"}), {L"p", L"q"}},
        {"trailing bytes", [] { Bytes b = ListBytes({L"p"}); b.push_back(7); b.push_back(7); return b; }(), {L"p"}},
        {"no final empty name", Bytes({'p', 0, 0, 0, 0, 0, 0, 0, 'q', 0, 0, 0}), {L"p", L"q"}},
        {"empty first name", ListBytes({L"", L"p"}), {}},
        {"three bytes", Bytes({'p', 0, 0}), {}},
        {"names after the end mark", [] {
             Bytes b = ListBytes({L"p"});
             const Bytes more = ListBytes({L"q"});
             b.insert(b.end(), more.begin(), more.end());
             return b;
         }(), {L"p"}},
    };
    // By the cases, bytes past the end mark are ignored and a list may end without an empty name.
    // An empty first name ends the list at once, fewer bytes than one 32-bit word give no names,
    // and names after the end mark are not read.
    for (const auto& c : cases) {
        const std::string path = TempName("list");
        WriteRawV3(path, 4, 4, 1, 8, 8, 1,
                   {{"CustomData|QorApi_CustomData!", c.list}, {"CustomData|p!", Bytes({1})},
                    {"CustomData|q!", Bytes({2})}});
        HandleGuard g(H::OpenInputFile(W(path).c_str()));
        ASSERT_NE(g.h, 0) << c.what;
        EXPECT_EQ(Names(Record(g.h)), c.names) << c.what;
    }
    // A listed tag without its chunk is kept, empty.
    const std::string path = TempName("missingchunk");
    // ghost is listed but has no chunk; it is kept with no bytes rather than dropped.
    WriteRawV3(path, 4, 4, 1, 8, 8, 1, {{"CustomData|QorApi_CustomData!", ListBytes({L"ghost"})}});
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    EXPECT_EQ(Names(Record(g.h)), std::vector<std::wstring>({L"ghost"}));
    EXPECT_EQ(TagBytes(Record(g.h), L"ghost"), Bytes());
}

TEST(HandleTags, TagsOfAWriteHandleAreStoredAtTheClose)
{
    const std::string path = TempName("writetags");
    const int w = OpenWriteHandle(path);
    ASSERT_NE(w, 0);
    WriteFrames(w, 4, 4, 2);
    EXPECT_EQ(Qor_FileSetCustomDataTag(w, L"zeta", "Z", 1), 0);
    EXPECT_TRUE(Record(w)->m_aChangedTags.empty());  // only read handles remember
    EXPECT_EQ(H::Close(w), 0);
    // A write handle stores its list and each tag's chunk at the close, as a read handle's
    // write-back does.
    EXPECT_EQ(Chunk(path, "CustomData|QorApi_CustomData!"), ListBytes({L"zeta"}));
    EXPECT_EQ(Chunk(path, "CustomData|zeta!"), Bytes({'Z'}));
}

namespace {

// The chunks whose writes the system refuses, in this order: each name is
// refused once, at the first write of that chunk after the refusal before.
// A write starts with the chunk's 16-byte header and then its name.
std::vector<std::string> g_refusedChunks;

// Installed as the wrapper's g_pfnWriteAt. A write whose first piece names the front chunk at byte
// 16 fails once with EIO, and that name is dropped; every other write goes to pwritev.
ssize_t RefuseChunkWrites(int fd, const struct iovec* pieces, int count, off_t offset)
{
    if (!g_refusedChunks.empty() && count > 0) {
        const std::string& name = g_refusedChunks.front();
        // The length check keeps memcmp inside the first piece.
        if (pieces[0].iov_len >= 16 + name.size() &&
            std::memcmp(static_cast<const char*>(pieces[0].iov_base) + 16, name.data(), name.size()) == 0) {
            g_refusedChunks.erase(g_refusedChunks.begin());
            errno = EIO;
            return -1;
        }
    }
    return ::pwritev(fd, pieces, count, offset);
}

}  // namespace

// Writes the system refuses at a write handle's close: the close gives the
// write code and keeps the new file with its frames, which opens with the
// tags it stored and lists no other: a tag whose write was refused is read
// as never set, and where the list's own write is refused no tag is listed
// (never a name whose bytes the file lacks, read as a tag set empty).
TEST(HandleTags, WritesRefusedAtTheCloseLeaveNoTagListedWithoutItsBytes)
{
    const std::string list = "CustomData|QorApi_CustomData!", alpha = "CustomData|alpha!", beta = "CustomData|beta!";
    const Bytes absent{0xDE, 0xAD};
    struct Row {
        const char* what;
        std::vector<std::string> refused;
        std::vector<std::wstring> listed;  // the names the file lists
        bool hasList;                      // whether the file holds a list at all
    };
    // Refusing one tag leaves the other listed, refusing both leaves an empty list, and refusing
    // the list leaves no list chunk. The last row passes only if the close writes the tag chunks
    // before the list, since refusals are matched in order.
    const Row rows[] = {
        {"a tag", {beta}, {L"alpha"}, true},
        {"the first tag", {alpha}, {L"beta"}, true},
        {"every tag", {alpha, beta}, {}, true},
        {"the list", {list}, {}, false},
        {"a tag, then the list", {beta, list}, {}, false},
    };
    const std::map<std::wstring, Bytes> set{{L"alpha", Bytes{'A'}}, {L"beta", Bytes{'B', 'B'}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = TempName("refusedtag");
        const int w = Qor_FileOpenForWrite(W(path).c_str());
        ASSERT_NE(w, 0);
        QORPICTURE pic{};
        ASSERT_NE(Qor_InitPicture(&pic, 4, 4, 8, 1), 0u);
        for (int f = 0; f < 2; ++f)
            EXPECT_EQ(Qor_FileAppendImageData(w, &pic, nullptr), 0);
        Qor_DestroyPicture(&pic);
        for (const auto& [name, bytes] : set)
            EXPECT_EQ(Qor_FileSetCustomDataTag(w, name.c_str(), bytes.data(), (int)bytes.size()), 0);
        // The hook is set just before the close and restored right after, so only the close's
        // writes meet refusals.
        g_refusedChunks = row.refused;
        vt5_wrapper_detail::g_pfnWriteAt = &RefuseChunkWrites;
        const int closed = Qor_FileClose(w);
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        // Every name must have been taken off the list, so each refused write did come, in order.
        EXPECT_TRUE(g_refusedChunks.empty()) << "a refused write never came";
        g_refusedChunks.clear();
        // Each row makes the close return KZ_ERR_FILE_WRITE, yet the file still opens with its
        // frames.
        EXPECT_EQ(closed, KZ_ERR_FILE_WRITE);
        EXPECT_EQ(Chunk(path, list.c_str()), row.hasList ? ListBytes(row.listed) : absent);
        HandleGuard g(H::OpenInputFile(W(path).c_str()));
        ASSERT_NE(g.h, 0);
        EXPECT_EQ(Names(Record(g.h)), row.listed);
        for (const auto& [name, bytes] : set) {
            const bool listed = std::find(row.listed.begin(), row.listed.end(), name) != row.listed.end();
            // A tag that is not listed reads as 0 bytes, like one never set.
            EXPECT_EQ(Qor_FileGetCustomDataTag(g.h, name.c_str(), nullptr), listed ? bytes.size() : 0u);
            if (listed)
                EXPECT_EQ(TagBytes(Record(g.h), name.c_str()), bytes);
        }
    }
}

// ---------------------------------------------------------------------------
// Foreign blocks

TEST(HandleTags, ForeignBlocksRoundTripThroughTheSupportFunctions)
{
    // A host's own writer (a write handle would store its own tag list at
    // the close).
    FileSpec spec;
    spec.frames = 1;
    // With tags off, the file holds no list of its own before the host's writer adds one.
    spec.tags = false;
    const std::string path = TempName("foreign");
    WriteFile(path, spec);
    CKzImageFormatVT5 format;
    IKzOutputImageFile* writer = nullptr;
    ASSERT_EQ(format.CreateOutputImageFile(CKzStringW(W(path).c_str()), writer), 0);
    KzQor3rdPartyMap blocks;
    blocks.emplace(CKzStringW(L"m2"), SKz3rdPartyCustomData(CKzStringW(L"m2"), 2, "hi"));
    blocks.emplace(CKzStringW(L"m1"), SKz3rdPartyCustomData(CKzStringW(L"m1"), 3, "abc"));
    KzQorNameVector names;
    // Names come out in map order, m1 before m2.
    EXPECT_EQ(QorApiSupport_File3rdPartyCustomDataGetAllTagsFromMap(names, blocks), 0);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(std::wstring(names[0].GetString()), L"m1");
    // The header, which is the list, comes first, then the blocks; Finalize then completes the
    // file.
    EXPECT_EQ(QorApiSupport_FileSave3rdPartyCustomDataHeader(writer, names), 0);
    EXPECT_EQ(QorApiSupport_FileSave3rdPartyCustomData(writer, blocks), 0);
    EXPECT_EQ(writer->Finalize(), 0);
    writer->Release();
    EXPECT_EQ(Chunk(path, "CustomData|QorApi_CustomData!"), ListBytes({L"m1", L"m2"}));

    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    IKzInputImageFile* reader = H::GetInputFile(g.h, nullptr);
    KzQorNameVector listed;
    EXPECT_EQ(QorApiSupport_FileLoad3rdPartyCustomDataGetAllTags(listed, reader), 0);
    ASSERT_EQ(listed.size(), 2u);
    // absent is added to the names to load; it has no chunk, and the map ends up with only the two
    // real names.
    listed.push_back(CKzStringW(L"absent"));
    KzQor3rdPartyMap loaded;
    loaded.emplace(CKzStringW(L"m2"), SKz3rdPartyCustomData(CKzStringW(L"m2"), 1, "K"));  // kept
    // Loading keeps an entry already in the map: m2 keeps its one byte K, and only m1 comes from
    // the file.
    EXPECT_EQ(QorApiSupport_FileLoad3rdPartyCustomDataMap(loaded, listed, reader), 0);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[CKzStringW(L"m1")].m_uiSize, 3u);
    EXPECT_EQ(std::memcmp(loaded[CKzStringW(L"m1")].m_pData, "abc", 3), 0);
    EXPECT_EQ(loaded[CKzStringW(L"m2")].m_uiSize, 1u);
    SKz3rdPartyCustomData one;
    EXPECT_EQ(QorApiSupport_FileLoad3rdPartyCustomData(one, L"absent", reader), KZ_ERR_NOT_FOUND);

    // Copies are deep; self-assignment and setting from the own bytes keep them.
    SKz3rdPartyCustomData a(CKzStringW(L"a"), 3, "xyz");
    // The copy owns its bytes at another address.
    SKz3rdPartyCustomData b(a);
    EXPECT_NE(a.m_pData, b.m_pData);
    a = a;
    EXPECT_EQ(std::memcmp(a.m_pData, "xyz", 3), 0);
    // A pointer into the block's current bytes is accepted: the result is yz, the last two bytes
    // of xyz.
    EXPECT_EQ(a.Set(CKzStringW(L"a"), 2, static_cast<char*>(a.m_pData) + 1), 0);
    EXPECT_EQ(std::memcmp(a.m_pData, "yz", 2), 0);
    // Null data with a size above 0 is refused.
    EXPECT_EQ(a.Set(CKzStringW(L"a"), 2, nullptr), KZ_ERR_INVALID_ARG);

    // A file without a list.
    const std::string bare = TempName("nolist");
    WriteRawV3(bare, 4, 4, 1, 8, 8, 1);
    HandleGuard g2(H::OpenInputFile(W(bare).c_str()));
    KzQorNameVector none;
    // Without a list the tag loader gives NOT_FOUND, while the record reader gives a count of 0
    // and the raw form a size of 0.
    EXPECT_EQ(QorApiSupport_FileLoad3rdPartyCustomDataGetAllTags(none, H::GetInputFile(g2.h, nullptr)),
              KZ_ERR_NOT_FOUND);
    QORFILECUSTOMDATASET set;
    std::memset(&set, 0x11, sizeof(set));
    EXPECT_EQ(Qor_FileGetCustomData(g2.h, &set), 0);
    EXPECT_EQ(set.uiCount, 0u);
    EXPECT_EQ(Qor_FileGetCustomData(g2.h, (void*)nullptr), 0);
}

// ---------------------------------------------------------------------------
// Acquisition records

namespace {

// The formula mixes index and seed and sets the low bit, so no byte is zero; any zero in a result
// therefore comes from fill and not from copied data.
Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (unsigned char)((i * 131 + seed * 7 + (i >> 8)) | 1);
    return b;
}

// Opens a file holding the given custom-data chunks.
int OpenWith(const std::vector<std::pair<std::string, Bytes>>& chunks)
{
    // One 4 x 4 frame with only the given chunks added.
    const std::string path = TempName("storm");
    WriteRawV3(path, 4, 4, 1, 8, 8, 1, chunks);
    return H::OpenInputFile(W(path).c_str());
}

}  // namespace

TEST(HandleAcqRecords, OlderLocalisationRecordsMoveToTheirVersion3Places)
{
    // Each row: version-3 offset, version-2 offset, bytes per entry, entries;
    // written out here from the record layouts of both versions.
    const struct {
        size_t v3, v2, width, count;
    } fields[] = {
        {0x0008, 0x0008, 8, 1},   {0x0010, 0x0010, 4, 1},   {0x0014, 0x0014, 4, 8},   {0x0098, 0x0038, 32, 8},
        {0x0498, 0x0138, 32, 8},  {0x0898, 0x0238, 4, 8},   {0x0918, 0x0258, 8, 8},   {0x0A18, 0x0298, 8, 8},
        {0x0B18, 0x02D8, 8, 8},   {0x0C18, 0x0318, 8, 8},   {0x0D18, 0x0358, 4, 8},   {0x0D98, 0x0378, 256, 8},
        {0x2D98, 0x0B78, 4, 1},   {0x2DA0, 0x0B80, 8, 1},   {0x2DA8, 0x0B88, 8, 1},   {0x2DB0, 0x0B90, 4, 1},
        {0x2DB4, 0x0B94, 4, 16},  {0x2EB4, 0x0BD4, 4, 16},  {0x2FB4, 0x0C14, 256, 16},
    };
    for (int version : {1, 2}) {
        // Version 1 blocks are 2944 bytes and version 2 blocks 7192; the older block is padded
        // with zeros to 7192, so one offset table serves both.
        const size_t size = version == 1 ? 2944 : 7192;
        const Bytes old = Pattern(size, version);
        Bytes v2(7192, 0);
        std::memcpy(v2.data(), old.data(), size);
        const std::string name = version == 1 ? "CustomData|QuarnStormAcqDataV1_0!" : "CustomData|QuarnStormAcqDataV2_0!";
        HandleGuard g(OpenWith({{name, old}}));
        ASSERT_NE(g.h, 0);
        SKzQuarnStormAcqData_v3 rec;
        // rec is filled with 0x77, so any byte the loader leaves unset stands out against the
        // zeros of expected.
        std::memset(&rec, 0x77, sizeof(rec));
        ASSERT_EQ(QorApiSupport_FileLoadQuarnStormAcqData(rec, H::GetInputFile(g.h, nullptr)), 0);
        const unsigned char* r = reinterpret_cast<const unsigned char*>(&rec);
        // The record is 28600 bytes. expected is zero except for the mapped fields and the first
        // four bytes, which hold the version, 3.
        Bytes expected(28600, 0);
        for (const auto& f : fields)
            std::memcpy(expected.data() + f.v3, v2.data() + f.v2, f.width * f.count);
        const u32 three = 3;
        std::memcpy(expected.data(), &three, 4);
        EXPECT_EQ(Bytes(r, r + 28600), expected) << version;
        EXPECT_EQ(rec.uiVersion, 3u);
        // The last entry of the eight-entry field at 0x0498 still lies inside the 2944 bytes, so
        // it carries real version-1 data.
        if (version == 1) {
            // The tail from 0x2DA0 on lies beyond a version-1 block: zero.
            EXPECT_TRUE(std::all_of(r + 0x2DA0, r + 28600, [](unsigned char c) { return c == 0; }));
            // The eight-entry arrays hold the version-1 values.
            EXPECT_EQ(std::memcmp(r + 0x0498 + 7 * 32, old.data() + 0x0138 + 7 * 32, 32), 0);
        }
    }
}

TEST(HandleAcqRecords, SizesAndPreferenceOfTheRecords)
{
    const Bytes v3 = Pattern(28600, 3);
    const Bytes v1 = Pattern(2944, 1);
    const struct {
        const char* what;
        std::vector<std::pair<std::string, Bytes>> chunks;
        int result;
    } cases[] = {
        {"version 3 one byte short", {{"CustomData|QuarnStormAcqDataV3_0!", Bytes(28599, 1)}}, KZ_FAIL},
        {"version 2 of the wrong size", {{"CustomData|QuarnStormAcqDataV2_0!", Bytes(7191, 1)}}, KZ_FAIL},
        {"version 1 of the wrong size", {{"CustomData|QuarnStormAcqDataV1_0!", Bytes(2945, 1)}}, KZ_FAIL},
        {"none", {}, KZ_ERR_NOT_FOUND},
        {"version 3 preferred", {{"CustomData|QuarnStormAcqDataV3_0!", v3}, {"CustomData|QuarnStormAcqDataV1_0!", v1}},
         0},
    };
    // Record sizes must match exactly: 28599, 7191 and 2945 bytes fail with KZ_FAIL, and no record
    // gives NOT_FOUND. With both version 3 and version 1 present, version 3 is loaded as it is.
    for (const auto& c : cases) {
        HandleGuard g(OpenWith(c.chunks));
        ASSERT_NE(g.h, 0);
        SKzQuarnStormAcqData_v3 rec;
        EXPECT_EQ(QorApiSupport_FileLoadQuarnStormAcqData(rec, H::GetInputFile(g.h, nullptr)), c.result) << c.what;
        if (c.result == 0)
            EXPECT_EQ(std::memcmp(&rec, v3.data(), 28600), 0);
    }

    // The structured-illumination record.
    const Bytes sim = Pattern(2056, 9);
    // The structured-illumination record must be exactly 2056 bytes; the 2055-byte chunk below
    // fails.
    HandleGuard g(OpenWith({{"CustomData|QuarnSimAcqDataV1_0!", sim}}));
    SKzQuarnSimAcqData s;
    EXPECT_EQ(QorApiSupport_FileLoadQuarnSimAcqData(s, H::GetInputFile(g.h, nullptr)), 0);
    EXPECT_EQ(std::memcmp(&s, sim.data(), sim.size()), 0);
    HandleGuard g2(OpenWith({{"CustomData|QuarnSimAcqDataV1_0!", Bytes(2055, 1)}}));
    EXPECT_EQ(QorApiSupport_FileLoadQuarnSimAcqData(s, H::GetInputFile(g2.h, nullptr)), KZ_FAIL);

    // Saving writes the whole records under their names.
    const std::string path = TempName("acqsave");
    const int w = OpenWriteHandle(path);
    WriteFrames(w, 4, 4, 1);
    SKzQuarnStormAcqData_v3 storm;
    std::memcpy(&storm, v3.data(), sizeof(storm));
    // Both records go through the write handle's writer and are read back byte for byte from the
    // closed file.
    EXPECT_EQ(QorApiSupport_FileSaveQuarnStormAcqData(H::GetOutputFile(w, nullptr), storm), 0);
    EXPECT_EQ(QorApiSupport_FileSaveQuarnSimAcqData(H::GetOutputFile(w, nullptr), s), 0);
    EXPECT_EQ(H::Close(w), 0);
    EXPECT_EQ(Chunk(path, "CustomData|QuarnStormAcqDataV3_0!"), v3);
    EXPECT_EQ(Chunk(path, "CustomData|QuarnSimAcqDataV1_0!"), sim);
}

}  // namespace handle_tags_test
