// The writer behind a write handle. It forwards every call to the format's
// writer; when the handle's path named an existing file, that writer writes a
// temporary file in the same directory, which replaces the path only once it
// is complete (its chunk map written and flushed to the disk). Until then the
// old file stays whole, and readers that hold it open keep reading it.
#include "w32_qorfilesdk/internal/QorFileWriteTarget.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gnr_system/CKzString.h"
#include "gnr_system/ImageFormatManager.h"
#include "gnr_system/KzTextConv.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/CKzVT5OutputFile.h"
#include "vt5file/internal/CKzFileLockBytes.h"
#include "w32_qorfilesdk/internal/KzQorHandleInternal.h"

namespace vt5_target_detail {
LinkFn g_pfnLink = &::link;
RenameFn g_pfnRename = &::rename;
}  // namespace vt5_target_detail

namespace {

bool PathToUtf8(const wchar_t* path, std::string& out)
{
    out.clear();
    if (!path || !*path)
        return false;
    CKzStringA utf8;
    if (!CKzStringUtils::WtoUTF8(path, utf8))
        return false;
    out.assign(utf8.GetString(), static_cast<size_t>(utf8.GetLength()));
    return true;
}

bool Utf8ToPath(const std::string& path, CKzStringW& out)
{
    return CKzStringUtils::UTF8toW(path.c_str(), out);
}

// A name in the directory of `target` that no file has yet: hidden, not
// ending in the format's extension, unique within the process.
bool MakeTempName(const std::string& target, std::string& temp)
{
    static std::atomic<unsigned> s_counter{0};
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned n = s_counter.fetch_add(1, std::memory_order_relaxed);
        char unique[48];
        std::snprintf(unique, sizeof unique, ".%ld-%u.tmp", (long)::getpid(), n);
        temp = dir + "." + base + unique;
        struct stat st;
        if (::lstat(temp.c_str(), &st) != 0 && errno == ENOENT)
            return true;
    }
    return false;
}

int OpenRetry(const char* path, int flags, mode_t mode = 0);

// A descriptor of the file at `path` to sync it by: read access where the
// file gives it, else write access; -1 when neither.
int OpenToSync(const std::string& path)
{
    const int fd = OpenRetry(path.c_str(), O_RDONLY);
    return fd >= 0 ? fd : OpenRetry(path.c_str(), O_WRONLY);
}

// ---- One writer per new path
//
// A writer that creates its path writes the path itself, so two writers of
// one new path would mix their chunks in one file. The writer that creates
// the path claims it for as long as it writes: a lock of one byte on an
// open file description of its own, which holds between threads of one
// process as between processes and which the system lets go when the
// writer's process ends (its file then stays for the repair). Another
// writer of the path is refused while the claim holds, and so are read
// opens and tag write-backs of the file (kzqor::IsClaimed). The byte
// (kzqor::kClaimLockByte) lies far past the end of any file, so the lock
// covers no data: where a file system keeps mandatory byte-range locks, a
// lock on data would block the writer's own reads and writes through its
// other descriptors.

