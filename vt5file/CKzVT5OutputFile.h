// Writers of VT5 files: version 2 (descriptions as XML text of variants) and
// version 3 (attributes, experiment, picture metadata and text information as
// lite variants). Frames are stored raw, deflated, or streamed row by row.
//
// A writer may be fed from several threads at once: its reference count is
// atomic and every operation runs whole under the writer's own lock, so
// frames, descriptions and custom data stored from different threads each
// land complete (a frame streamed row by row is still one stream: its rows
// come in order, with no other chunk in between).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzDeflateStream.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/IKzImageFile.h"

class IKzSerializer;
class CKzSerializerXMLString;
class CKzVT5InputFile_V02;

class KZ_EXPORT CKzVT5OutputFile_V02 : public IKzOutputImageFile {
public:
    CKzVT5OutputFile_V02(IKzImageFormat* format, CKzStringW path, bool bExisting, CKzFileChunker& container);
    // A writer over the container only (no path, nothing loaded): its bytes go
    // wherever the container was opened.
    CKzVT5OutputFile_V02(IKzImageFormat* format, CKzByteArray& bytes, bool bExisting, CKzFileChunker& container);

    int AddRef() override;
    int Release() override;
    int Finalize() override;
    IKzImageFormat* GetImageFormat() override;
    int SetImageBinary(void* bits) override;
    int SetImageCalibration(u32 seq, double calibration, double aspect, bool bValid,
                            const CKzStringW& objective) override;
    int SetImageAttributes(const SKzImageAttributes& attributes) override;
    int SetImageMetadata(const SKzExperiment& experiment, const CKzVariant* unused) override;
    int SetImageMetadata(u32 seq, const SKzPictureMetadata& metadata, const CKzVariant* description) override;
    int SetCustomData(const wchar_t* name, const void* data, size_t length) override;
    int FlushData(u32 seq, void* frame, KzImageProgressFn progress, void* user) override;
    int SetCustomDataSeq(const wchar_t* name, u32 index, const void* data, size_t length) override;
    int CreateInputImageFile(u32 seq, IKzInputImageFile*& reader, const SKzExperiment* experiment) override;
    int SetCustomDataVar(const wchar_t* name, const CKzVariant* value) override;
    int SetImageTextInfo(const SKzImageTextInfo& info) override;
    int SetAcqTime(double time) override;
    int SetImageEvents(const SKzExperimentRecord& record, const CKzVariant* unused) override;
    virtual ~CKzVT5OutputFile_V02();
    // Stores the attributes (normalised first) in this version's form.
    virtual int saveImageAttributes();
    // Reads this version's attribute chunk of the file.
    virtual int _GetImageAttributes(SKzImageAttributes& attributes);

    int FlushData(void* frame, KzImageProgressFn progress, void* user);
    // Frame seq streamed one row per call, rows 0 to uiHeight - 1 in order,
    // no other chunk in between; raw frames only (-2 otherwise).
    int FlushTileData(u32 seq, u32 tile, u32 row, void* rowData, KzImageProgressFn progress, void* user);
    int FlushTileData(u32 tile, u32 row, void* rowData, KzImageProgressFn progress, void* user);
    // Item index of a custom-data variant sequence ("CustomDataVarSeq|name|index!").
    int SetCustomDataVarSeq(const wchar_t* name, u32 index, const CKzVariant* value);
    // -9 unless width, height, components and both depths are non-zero.
    int validateImageAttributes();
    int AbortAndDelete();
    int DeleteLastTiles(u32 count);
    int SetImageAnnotation(void* annotation);
    int SetImageOperationHistory(CKzStringW& history);

    // XML text (UTF-8, no terminator) of value; -9 without a serializer.
    static int low_VariantToByteArray(CKzByteArray& bytes, const CKzVariant& value, IKzSerializer* serializer);
    // UTF-8 bytes of a wide string (-9 when it cannot be converted), or the
    // characters of a narrow one.
    static int low_StringToByteArray(CKzByteArray& bytes, const CKzStringW& text);
    static int low_StringToByteArray(CKzByteArray& bytes, const CKzStringA& text);

    // zlib level for a compression parameter: its whole part, below 1 (and
    // NaN) 6, 10 and above 9.
    static int CompressionLevel(double parameter);
    // The close waits for the frames to reach the disk before it writes the
    // map that names them, and for the map after it.
    void SetSyncOnClose(bool bSync)
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        m_Chunker.SetSyncOnFinalize(bSync);
    }
    // The chunks stored from now on until this is called with false keep
    // the unfinished mark until the close has synced their bytes
    // (CKzFileChunker::HoldMagicsToClose): for what a host's close stores
    // right before Finalize (its tags and their list).
    void HoldMagicsToClose(bool bHold)
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        m_Chunker.HoldMagicsToClose(bHold);
    }
    // Writes the system refused (a full volume, an I/O error) since the open.
    unsigned GetWriteFailures() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        return m_Chunker.GetWriteFailures();
    }
    // Current attributes (as normalised so far), copied under the lock.
    SKzImageAttributes GetAttributes() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        return m_Attributes;
    }
    // Custom data a host stores at the close (SetCustomData before
    // Finalize): under a file-size limit, room for `length` bytes of it is
    // kept by every chunk stored before (CKzFileChunker::KeepRoom), beside
    // the room of what Finalize stores itself (the attributes, the times,
    // the map). A length of 0 lets the room go, as a host does right before
    // it stores that custom data. 0; -4 for a null or empty name or a
    // length above 4 GiB; -3 when memory runs out (no room is kept then).
    int KeepRoomForCustomData(const wchar_t* name, size_t length);
    // True when the room kept for custom data `name` (as long as it is now)
    // holds for the close: it was there after the last chunk stored under
    // the file-size limit (CKzFileChunker::RoomHeld).
    bool CustomDataRoomHeld(const wchar_t* name);
    // Custom data by name and length.
    struct SCustomSize {
        const wchar_t* name;
        u64 length;
    };
    // True when custom data of these distinct names and lengths, stored in
    // this order now, fit under the file-size limit with the room kept for
    // what the close stores after them (CKzFileChunker::Fits). May throw
    // std::bad_alloc.
    bool CustomDataFits(const SCustomSize* items, size_t count);
    // False once the file is known to have no size limit: no room is kept
    // or counted then (CKzFileChunker::KeepsRoom).
    bool KeepsRoom();

