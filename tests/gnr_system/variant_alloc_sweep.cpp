// Every allocation of the variant machinery is failed in turn
// (tests/numerics/failing_allocator.h): building, copying and destroying a
// nested tree, its XML and lite forms, the lite text form and merge, and the
// UTF conversions. At every failure point the host goes on, the call reports
// the failure (its failure code, false, or std::bad_alloc) or gives exactly
// what an undisturbed call gives, and nothing stays allocated.
#include "../numerics/failing_allocator.h"
#include "lite_blob_support.h"

#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzSerializerXMLString.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/CKzVariant.h"
#include "gnr_system/KzTextConv.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace variant_alloc_sweep {

namespace {

const wchar_t kText[] = L"a <b> & \"c\"\t\r\n\x01 \x00e9 \x20ac \U0001F600 end";

const unsigned char kBytes[] = {0, 1, 2, 250, 251, 252, 253, 254, 255, 7};

// Strings and byte arrays report no failure of their own (they stay empty):
// what the tests hand to the calls is made before the allocator is armed.
const CKzByteArray& Bytes()
{
    static const CKzByteArray* b = new CKzByteArray(kBytes, sizeof kBytes, 1024);
    return *b;
}

// A tree with a value of every run type, lists in lists down to four levels,
// an empty list, an undefined member and a structure no host registered.
// Names and texts go in as plain texts, which the variants copy checked.
CKzVariant BuildTree()
{
    CKzVariant root(CKzListVariant(), L"Root");
    root.Append(CKzVariant((int)-5, L"i32"));
    root.Append(CKzVariant((unsigned int)7u, L"u32"));
    root.Append(CKzVariant((long)-1234567890123L, L"i64"));
    root.Append(CKzVariant((unsigned long)9876543210123ul, L"u64"));
    root.Append(CKzVariant(0.1, L"dbl"));
    root.Append(CKzVariant(true, L"flag"));
    root.Append(CKzVariant((void*)0x1234, L"ptr"));
    root.Append(CKzVariant(kText, L"text"));
    root.Append(CKzVariant(Bytes(), L"bytes"));
    CKzVariant& l1 = root.Append(CKzVariant(CKzListVariant(), L"Level1"));
    CKzVariant& l2 = l1.Append(CKzVariant(CKzListVariant(), L"Level2"));
    l2.Append(CKzVariant(3, L"x"));
    CKzVariant& l3 = l2.Append(CKzVariant(CKzListVariant(), L"Level3"));
    l3.Append(CKzVariant(L"deep", L"y"));
    l3.Append(CKzVariant());
    CKzVariant& l4 = l3.Append(CKzVariant(CKzListVariant(), L"Level4"));
    l4.Append(CKzVariant(2.5, L"z"));
    l2.Append(CKzVariant(false, L"after"));
    l1.Append(CKzVariant(CKzListVariant(), L"Empty"));
    CKzVariant s(CKzVariantRunType("RKzSweepStruct"), L"Struct");
    s[L"m"] = 4;
    s[L"n"] = L"member";
    root.Append(s);
    return root;
}

// Lists of every shape: each new node goes under a node picked at random
// among the lists made so far, so the tree is wide here and deep there.
CKzVariant BuildShapedTree()
{
    CKzVariant root(CKzListVariant(), L"Shaped");
    std::vector<CKzVariant*> lists{&root};
    uint32_t seed = 12345;
    for (int i = 0; i < 60; ++i) {
        seed = seed * 1103515245u + 12345u;
        CKzVariant* parent = lists[(seed >> 8) % lists.size()];
        if ((seed >> 4) % 3 == 0)
            parent->Append(CKzVariant(i, L"v"));
        else
            lists.push_back(&parent->Append(CKzVariant(CKzListVariant(), L"l")));
    }
    return root;
}

// A fingerprint of a tree that allocates nothing: names, run types, counts
// and stored values.
struct Fp {
    uint64_t h = 1469598103934665603ull;
    void Bytes(const void* p, size_t n)
    {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
    void Tree(const CKzVariant& v)
    {
        const CKzStringW& name = v.GetName();
        Bytes(name.GetString(), sizeof(wchar_t) * (size_t)name.GetLength());
        const char* rt = v.GetRunType().GetNameA();
        Bytes(rt, std::strlen(rt) + 1);
        const int n = v.GetCount();
        Bytes(&n, sizeof n);
        const CKzVariantData* d = v.GetData();
        if (n >= 0) {
            for (int i = 0; i < n; ++i) Tree(*v.IndexPtr(i));
        } else if (!d) {
            Bytes("undef", 5);
        } else if (d->GetRunType() == CKzVariantDataCKzStringW::m_runType) {
            const CKzStringW& t = static_cast<const CKzVariantDataCKzStringW*>(d)->m_value;
            Bytes(t.GetString(), sizeof(wchar_t) * (size_t)t.GetLength());
        } else if (d->GetRunType() == CKzVariantDataCKzByteArray::m_runType) {
            const CKzByteArray& b = static_cast<const CKzVariantDataCKzByteArray*>(d)->m_value;
            Bytes(b.GetData(), b.GetSize());
        } else if (d->GetRunType() == CKzVariantDataBool::m_runType) {
            Bytes(&static_cast<const CKzVariantDataBool*>(d)->m_value, 1);
        } else if (d->GetRunType() == CKzVariantDataKz_int32::m_runType ||
                   d->GetRunType() == CKzVariantDataKz_uint32::m_runType) {
            Bytes(const_cast<CKzVariantData*>(d)->GetValueVoidPtr(), 4);
        } else {
            Bytes(const_cast<CKzVariantData*>(d)->GetValueVoidPtr(), 8);
        }
    }
};

uint64_t Print(const CKzVariant& v)
{
    Fp f;
    f.Tree(v);
    return f.h;
}

bool Same(const CKzStringW& a, const CKzStringW& b)
{
    return a.GetLength() == b.GetLength() && std::wmemcmp(a.GetString(), b.GetString(), (size_t)a.GetLength()) == 0;
}

bool Same(const CKzStringA& a, const CKzStringA& b)
{
    return a.GetLength() == b.GetLength() && std::memcmp(a.GetString(), b.GetString(), (size_t)a.GetLength()) == 0;
}

bool SameBlob(const CKzByteArray& a, const CKzByteArray& b)
{
    return a.GetSize() == b.GetSize() && (a.GetSize() == 0 || std::memcmp(a.GetData(), b.GetData(), a.GetSize()) == 0);
}

// What one run gives: its result code (-3 for std::bad_alloc caught here)
// and whether its output equals the undisturbed run's.
struct Outcome {
    int code = 0;
    bool same = false;
    bool threw = false;
};

// Runs call at every failure point (every stride-th one) and checks each:
// a reported failure, or a success with the undisturbed output; no block left.
void SweepCase(const char* name, long stride, const std::function<Outcome()>& call)
{
    const Outcome ref = call();  // warms caches up and must succeed
    EXPECT_EQ(ref.code, 0) << name;
    EXPECT_TRUE(ref.same) << name;
    long failures = 0;
    const long runs = failalloc::SweepEvery(
        stride,
        [&] {
            try {
                return call();
            } catch (const std::bad_alloc&) {
                Outcome o;
                o.code = -3;
                o.threw = true;
                return o;
            }
        },
        [&](const Outcome& o, const failalloc::Tally& t, long n) {
            const bool reported = o.threw || o.code == -3;
            const bool ok = reported ? t.failed : (o.code == 0 && o.same);
            if (!ok || t.live != 0) ++failures;
            EXPECT_TRUE(ok) << name << ": failure point " << n << " gave code " << o.code
                            << (o.same ? " with the same output" : " with other output");
            EXPECT_EQ(t.live, 0) << name << ": failure point " << n << " left blocks behind";
        });
    EXPECT_GT(runs, 0) << name;
    std::printf("%s: %ld failure points\n", name, runs);
    EXPECT_EQ(failures, 0) << name;
}

// ---------------------------------------------------------------------------
// (a) the tree itself
// ---------------------------------------------------------------------------

TEST(VariantAllocationSweep, TreesAreBuiltCopiedAndDestroyedWithoutLossOrLeak)
{
    const uint64_t want = Print(BuildTree());
    const CKzVariant shaped = BuildShapedTree();
    const uint64_t wantShaped = Print(shaped);
    SweepCase("copies of a tree of every shape", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzVariant copy(shaped);
        CKzVariant list(CKzListVariant(), L"Shaped");
        list = shaped;
        o.same = Print(copy) == wantShaped && Print(list) == wantShaped;
        return o;
    });
    SweepCase("build, copy, assign, append, destroy", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzVariant tree = BuildTree();
        CKzVariant copy(tree);
        CKzVariant assigned(0, L"Root");   // a value replaced by a list
        assigned = copy;
        CKzVariant holder(CKzListVariant(), L"Holder");
        holder.Append(assigned);
        holder.Insert(tree, 0);
        CKzVariant list(tree.GetCKzListVariant(), L"Root");
        CKzVariant s(CKzVariantRunType("RKzSweepStruct"), L"Struct");
        s[L"late"] = 1;
        o.same = Print(tree) == want && Print(copy) == want && Print(assigned) == want &&
                 Print(*holder.IndexPtr(0)) == want && Print(*holder.IndexPtr(1)) == want && Print(list) == want &&
                 s.GetCount() == 1 && s[0].GetName() == L"late";
        holder.Delete(0);
        return o;
    });
}

