// Chunks held for the close (HoldMagicsToClose): the file the close
// finishes is byte for byte the one it finishes without holding; between
// the close's first sync and its next one it writes nothing but the magics
// and, over a held chunk, that chunk's own bytes again; and the magics of
// held chunks of one block that follow one another go down in few writes,
// not one write each.
#include "chunker_test_support.h"

#include <string>
#include <vector>

namespace chunker_hold_test {

namespace {

using ct::Bytes;

// A write or a sync of the file, in order.
struct Event {
    bool sync;
    uint64_t at;
    Bytes bytes;
};
std::vector<Event> g_events;

ssize_t noteWrite(int fd, const struct iovec* pieces, int count, off_t offset)
{
    Event e{false, static_cast<uint64_t>(offset), {}};
    for (int i = 0; i < count; ++i) {
        const auto* b = static_cast<const unsigned char*>(pieces[i].iov_base);
        e.bytes.insert(e.bytes.end(), b, b + pieces[i].iov_len);
    }
    g_events.push_back(std::move(e));
    return ::pwritev(fd, pieces, count, offset);
}

int noteSync(int fd)
{
    g_events.push_back(Event{true, 0, {}});
    return ::fsync(fd);
}

// A chunk to store: its name, the lengths of its two parts.
struct Chunk {
    std::string name;
    unsigned length1;
    unsigned length2;
};

class ChunkerHold : public ct::TempDirTest {};

TEST_F(ChunkerHold, TheCloseWritesTheSameFileAndPutsTheMagicsOfNeighboursInFewWrites)
{
    const auto many = [](unsigned count, unsigned length) {
        std::vector<Chunk> v;
        for (unsigned i = 0; i < count; ++i)
            v.push_back({"CustomData|Tag" + std::to_string(i) + "!", length, 0});
        return v;
    };
    const std::string longName = "CustomData|" + std::string(300, 'n') + "!";
    struct Case {
        const char* what;
        std::vector<Chunk> chunks;
        size_t mostMagicWrites;
    };
    const Case cases[] = {
        {"a hundred of a block, more than one write takes", many(100, 16), 100 / 8},
        {"a block each, filled in every way",
         {{"Empty!", 0, 0},
          {"Byte!", 1, 0},
          {"Full!", 4096 - 16 - 5, 0},
          {"AlmostFull!", 4096 - 16 - 11 - 1, 0},
          {longName, 3000, 0},
          {"Last!", 100, 0}},
         2},
        {"longer chunks between",
         {{"One!", 50, 0},
          {"Two blocks!", 5000, 0},
          {"Three!", 10, 0},
          {"Four!", 20, 0},
          {"In two parts!", 8, 6000},
          {"Five!", 30, 0}},
         4},
        {"one alone", {{"Alone!", 200, 0}}, 1},
    };
    const auto store = [&](const std::string& name, const Case& c, bool hold, std::vector<Event>* close) {
        CKzFileChunker k;
        CKzStringA version("Ver3.0", 0);
        ASSERT_EQ(k.Initialize_File(wpath(name).c_str(), false, false, version), KZ_OK);
        k.SetSyncOnFinalize(true);
        ASSERT_EQ(k.SetChunk(ct::pattern(7000, 1).data(), 7000, "Frame!"), KZ_OK);
        k.HoldMagicsToClose(hold);
        unsigned seed = 2;
        for (const Chunk& ch : c.chunks) {
            const Bytes a = ct::pattern(ch.length1, seed++), b = ct::pattern(ch.length2, seed++);
            ASSERT_EQ(ch.length2 ? k.SetChunk(a.data(), ch.length1, b.data(), ch.length2, ch.name.c_str())
                                 : k.SetChunk(a.data(), ch.length1, ch.name.c_str()),
                      KZ_OK)
                << ch.name;
        }
        k.HoldMagicsToClose(false);
        g_events.clear();
        vt5_wrapper_detail::g_pfnWriteAt = &noteWrite;
        vt5_wrapper_detail::g_pfnSync = &noteSync;
        const int closed = k.Finalize();
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        vt5_wrapper_detail::g_pfnSync = &::fsync;
        ASSERT_EQ(closed, KZ_OK);
        *close = g_events;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Event> held, plain;
        store("held.vt5", c, true, &held);
        store("plain.vt5", c, false, &plain);
        if (HasFatalFailure())
            return;
        const Bytes file = ct::readAll(path("held.vt5"));
        EXPECT_EQ(file, ct::readAll(path("plain.vt5")));
        // The close: a sync, the magics, a sync, the map, a sync.
        ASSERT_GE(held.size(), 3u);
        ASSERT_TRUE(held[0].sync);
        size_t magics = 0, i = 1;
        for (; i < held.size() && !held[i].sync; ++i) {
            const Event& e = held[i];
            ++magics;
            ASSERT_LE(e.at + e.bytes.size(), file.size());
            EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(e.at)))
                << "a write at " << e.at << " of " << e.bytes.size() << " B puts other bytes than the file's";
            EXPECT_EQ(ct::le32(e.bytes, 0), CKzFileChunker::eMagic) << "a write at " << e.at;
        }
        EXPECT_GE(magics, 1u);
        EXPECT_LE(magics, c.mostMagicWrites);
        ASSERT_LT(i, held.size());
        // Then the map and a sync, as without holding.
        EXPECT_EQ(held.size() - i, plain.size());
    }
}

}  // namespace

}  // namespace chunker_hold_test
