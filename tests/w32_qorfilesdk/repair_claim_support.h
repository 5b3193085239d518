// Files whose chunk headers claim past their end, as the repair's tests
// make them: a finished file with three frames and tags A, B and C, the
// tags a host's open lists and reads, and tag values of no zero byte.
#pragma once

#include "handle_test_support.h"

#include "w32_qorfilesdk/QorFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace repair_claim {
using namespace ht;

inline void WriteTagged(const std::string& path)
{
    const QORFILEHANDLE w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    QORPICTURE p{};
    ASSERT_NE(Qor_InitPicture(&p, 40, 30, 8, 1), 0u);
    for (u32 n = 0; n < 3; ++n) {
        for (size_t i = 0; i < p.uiSize; ++i) static_cast<u8*>(p.pData)[i] = (u8)(n * 37 + i * 11);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
    }
    Qor_DestroyPicture(&p);
    for (const wchar_t* tag : {L"A", L"B", L"C"}) {
        const std::string bytes(tag[0] == L'A' ? 100 : tag[0] == L'B' ? 200 : 300, (char)tag[0]);
        ASSERT_EQ(Qor_FileSetCustomDataTag(w, tag, bytes.data(), (int)bytes.size()), 0);
    }
    ASSERT_EQ(Qor_FileClose(w), 0);
}

// The tags the file at path lists that read, each with its bytes (as a
// host opens the file: its list, then each tag); empty when it does not
// open.
inline std::vector<std::pair<std::wstring, std::string>> TagsRead(const std::string& path)
{
    std::vector<std::pair<std::wstring, std::string>> read;
    const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
    if (h == 0) return read;
    const int size = Qor_FileGetCustomData(h, static_cast<void*>(nullptr));
    std::vector<u32> list(size > 0 ? (size_t)size / 4 : 0);
    if (size > 0) Qor_FileGetCustomData(h, static_cast<void*>(list.data()));
    std::wstring name;
    for (const u32 c : list) {
        if (c) {
            name += (wchar_t)c;
            continue;
        }
        if (name.empty()) continue;
        std::string got(Qor_FileGetCustomDataTag(h, name.c_str(), nullptr), '\0');
        if (!got.empty()) Qor_FileGetCustomDataTag(h, name.c_str(), got.data());
        read.emplace_back(name, got);
        name.clear();
    }
    Qor_FileClose(h);
    return read;
}

inline std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The bytes of a tag of `size` bytes, none of them zero.
inline std::string Value(size_t size)
{
    std::string v(size, '\0');
    for (size_t i = 0; i < size; ++i) v[i] = (char)('a' + (i * 7 + (i >> 9)) % 23);
    return v;
}

// The data length of the chunk whose header lies at `at` raised by `by`.
inline void RaiseDataLength(Bytes& f, uint64_t at, uint64_t by)
{
    uint64_t length = 0;
    std::memcpy(&length, f.data() + at + 8, 8);
    length += by;
    std::memcpy(f.data() + at + 8, &length, 8);
}

// A finished file of one frame whose close wrote tags set on its write
// handle (A 5,000 B, B 70,000 B, C 100 B, each of the bytes Value gives),
// their list and the map after them.
inline void WriteClosedWithTags(const std::string& path)
{
    const QORFILEHANDLE w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    QORPICTURE p{};
    ASSERT_NE(Qor_InitPicture(&p, 40, 30, 8, 1), 0u);
    for (size_t i = 0; i < p.uiSize; ++i) static_cast<u8*>(p.pData)[i] = (u8)(i * 11 + 1);
    ASSERT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
    Qor_DestroyPicture(&p);
    for (const auto& [tag, size] : {std::pair{L"A", 5000}, {L"B", 70000}, {L"C", 100}})
        ASSERT_EQ(Qor_FileSetCustomDataTag(w, tag, Value(size).data(), size), 0);
    ASSERT_EQ(Qor_FileClose(w), 0);
}

}  // namespace repair_claim