// ---------------------------------------------------------------------------
// (b) XML text form
// ---------------------------------------------------------------------------

// A writer into a fresh UTF-8 string: its code and whether the text equals
// ref; a failure must leave nothing (else the code is 1).
template <class Write>
Outcome WrittenUtf8(const CKzStringA& ref, Write&& write)
{
    Outcome o;
    CKzStringA out;
    o.code = write(out);
    o.same = Same(out, ref);
    if (o.code != 0 && out.GetLength() != 0) o.code = 1;
    return o;
}

TEST(VariantAllocationSweep, XmlFormWritesAndReadsWholeTreesOrFails)
{
    const CKzVariant tree = BuildTree();
    const uint64_t want = Print(tree);
    CKzStringA docA;
    CKzStringW docW;
    ASSERT_EQ(CKzSerializerXMLString::VariantToDocument_UTF8(docA, tree), 0);
    ASSERT_EQ(CKzSerializerXMLString::VariantToDocument(docW, tree), 0);
    CKzStringA elemA;
    CKzStringW elemW(L"<x/>");
    ASSERT_EQ(CKzSerializerXMLString::VariantToXML_UTF8(elemA, tree), 0);
    ASSERT_EQ(CKzSerializerXMLString::VariantToXML(elemW, tree), 0);

    SweepCase("UTF-8 document", failalloc::kLargeStride, [&] {
        return WrittenUtf8(docA,
                           [&](CKzStringA& out) { return CKzSerializerXMLString::VariantToDocument_UTF8(out, tree); });
    });
    SweepCase("wide document through Save", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzStringW out;
        CKzVariant params(CKzListVariant(), L"params");
        params.Append(CKzVariant((void*)&out, L"string"));
        CKzSerializerXMLString s;
        o.code = s.Save(params, tree);
        o.same = Same(out, docW);
        if (o.code != 0 && out.GetLength() != 0) o.code = 1;
        return o;
    });
    // A failed append leaves the caller's text as it was.
    SweepCase("UTF-8 element appended", failalloc::kLargeStride, [&] {
        return WrittenUtf8(elemA,
                           [&](CKzStringA& out) { return CKzSerializerXMLString::VariantToXML_UTF8(out, tree); });
    });
    const CKzStringW start(L"<x/>");
    SweepCase("wide element appended", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzStringW out(start);   // shares the text until the call appends
        o.code = CKzSerializerXMLString::VariantToXML(out, tree);
        o.same = Same(out, elemW);
        if (o.code != 0 && !(out == L"<x/>")) o.code = 1;
        return o;
    });
    SweepCase("UTF-8 read", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzVariant v;
        o.code = CKzSerializerXMLString::VariantFromXML_UTF8(v, docA);
        o.same = Print(v) == want;
        return o;
    });
    SweepCase("wide read through Load", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzVariant v;
        CKzVariant params(CKzListVariant(), L"params");
        params.Append(CKzVariant((void*)&docW, L"string"));
        CKzSerializerXMLString s;
        o.code = s.Load(v, params);
        o.same = Print(v) == want;
        return o;
    });
}