protected:
    friend class CKzVT5InputFile_V02;
    typedef std::lock_guard<std::recursive_mutex> Lock;

    // Finalize's work; it may throw std::bad_alloc, which Finalize turns into -3.
    KZ_HIDDEN int finalize();
    // The helpers below run with m_Lock held by the public operation.
    KZ_HIDDEN void initImageAttributes();
    // Depth in memory to a multiple of 8, tiles to the frame, stride to the row.
    KZ_HIDDEN void normalizeImageAttributes();
    KZ_HIDDEN int setTimeToAcqTimesCache(u32 seq, double time, bool bSet);
    KZ_HIDDEN int getTimeFromAcqTimesCache(u32 seq, double& time);
    KZ_HIDDEN int validateTimeToAcqTimesCache(u32 seq);
    // Attributes stored at the first frame, count raised, time of the frame;
    // the room of what the close stores kept with this frame stored.
    KZ_HIDDEN int prepareFrame(u32 seq, double& time);
    // Takes away the time entries from `count` on (added for a frame that
    // was then not stored).
    KZ_HIDDEN void dropTimes(size_t count);
    // The room kept for what Finalize stores (see KeepRoomForCustomData):
    // the attributes with the count `count` (none for 0), measured again
    // when the count gains a digit or the attributes are set anew; the
    // times, once a frame with a known time is stored or `timedFrame` is
    // about to be. 0, or -3 when memory runs out.
    KZ_HIDDEN int keepAttributesRoom(u32 count);
    KZ_HIDDEN int keepTimesRoom(bool timedFrame);
    // This version's attribute chunk for attributes a (normalised): its
    // bytes and its name.
    KZ_HIDDEN virtual int attributesChunk(const SKzImageAttributes& a, CKzByteArray& bytes, const char*& chunk);
    KZ_HIDDEN static void NormalizeAttributes(SKzImageAttributes& a);
    // Reserves the expected size of frames: a hint, capped at 4 GiB, whose
    // failure is no failure of the writer.
    KZ_HIDDEN void reserveForFrames(u64 frames);
    KZ_HIDDEN int storeVariant(const CKzVariant& value, const char* chunk);
    // Keeps the stored times of an existing file's frames.
    KZ_HIDDEN void loadExistingTimes();
    // A reader of this writer's version over the file being written.
    KZ_HIDDEN virtual CKzVT5InputFile_V02* newReader();

    std::atomic<int> m_iRef;
    IKzImageFormat* m_pFormat;
    CKzStringW m_wsPath;
    CKzFileChunker m_Chunker;
    CKzSerializerXMLString* m_pSerializer;
    bool m_bFinalized;
    std::vector<double> m_Times;   // acquisition time (ms) of frame i
    std::vector<u8> m_States;      // 0 no time, 1 time known, 2 time known and frame stored
    SKzImageAttributes m_Attributes;
    bool m_bMetadataStored;
    u64 m_uiExpectedCount;
    bool m_bAppending;
    bool m_bCacheStored;
    bool m_bGeometryStored;        // the first frame stored the attributes
    // The close stores no attributes: set when this version's form could not
    // be stored, so that the base class does not store the other version's.
    bool m_bKeepGeometry;
    u64 m_uTimed;                  // entries of m_States that are 2
    u32 m_uRoomDigits;             // digits of the count the attributes' room was measured for (0: none)
    std::vector<u8> m_Deflate;     // deflated frame, reused
    CKzDeflateStream m_FrameStream;  // the deflated frames, one after the other
    // Serialises the operations of this writer (recursive: operations call
    // one another). Taken before the lock of a reader over this file.
    mutable std::recursive_mutex m_Lock;
};

class KZ_EXPORT CKzVT5OutputFile_V03 : public CKzVT5OutputFile_V02 {
public:
    CKzVT5OutputFile_V03(IKzImageFormat* format, CKzStringW path, bool bExisting, CKzFileChunker& container);
    CKzVT5OutputFile_V03(IKzImageFormat* format, CKzByteArray& bytes, bool bExisting, CKzFileChunker& container);

    int SetImageMetadata(const SKzExperiment& experiment, const CKzVariant* unused) override;
    int SetImageMetadata(u32 seq, const SKzPictureMetadata& metadata, const CKzVariant* description) override;
    int CreateInputImageFile(u32 seq, IKzInputImageFile*& reader, const SKzExperiment* experiment) override;
    int SetImageTextInfo(const SKzImageTextInfo& info) override;
    int SetImageEvents(const SKzExperimentRecord& record, const CKzVariant* unused) override;
    ~CKzVT5OutputFile_V03() override;
    int saveImageAttributes() override;
    int _GetImageAttributes(SKzImageAttributes& attributes) override;

protected:
    KZ_HIDDEN CKzVT5InputFile_V02* newReader() override;
    KZ_HIDDEN int attributesChunk(const SKzImageAttributes& a, CKzByteArray& bytes, const char*& chunk) override;
};