int OpenRetry(const char* path, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Claims an open file; false when another writer holds the claim. A file
// system without such locks gives no claims (and refuses no writer).
bool Claim(int fd) { return vt5_wrapper_detail::SetLockBytes(fd, kzqor::kClaimLockByte, 1, F_WRLCK); }

// ---- A replacement let go before its rename
//
// A writer that replaces a file claims its temporary while it writes it,
// so the repair leaves it alone. Once the temporary is complete and synced
// the claim has done its work: the path it is renamed over must name a
// file that other writers may replace and tag write-backs may write to,
// never a claimed one that refuses them at once. So the claim is let go
// before the rename, and the writer holds the turn of tag write-backs on
// the file instead, through the rename and the folder's sync: a write-back
// that finds the new file (by the path, or by any other name) waits for
// the turn, as it waits for another write-back, and then writes into the
// file that stays at the path even after a power loss. Nothing is written
// into the temporary before it has its name; the repair finds its map
// right and writes nothing either. The turn is taken before the claim is
// let go, so the file is never free of both. Somebody holding the turn of
// a hidden temporary (a write-back given its name, which gives up as soon
// as it sees the claim) is waited for a little; where the turn does not
// come, the claim is kept through the rename instead, as safe as before, at
// the cost of refusing write-backs until the close ends.
constexpr int kTurnForClaimWaitMs = 200;

// Takes `turn` on the temporary `temp`, claimed through `claim`, and lets
// the claim go once the turn is held on that very file.
void TradeClaimForTurn(const std::string& temp, int claim, kzqor::FileTurn& turn)
{
    struct stat claimed;
    CKzStringW wide;
    try {
        if (::fstat(claim, &claimed) != 0 || !Utf8ToPath(temp, wide) ||
            turn.Take(wide, true, kTurnForClaimWaitMs) != KZ_OK || !turn.Holds(claimed.st_dev, claimed.st_ino)) {
            turn.Release();
            return;
        }
    } catch (const std::bad_alloc&) {
        turn.Release();
        return;
    }
    (void)vt5_wrapper_detail::SetLockBytes(claim, kzqor::kClaimLockByte, 1, F_UNLCK);
}

enum class NewPath { Claimed, Exists, Failed };

// Creates path as an empty file claimed through `fd`. The file is made and
// claimed under a temporary name first and then linked under path, so no
// other writer ever finds the path unclaimed; where the file system has no
// links it is created under path directly. Exists when the path exists by
// now (made by another writer or anyone else).
NewPath CreateClaimed(const std::string& target, int& fd)
{
    fd = -1;
    std::string temp;
    if (MakeTempName(target, temp)) {
        const int made = OpenRetry(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (made >= 0) {
            if (!Claim(made)) {  // nobody else knows the name
                ::close(made);
                ::unlink(temp.c_str());
                return NewPath::Failed;
            }
            const int linked = vt5_target_detail::g_pfnLink(temp.c_str(), target.c_str());
            const int err = errno;
            ::unlink(temp.c_str());
            if (linked == 0) {
                fd = made;
                return NewPath::Claimed;
            }
            ::close(made);
            // Only an existing path stops the making. Any other refusal of
            // the link (file systems without links answer in many ways:
            // EPERM, ENOTSUP, ENOSYS, EACCES, EIO, ...) leaves the path to be
            // created directly.
            if (err == EEXIST)
                return NewPath::Exists;
        }
    }
    const int made = OpenRetry(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (made < 0)
        return errno == EEXIST ? NewPath::Exists : NewPath::Failed;
    if (!Claim(made)) {
        // Another writer claimed the file between its making and ours.
        ::close(made);
        return NewPath::Exists;
    }
    fd = made;
    return NewPath::Claimed;
}

}  // namespace

CKzQorOutputTarget::CKzQorOutputTarget(IKzOutputImageFile* inner, std::string temp, std::string target,
                                       std::string created, int claim)
    : m_iRef(1),
      m_pInner(inner),
      m_strTemp(std::move(temp)),
      m_strTarget(std::move(target)),
      m_strCreated(std::move(created)),
      m_iClaim(claim)
{
    std::memset(&m_Geometry, 0, sizeof(m_Geometry));
    // The format's writer syncs the frames before the map that names them,
    // and the map after it.
    m_pVT5 = dynamic_cast<CKzVT5OutputFile_V02*>(inner);
    if (m_pVT5)
        m_pVT5->SetSyncOnClose(true);
}

unsigned CKzQorOutputTarget::WriteFailures() const { return m_pVT5 ? m_pVT5->GetWriteFailures() : 0; }

CKzQorOutputTarget::~CKzQorOutputTarget()
{
    Finalize();
    if (m_pInner)
        m_pInner->Release();
    // The file is complete (or dropped) before another writer may take it.
    if (m_iClaim >= 0)
        ::close(m_iClaim);
}

int CKzQorOutputTarget::Open(IKzImageFormat& format, const wchar_t* path, IKzOutputImageFile*& writer)
{
    writer = nullptr;
    std::string target;
    if (!PathToUtf8(path, target))
        return KZ_ERR_INVALID_ARG;
    std::string temp, created;
    int claim = -1;
    // A path made by another writer between the look and the making is
    // looked at again, as the existing file it has become.
    for (int look = 0; look < 2 && temp.empty() && claim < 0; ++look) {
        struct stat st;
        if (::stat(target.c_str(), &st) == 0) {
            // An existing file is replaced at the close: the new file is written
            // beside the file a link points to, so the link keeps pointing to it.
            if (!S_ISREG(st.st_mode))
                return KZ_ERR_FILE_OPEN;
            char* real = ::realpath(target.c_str(), nullptr);
            if (!real)
                return KZ_ERR_FILE_OPEN;
            target.assign(real);
            std::free(real);
            // A file another writer is still writing in place is not taken
            // over: the two would never both keep their frames.
            if (kzqor::IsClaimed(target.c_str()))
                return KZ_ERR_FILE_OPEN;
            if (!MakeTempName(target, temp))
                return KZ_ERR_FILE_TEMPNAME;
        } else if (errno != ENOENT) {
            return KZ_ERR_FILE_OPEN;
        } else {
            const NewPath made = CreateClaimed(target, claim);
            if (made == NewPath::Failed)
                return KZ_ERR_FILE_OPEN;
            if (made == NewPath::Claimed)
                created = target;
        }
    }
    if (temp.empty() && claim < 0)
        return KZ_ERR_FILE_OPEN;
    // A writer that replaces a file claims its temporary, made here before
    // the format writes it, as one that creates its path claims the path:
    // the repair and every other writer then know that the temporary is
    // still being written. A file system without such locks gives no
    // claim, as for a new path.
    if (!temp.empty()) {
        claim = OpenRetry(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (claim < 0)
            return KZ_ERR_FILE_TEMPNAME;
        if (!Claim(claim)) {  // nobody else knows the name
            ::close(claim);
            claim = -1;
        }
    }
    CKzStringW widePath;
    bool named = true;
    if (temp.empty())
        widePath = CKzStringW(path);
    else
        named = Utf8ToPath(temp, widePath);
    IKzOutputImageFile* inner = nullptr;
    int r = named ? format.CreateOutputImageFile(widePath, inner) : KZ_ERR_FILE_TEMPNAME;
    if (r != KZ_OK || !inner) {
        if (inner)
            inner->Release();
        if (!temp.empty())
            ::unlink(temp.c_str());
        if (!created.empty())
            ::unlink(created.c_str());  // still claimed: nobody else writes it
        if (claim >= 0)
            ::close(claim);
        return r != KZ_OK ? r : KZ_ERR_FAILED;
    }
    // The paths move in (nothing to allocate); they stay here when the
    // wrapper itself cannot be had.
    // The claim, when there is one, lives as long as the format's writer.
    CKzQorOutputTarget* made = new (std::nothrow)
        CKzQorOutputTarget(inner, std::move(temp), std::move(target), std::move(created), claim);
    if (!made) {
        // Removed before the writer and the claim are let go.
        inner->Finalize();
        ::unlink(temp.empty() ? created.c_str() : temp.c_str());
        inner->Release();
        if (claim >= 0)
            ::close(claim);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    writer = made;
    return KZ_OK;
}

CKzQorOutputTarget* CKzQorOutputTarget::From(IKzOutputImageFile* writer)
{
    // The class is final: comparing the type is enough, and cheaper than a
    // cast that walks the hierarchy at every frame.
    if (!writer || typeid(*writer) != typeid(CKzQorOutputTarget))
        return nullptr;
    return static_cast<CKzQorOutputTarget*>(writer);
}

void CKzQorOutputTarget::Abandon()
{
    if (m_bFinalized)
        return;
    m_bFinalized = true;
    m_iFinalResult = KZ_ERR_FAILED;
    finishInner();
    const std::string& path = m_strTemp.empty() ? m_strCreated : m_strTemp;
    if (!path.empty())
        ::unlink(path.c_str());
}

int CKzQorOutputTarget::commit(bool synced)
{
    // The data reach the disk before the name does, so a crash leaves either
    // the old file or the whole new one under the path; the folder is synced
    // after the rename, so that once the close returns the new one stays.
    // The claim's description is the temporary itself: no second open.
    const int fd = m_iClaim >= 0 ? m_iClaim : OpenToSync(m_strTemp);
    if (fd < 0)
        return KZ_ERR_FILE_WRITE;
    const auto done = [&](int r) {
        if (fd != m_iClaim)
            ::close(fd);
        return r;
    };
    if (const int r = synced ? KZ_OK : vt5_wrapper_detail::SyncFd(fd); r != KZ_OK)
        return done(r);
    // Complete and on the disk: no longer claimed, and held against tag
    // write-backs until its name is on the disk too. The turn is taken
    // while the file may still be written by its owner (before it gets the
    // mode of the file it replaces).
    kzqor::FileTurn turn;
    if (m_iClaim >= 0)
        TradeClaimForTurn(m_strTemp, m_iClaim, turn);
    struct stat st;
    if (::stat(m_strTarget.c_str(), &st) == 0)
        ::chmod(m_strTemp.c_str(), st.st_mode & 07777);
    if (vt5_target_detail::g_pfnRename(m_strTemp.c_str(), m_strTarget.c_str()) != 0)
        return done(KZ_ERR_FILE_WRITE);
    m_bRenamed = true;
    // The old file is gone now: a close that reported a failure here would
    // send the host after a file that is complete. The folder's sync is done
    // as well as the system allows.
    vt5_wrapper_detail::SyncFolderOf(m_strTarget.c_str(), fd);
    return done(KZ_OK);
}

int CKzQorOutputTarget::finishInner()
{
    // The destructor and the release paths come through here: nothing may
    // leave. An inner writer left unfinished tries again when released.
    try {
        return m_pInner->Finalize();
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return KZ_ERR_FAILED;
    }
}

int CKzQorOutputTarget::AddRef() { return m_iRef.fetch_add(1, std::memory_order_relaxed) + 1; }

int CKzQorOutputTarget::Release()
{
    const int r = m_iRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (r == 0)
        delete this;
    return r;
}

int CKzQorOutputTarget::Finalize()
{
    if (m_bFinalized)
        return m_iFinalResult;
    m_bFinalized = true;
    const unsigned failures = WriteFailures();
    int r = finishInner();
    // A write, a growth of the file or a sync that the system refused at
    // the close (the volume filled up only now) is the file's write
    // failure, whatever the step that met it reported.
    if (WriteFailures() != failures)
        NoteLost(KZ_ERR_FILE_WRITE);
    // The VT5 writer synced its file when its close succeeded (the frames,
    // then the map): only the name is left to sync.
    const bool synced = r == KZ_OK && m_pVT5;
    // A file that stores no frame and no frame count holds no attributes
    // either, and no open would take it: such a close fails and leaves
    // nothing new at the path.
    if (r == KZ_OK && !m_bFrameStored && (!m_bGeometry || m_Geometry.uiSequenceCount == 0))
        r = KZ_ERR_FAILED;
    // A tag or description that could not be stored, or a write the system
    // refused (a full volume), fails the close with its own code, whatever
    // the close met after it: an existing file is then kept rather than
    // replaced by one without the host's data.
    if (m_iLost != KZ_OK)
        r = m_iLost;
    if (!m_strTemp.empty()) {
        if (r == KZ_OK)
            r = commit(synced);
        if (r != KZ_OK && !m_bRenamed)
            ::unlink(m_strTemp.c_str());
        // The temporary is written: renamed over the path and its name
        // synced, or gone. A claim it still holds goes with it.
        if (m_iClaim >= 0) {
            ::close(m_iClaim);
            m_iClaim = -1;
        }
    } else if (!m_strCreated.empty()) {
        // A close that returns 0 leaves the file and its name on the disk:
        // one sync of each per file, at the close, never per frame. The
        // frames a failed close keeps are synced all the same. The claim is
        // a descriptor of the file itself: no second open.
        const int fd = m_iClaim >= 0 ? m_iClaim : OpenToSync(m_strCreated);
        int stored = fd < 0 ? KZ_ERR_FILE_WRITE : synced ? KZ_OK : vt5_wrapper_detail::SyncFd(fd);
        if (stored == KZ_OK)
            stored = vt5_wrapper_detail::SyncFolderOf(m_strCreated.c_str(), fd);
        if (fd >= 0 && fd != m_iClaim)
            ::close(fd);
        if (r == KZ_OK)
            r = stored;
        // A failed close of a file that holds no frame leaves nothing new at
        // the path (no open would take it). One with frames stays: the
        // repair brings them back.
        if (r != KZ_OK && !m_bFrameStored)
            ::unlink(m_strCreated.c_str());
    }
    m_iFinalResult = r;
    return r;
}

IKzImageFormat* CKzQorOutputTarget::GetImageFormat() { return m_pInner->GetImageFormat(); }

int CKzQorOutputTarget::SetImageBinary(void* bits) { return m_pInner->SetImageBinary(bits); }

int CKzQorOutputTarget::SetImageCalibration(u32 seq, double calibration, double aspect, bool bValid,
                                            const CKzStringW& objective)
{
    return m_pInner->SetImageCalibration(seq, calibration, aspect, bValid, objective);
}

int CKzQorOutputTarget::SetImageAttributes(const SKzImageAttributes& attributes)
{
    const int r = m_pInner->SetImageAttributes(attributes);
    if (r == KZ_OK) {
        m_Geometry = attributes;
        m_bGeometry = true;
    }
    return r;
}

int CKzQorOutputTarget::SetImageMetadata(const SKzExperiment& experiment, const CKzVariant* unused)
{
    return m_pInner->SetImageMetadata(experiment, unused);
}

int CKzQorOutputTarget::SetImageMetadata(u32 seq, const SKzPictureMetadata& metadata,
                                         const CKzVariant* description)
{
    return m_pInner->SetImageMetadata(seq, metadata, description);
}

int CKzQorOutputTarget::SetCustomData(const wchar_t* name, const void* data, size_t length)
{
    const unsigned failures = WriteFailures();
    int r = m_pInner->SetCustomData(name, data, length);
    if (WriteFailures() != failures)
        r = KZ_ERR_FILE_WRITE;  // the system refused a write: the file's failure, not the tag's
    NoteLost(r);
    return r;
}

void CKzQorOutputTarget::NoteLost(int code)
{
    // A write the system refused is what the close reports, whatever was
    // lost before it: the host learns that the volume, not its data, failed.
    if (code != KZ_OK && (m_iLost == KZ_OK || code == KZ_ERR_FILE_WRITE))
        m_iLost = code;
}

int CKzQorOutputTarget::FlushData(u32 seq, void* frame, KzImageProgressFn progress, void* user)
{
    const int r = m_pInner->FlushData(seq, frame, progress, user);
    if (r == KZ_OK)
        m_bFrameStored = true;
    return r;
}

int CKzQorOutputTarget::SetCustomDataSeq(const wchar_t* name, u32 index, const void* data, size_t length)
{
    return m_pInner->SetCustomDataSeq(name, index, data, length);
}

int CKzQorOutputTarget::CreateInputImageFile(u32 seq, IKzInputImageFile*& reader, const SKzExperiment* experiment)
{
    return m_pInner->CreateInputImageFile(seq, reader, experiment);
}

int CKzQorOutputTarget::SetCustomDataVar(const wchar_t* name, const CKzVariant* value)
{
    return m_pInner->SetCustomDataVar(name, value);
}

int CKzQorOutputTarget::SetImageTextInfo(const SKzImageTextInfo& info) { return m_pInner->SetImageTextInfo(info); }

int CKzQorOutputTarget::SetAcqTime(double time) { return m_pInner->SetAcqTime(time); }

int CKzQorOutputTarget::SetImageEvents(const SKzExperimentRecord& record, const CKzVariant* unused)
{
    return m_pInner->SetImageEvents(record, unused);
}

bool CKzQorOutputTarget::GetFrameGeometry(SKzImageAttributes& geometry) const
{
    if (!m_bGeometry)
        return false;
    geometry = m_Geometry;
    return true;
}

void* CKzQorOutputTarget::RepackBuffer(size_t size)
{
    try {
        if (m_Repack.size() < size)
            m_Repack.resize(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return m_Repack.data();
}
