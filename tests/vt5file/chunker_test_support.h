// Helpers of the container tests: temporary folders, file bytes, little-endian fields.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scratch_folder.h"

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/KzFile.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"

namespace ct {

// The fixed names of the container: signature chunk, map chunk, trailer.
inline const char* const kSig = "VT5 FILE SIGNATURE CHUNK NAME01!";
inline const char* const kMapName = "VT5 FILEMAP SIGNATURE NAME 0001!";
inline const char* const kMapSig = "VT5 CHUNK MAP SIGNATURE 0000001!";

using Bytes = std::vector<unsigned char>;

// The data of chunk `name` as a container reads it (empty when it cannot);
// `result` takes the read's code.
inline Bytes chunkBytes(CKzFileChunker& c, const char* name, int* result = nullptr)
{
    CKzByteArray a(1024);
    const int r = c.GetChunk(a, name);
    if (result)
        *result = r;
    return Bytes(a.GetData(), a.GetData() + a.GetSize());
}

inline std::wstring widen(const std::string& s)
{
    std::wstring w;
    for (unsigned char c : s)
        w.push_back(static_cast<wchar_t>(c));
    return w;
}

inline Bytes readAll(const std::string& path)
{
    // In blocks, to the end of the file as it is then: a byte at a time
    // costs a tenth of a second for a file of some hundred KiB under the
    // sanitizers.
    std::ifstream in(path, std::ios::binary);
    Bytes b;
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        b.insert(b.end(), block, block + in.gcount());
    return b;
}

inline void writeAll(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}

inline uint64_t le64(const Bytes& b, size_t at)
{
    return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32;
}

inline void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline void put64(Bytes& b, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// v, little-endian, over the bytes at `at` of b.
inline void set32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

inline void set64(Bytes& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

inline std::string text(const Bytes& b, size_t at, size_t n)
{
    return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
}

inline bool allZero(const Bytes& b, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (b.at(i) != 0)
            return false;
    return true;
}

// Syncs of files and of file systems do nothing for the life of the object
// (for tests that ask nothing of the disk, which then wait for none); both
// come back as they were after it.
struct NoDiskSyncs {
    vt5_wrapper_detail::SyncFn sync = vt5_wrapper_detail::g_pfnSync;
    vt5_wrapper_detail::SyncFsFn syncFs = vt5_wrapper_detail::g_pfnSyncFs;
    NoDiskSyncs()
    {
        vt5_wrapper_detail::g_pfnSync = [](int) { return 0; };
        vt5_wrapper_detail::g_pfnSyncFs = [](int) { return 0; };
    }
    ~NoDiskSyncs()
    {
        vt5_wrapper_detail::g_pfnSync = sync;
        vt5_wrapper_detail::g_pfnSyncFs = syncFs;
    }
    NoDiskSyncs(const NoDiskSyncs&) = delete;
    NoDiskSyncs& operator=(const NoDiskSyncs&) = delete;
};

// Bytes this thread has read from files so far (the system's count, which
// every read and positioned read adds to); false where it keeps none.
inline bool bytesRead(uint64_t& n)
{
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    while (io >> key >> n)
        if (key == "rchar:")
            return true;
    return false;
}

// The start of the signature chunk a writer opens a file with: its header,
// its name and the version; the rest of its 64 bytes of data are zeros.
inline Bytes signatureHead()
{
    Bytes sig;
    put32(sig, 0x0ABECEDAu);
    put32(sig, 32);
    put64(sig, 64);
    sig.insert(sig.end(), kSig, kSig + 32);
    const char version[] = "Ver3.0";
    sig.insert(sig.end(), version, version + 6);
    return sig;
}

// Deterministic pattern bytes.
inline Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

// A writer process that dies in the middle of its work: every write of the
// file backing counts its bytes against a budget, and the write that would
// exceed it puts only what is left on the disk before the process is killed
// (SIGKILL: nothing runs after it). killAfter(SIZE_MAX) only counts.
inline uint64_t g_killBudget = 0;
inline uint64_t g_bytesWritten = 0;

inline ssize_t writeThenDie(int fd, const struct iovec* pieces, int count, off_t offset)
{
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += pieces[i].iov_len;
    if (length > g_killBudget) {
        // Only what is left of the budget reaches the file.
        size_t left = static_cast<size_t>(g_killBudget);
        for (int i = 0; i < count && left; ++i) {
            const size_t n = pieces[i].iov_len < left ? pieces[i].iov_len : left;
            if (::pwrite(fd, pieces[i].iov_base, n, offset) != static_cast<ssize_t>(n))
                break;
            offset += static_cast<off_t>(n);
            left -= n;
        }
        raise(SIGKILL);
    }
    g_killBudget -= length;
    g_bytesWritten += length;
    return ::pwritev(fd, pieces, count, offset);
}

inline void killAfter(uint64_t budget)
{
    g_killBudget = budget;
    g_bytesWritten = 0;
    vt5_wrapper_detail::g_pfnWriteAt = &writeThenDie;
}

inline void stopKilling() { vt5_wrapper_detail::g_pfnWriteAt = &::pwritev; }

// A system that writes nothing.
inline ssize_t refuseWritesAt(int, const struct iovec*, int, off_t)
{
    errno = EIO;
    return -1;
}

// Points at which to kill a writer that puts `total` bytes on the disk: the
// first bytes, the first header and block, a third and a half, and the last
// block and bytes (each below total, without repeats).
inline std::vector<uint64_t> killPoints(uint64_t total)
{
    std::vector<uint64_t> points;
    const uint64_t wanted[] = {0, 1, 16, 4096, 4097, total / 3, total / 2, total - 4097, total - 4096,
                               total - 17, total - 16, total - 1};
    for (uint64_t p : wanted)
        if (p < total && std::find(points.begin(), points.end(), p) == points.end())
            points.push_back(p);
    return points;
}

// Entries of a map: name (with its "!"), offset, size.
using MapEntries = std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>>;

// A map chunk at `at` listing entries (in the descending name order a writer
// uses), its padding and the trailer at its end, which is a block boundary.
inline Bytes mapChunk(uint64_t at, MapEntries entries)
{
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Bytes data;
    for (const auto& [name, m] : entries) {
        data.insert(data.end(), name.begin(), name.end());
        put64(data, m.first);
        put64(data, m.second);
    }
    data.insert(data.end(), kMapSig, kMapSig + 32);
    put64(data, at);
    const size_t padding = (4096 - (48 + data.size() + 40) % 4096) % 4096;
    data.resize(data.size() + padding, 0);
    data.insert(data.end(), kMapSig, kMapSig + 32);
    put64(data, at);
    Bytes chunk;
    put32(chunk, 0x0ABECEDAu);
    put32(chunk, 32);
    put64(chunk, data.size());
    chunk.insert(chunk.end(), kMapName, kMapName + 32);
    chunk.insert(chunk.end(), data.begin(), data.end());
    return chunk;
}

// The bytes of a tag (or any chunk's data) that end like a file: a frame
// chunk `name` (the 8-byte time, then the pixels on the next block), then a
// map chunk listing `entries` with `name` pointing at that frame, its
// trailer the tag's last 40 bytes. `at` is the file offset at which the
// tag's bytes will lie, a block boundary.
inline Bytes tagEndingInAMap(uint64_t at, MapEntries entries, const std::string& name, const Bytes& time,
                             const Bytes& pixels)
{
    Bytes tag;
    put32(tag, 0x0ABECEDAu);
    put32(tag, static_cast<uint32_t>(4096 - 16 - 8));
    put64(tag, 8 + pixels.size());
    tag.insert(tag.end(), name.begin(), name.end());
    tag.resize(4096 - 8, 0);
    tag.insert(tag.end(), time.begin(), time.begin() + 8);
    tag.insert(tag.end(), pixels.begin(), pixels.end());
    tag.resize((tag.size() + 4095) / 4096 * 4096, 0);
    bool named = false;
    for (auto& [n, m] : entries)
        if (n == name) {
            m = {at, 8 + pixels.size()};
            named = true;
        }
    if (!named)
        entries.push_back({name, {at, 8 + pixels.size()}});
    const Bytes map = mapChunk(at + tag.size(), entries);
    tag.insert(tag.end(), map.begin(), map.end());
    return tag;
}

// For the life of the object, the repair takes every container as readable
// once it has a map, as for a container the VT5 format does not describe:
// the container's own tests repair files of chunks that are no VT5 image
// (frames without attributes), whose repair is the container's to judge.
// What the format says of frames stays.
class ContainerJudgesRepair {
public:
    ContainerJudgesRepair() : m_saved(CKzFileChunker::GetRepairFrames())
    {
        if (m_saved) {
            m_mine = *m_saved;
            m_mine.pfnOpens = nullptr;
            CKzFileChunker::SetRepairFrames(&m_mine);
        }
    }
    ~ContainerJudgesRepair()
    {
        if (m_saved)
            CKzFileChunker::SetRepairFrames(m_saved);
    }
    ContainerJudgesRepair(const ContainerJudgesRepair&) = delete;
    ContainerJudgesRepair& operator=(const ContainerJudgesRepair&) = delete;

private:
    const CKzFileChunker::SRepairFrames* m_saved;
    CKzFileChunker::SRepairFrames m_mine{};
};

// A fresh folder per test in the scratch folder, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = scratch::NewFolder("vt5_container_");
        ASSERT_FALSE(m_dir.empty()) << "no folder in " << scratch::Root();
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    std::wstring wpath(const std::string& name) const { return widen(path(name)); }

    std::string m_dir;
};

} // namespace ct
