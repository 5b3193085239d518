// Helpers the metadata records share for their two stored forms. Internal to
// the library: nothing here is exported.
#pragma once

#include "gnr_system/kz_base.h"
#include "gnr_system/CKzVariant.h"
#include "gnr_system/CKzLiteVariant.h"

#include <new>
#include <utility>

class CKzByteArray;
class CKzMatrix;

namespace kzmeta {

// ---- memory failures ----------------------------------------------------------
//
// A record that cannot get the memory it needs reports -3 (or lets
// std::bad_alloc pass where it has no result code); it never reports success
// with less than it was asked to store or read. Strings and byte arrays throw
// std::bad_alloc (a string also refuses, without a word, a text over INT_MAX
// characters): these helpers turn that into a result.

// A step's result, with std::bad_alloc turned into -3.
template <class F>
int Guard(F&& step)
{
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

// Text into a string (null: empty); false when the string could not take all of it.
bool SetText(CKzStringW& dst, const wchar_t* text);
// The same for members without a result code: std::bad_alloc.
void SetTextOrThrow(CKzStringW& dst, const wchar_t* text);
// Bytes into an array; false when the array could not take them.
bool SetBytes(CKzByteArray& dst, const CKzByteArray& src);
// A matrix copy; false when the copy could not be made.
bool SetMatrix(CKzMatrix& dst, const CKzMatrix& src);

// The first failure of a series of steps. Only -3 counts unless a step is
// failed explicitly with another code.
class Outcome {
public:
    int Note(int r)
    {
        if (r == KZ_ERR_OUT_OF_MEMORY && m_rc == KZ_OK) m_rc = r;
        return r;
    }
    void Fail(int code = KZ_ERR_OUT_OF_MEMORY)
    {
        if (m_rc == KZ_OK) m_rc = code;
    }
    bool Failed() const { return m_rc != KZ_OK; }
    int Result() const { return m_rc; }

protected:
    int m_rc = KZ_OK;
};

// Builds a structure node member by member. A member the node cannot give
// (a lookup that handed back the shared undefined variant, a new member that
// did not get its name) fails the save, and the rest is skipped; only a
// structure a host registered may lack members, which are then not stored.
class NodeWriter : public Outcome {
public:
    NodeWriter(CKzVariant& node, const char* runType);
    CKzVariant& Node() { return m_node; }
    // The member `name`, or null once the save has failed.
    CKzVariant* Member(const wchar_t* name);
    template <class T>
    void Put(const wchar_t* name, const T& value)
    {
        if (CKzVariant* m = Member(name)) *m = value;
    }
    void Put(const wchar_t* name, const CKzByteArray& value);
    // The member `name`, made an empty plain list.
    CKzVariant* List(const wchar_t* name);
    // A new child of a list: unnamed ("no_name") or named.
    CKzVariant* Append(CKzVariant* list, const wchar_t* name = nullptr);
    // A nested save's result: -3 fails this one too; other codes are the
    // caller's to judge and are returned.
    int Nested(int r) { return Note(r); }

private:
    CKzVariant& m_node;
};

// Writes the records of a lite level, keeping the first memory failure. The
// writer refuses every write once it failed to grow, so its state counts too.
class LiteWriter : public Outcome {
public:
    explicit LiteWriter(CKzLiteVariantW& w) : m_w(w) {}
    CKzLiteVariantW& W() { return m_w; }
    template <class... A>
    int Set(A&&... args)
    {
        return Note(m_w.Set(std::forward<A>(args)...));
    }
    // True when the level was opened (a refusal at the root is no failure).
    bool Begin(const wchar_t* name) { return Note(m_w.LevelBegin(name)) == KZ_OK; }
    void End() { Note(m_w.LevelEnd()); }
    int Result() const { return m_rc != KZ_OK ? m_rc : (m_w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK); }

private:
    CKzLiteVariantW& m_w;
};

// Reads the records of a lite level, keeping the first memory failure; a
// missing record or level is no failure. Leaves the reader at the depth it
// found it, also when a failure cut the load short.
class LiteReader : public Outcome {
public:
    explicit LiteReader(CKzLiteVariantR& r) : m_r(r), m_depth(r.GetLevelDepth()) {}
    ~LiteReader()
    {
        while (m_r.GetLevelDepth() > m_depth) m_r.LevelEnd();
    }
    LiteReader(const LiteReader&) = delete;
    LiteReader& operator=(const LiteReader&) = delete;
    CKzLiteVariantR& R() { return m_r; }
    // True when the level was entered.
    bool Enter(const wchar_t* name, unsigned* count = nullptr) { return Note(m_r.LevelBegin(name, count)) == KZ_OK; }
    bool EnterCurrent(unsigned* count = nullptr) { return Note(m_r.CurrentLevelBegin(count)) == KZ_OK; }
    void Leave() { m_r.LevelEnd(); }
    // A text record (the default when missing), as the reader's own text getter gives it.
    void Text(CKzStringW& out, const wchar_t* name, const wchar_t* def);
    // A text record at the cursor (the default when it is none).
    void CurrentText(CKzStringW& out, const wchar_t* def);
    // A byte record; false when it is missing or could not be read.
    bool Bytes(const wchar_t* name, CKzByteArray& out) { return Note(m_r.Get(name, out)) == KZ_OK; }

private:
    CKzLiteVariantR& m_r;
    int m_depth;
};

// ---- structure nodes ------------------------------------------------------------

// Turns node into a fresh structure of the given run type, whatever it held
// before, so that a saver assigning its members by name produces the same
// children in the same order on every call. The node's type-change flag is
// enabled only for the call.
void BeginStruct(CKzVariant& node, const char* runType);

// True when node carries exactly that run type.
bool IsRunType(const CKzVariant& node, const char* runType);

// Number of records actually present in the reader's current level (not the
// count its header claims). The cursor ends at the level's first record.
unsigned CountRecords(CKzLiteVariantR& r);

// Prints the failure line of an optical record that could not be saved or loaded.
void Failure(int line);
// The same for the picture metadata records.
void MetaFailure(int line);

// Enters the child level named `name` of the current level, else the child
// at position `index`: 0 when entered, -3 when the reader ran out of memory,
// another code when neither can be entered.
int EnterChild(CKzLiteVariantR& r, const wchar_t* name, unsigned index);

// The child of a list node named `name`, else child `index`; null when none.
const CKzVariant* ChildOf(const CKzVariant& list, const wchar_t* name, unsigned index);

} // namespace kzmeta