// ---------------------------------------------------------------------------
// (c) lite form
// ---------------------------------------------------------------------------

// The blob deflated ("LV0Z", its length, a zlib stream).
CKzByteArray Compressed(const CKzByteArray& plain)
{
    std::vector<unsigned char> z(compressBound(plain.GetSize()));
    uLongf zl = z.size();
    EXPECT_EQ(compress2(z.data(), &zl, plain.GetData(), plain.GetSize(), 9), Z_OK);
    CKzByteArray out(1024);
    uint64_t n = plain.GetSize();
    unsigned char head[12] = {'L', 'V', '0', 'Z'};
    std::memcpy(head + 4, &n, 8);
    out.SetData(head, 12, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
    out.SetData(z.data(), zl, CKzByteArray::eModeOpAppend, CKzByteArray::eModeAllocExact);
    return out;
}

void LoadBlob(CKzLiteVariantR& r, const CKzByteArray& blob)
{
    if (r.SetData(blob.GetData(), blob.GetSize(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact) != 0)
        throw std::bad_alloc();
    r.Reset();
}

TEST(VariantAllocationSweep, LiteFormWritesReadsMergesAndConvertsOrFails)
{
    const CKzVariant tree = BuildTree();
    CKzLiteVariantR blob;
    {
        CKzLiteVariantW w;
        ASSERT_EQ(w.Set(tree, nullptr), 0);
        ASSERT_NE(w.Finalize(blob), nullptr);
    }
    CKzStringW text;
    {
        CKzLiteVariantR r;
        LoadBlob(r, blob);
        ASSERT_EQ(r.LiteVariantToXML(text), 0);
    }
    CKzLiteVariantR fromText;
    {
        CKzStringW t(text);
        ASSERT_EQ(fromText.LiteVariantFromXML(t), 0);
    }
    // Two records to merge: the tree, and one with a level in common, a value
    // of a name the tree has and one it lacks.
    CKzLiteVariantR other;
    {
        CKzLiteVariantW w;
        ASSERT_EQ(w.LevelBegin(L"Root"), 0);
        ASSERT_EQ(w.Set(9, L"i32"), 0);
        ASSERT_EQ(w.Set(L"only in b", L"extra"), 0);
        ASSERT_EQ(w.LevelBegin(L"Level1"), 0);
        ASSERT_EQ(w.Set(1.5, L"more"), 0);
        ASSERT_EQ(w.LevelEnd(), 0);
        ASSERT_EQ(w.LevelBegin(L"OnlyB"), 0);
        ASSERT_EQ(w.Set(true, L"q"), 0);
        ASSERT_NE(w.Finalize(other), nullptr);
    }
    CKzLiteVariantR merged;
    {
        LoadBlob(merged, blob);
        CKzLiteVariantR b;
        LoadBlob(b, other);
        ASSERT_EQ(merged.Merge(b), 0);
    }

    SweepCase("lite write", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzLiteVariantW w;
        CKzLiteVariantR r;
        o.code = w.Set(tree, nullptr);
        const void* p = w.Finalize(r);
        if (o.code == 0 && !p) o.code = -3;
        o.same = SameBlob(r, blob);
        return o;
    });
    // The lite form keeps an undefined member as an empty level: what an
    // undisturbed read gives is the reference.
    uint64_t wantLite = 0;
    {
        CKzLiteVariantR r;
        LoadBlob(r, blob);
        CKzVariant v;
        ASSERT_EQ(r.Get(L"Root", v), 0);
        wantLite = Print(v);
    }
    // The same records deflated, and in the older absolute-offset form: both
    // are converted at the first look, which needs memory of its own.
    const CKzByteArray deflated = Compressed(blob);
    CKzByteArray absolute(1024);
    {
        std::vector<unsigned char> b(blob.GetData(), blob.GetData() + blob.GetSize());
        kztest::ToAbsolute(b, 0);
        absolute.SetData(b.data(), b.size(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
    }
    const CKzByteArray* const forms[] = {&blob, &deflated, &absolute};
    for (const CKzByteArray* form : forms) {
        SweepCase("lite read of a variant", failalloc::kLargeStride, [&] {
            Outcome o;
            CKzLiteVariantR r;
            LoadBlob(r, *form);
            CKzVariant v;
            o.code = r.Get(L"Root", v);
            o.same = Print(v) == wantLite && r.GetCurrentOffset() == 0 && r.GetLevelDepth() == 0;
            if (o.code != 0 && !v.IsUndefined()) o.code = 1;  // no part of a tree on failure
            return o;
        });
    }
    SweepCase("lite tag text", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzLiteVariantR r;
        LoadBlob(r, blob);
        CKzStringW out;
        o.code = r.LiteVariantToXML(out);
        o.same = Same(out, text);
        if (o.code != 0 && out.GetLength() != 0) o.code = 1;
        return o;
    });
    SweepCase("lite from tag text", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzLiteVariantR r;
        LoadBlob(r, other);
        CKzStringW t(text);
        o.code = r.LiteVariantFromXML(t);
        o.same = SameBlob(r, fromText);
        if (o.code != 0 && !SameBlob(r, other)) o.code = 1;  // the blob stays as it was
        return o;
    });
    SweepCase("lite merge", failalloc::kLargeStride, [&] {
        Outcome o;
        CKzLiteVariantR a, b;
        LoadBlob(a, blob);
        LoadBlob(b, other);
        o.code = a.Merge(b);
        o.same = SameBlob(a, merged);
        if (o.code != 0 && !SameBlob(a, blob)) o.code = 1;
        return o;
    });
}

// ---------------------------------------------------------------------------
// (d) UTF conversions
// ---------------------------------------------------------------------------

// A conversion into a fresh string that answers whether it was whole: -3
// when it says not, and whether the string equals ref.
template <class Str, class Convert>
Outcome Converted(const Str& ref, Convert&& convert)
{
    Outcome o;
    Str out;
    o.code = convert(out) ? 0 : -3;
    o.same = Same(out, ref);
    return o;
}

TEST(VariantAllocationSweep, UtfConversionsReportWhatTheyCouldNotConvert)
{
    // Long enough to pass the converters' stack blocks several times.
    std::wstring wide;
    for (int i = 0; i < 300; ++i) wide += L"x\x00e9\x20ac\U0001F600";
    CKzStringA utf8Ref;
    ASSERT_TRUE(CKzStringUtils::WtoUTF8(wide.c_str(), utf8Ref));
    const std::string utf8(utf8Ref.GetString(), (size_t)utf8Ref.GetLength());
    const CKzStringW wideRef(wide.c_str());
    std::vector<unsigned short> units(4 * wide.size());
    int count = (int)units.size();
    ASSERT_TRUE(CKzStringUtils::WtoUTF16(wide.c_str(), units.data(), count));
    units.resize((size_t)count);
    units.push_back(0);
    const base::string16 u16(units.data(), units.size() - 1);

    struct Case {
        const char* name;
        std::function<Outcome()> call;
    };
    const Case cases[] = {
        {"WtoUTF8",
         [&] {
             return Converted(utf8Ref, [&](CKzStringA& out) { return CKzStringUtils::WtoUTF8(wide.c_str(), out); });
         }},
        {"UTF8toW",
         [&] {
             return Converted(wideRef, [&](CKzStringW& out) { return CKzStringUtils::UTF8toW(utf8.c_str(), out); });
         }},
        {"UTF8toWn",
         [&] {
             return Converted(wideRef, [&](CKzStringW& out) {
                 return CKzStringUtils::UTF8toWn(utf8.c_str(), out, (unsigned)utf8.size());
             });
         }},
        {"UTF16toW",
         [&] {
             return Converted(wideRef,
                              [&](CKzStringW& out) { return CKzStringUtils::UTF16toW(units.data(), -1, out); });
         }},
        {"base conversions",
         [&] {
             Outcome o;
             std::string a;
             std::wstring w;
             base::string16 s;
             const bool ok = base::WideToUTF8(wide.data(), wide.size(), &a) &&
                             base::UTF8ToWide(utf8.data(), utf8.size(), &w) &&
                             base::WideToUTF16(wide.data(), wide.size(), &s);
             o.code = ok ? 0 : -3;
             o.same = a == utf8 && w == wide && s == u16;
             return o;
         }},
        {"base string forms",
         [&] {
             Outcome o;
             o.same = base::UTF16ToWide(u16) == wide && base::UTF8ToUTF16(utf8) == u16 &&
                      base::UTF16ToUTF8(u16) == utf8 && base::WideToUTF8(wide) == utf8;
             return o;
         }},
        {"lite string forms",
         [&] {
             Outcome o;
             base::string16 s;
             std::wstring w;
             GetQORWideStringFromSysString(s, wide.c_str(), 0);
             GetSysWideStringFromQORString(w, units.data(), 0);
             o.same = s == u16 && w == wide;
             return o;
         }},
    };
    for (const Case& c : cases) SweepCase(c.name, 1, c.call);
}

}  // namespace

}  // namespace variant_alloc_sweep
