// Run types: the registry, type changes, structure builders, and structures
// that no host registered.
#include "gnr_system/CKzVariant.h"
#include "variant_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace variant_runtype_test {

namespace {

using kztest::W;
using kztest::List;
// Reads the run type name as a narrow string so each check can compare it with a plain literal.
std::string RT(const CKzVariant& v) { return v.GetRunType().GetNameA(); }


// The host registers RKzPoint = {x: 0.0, y: 0.0} once for the whole binary.
class RunTypes : public testing::Test {
protected:
    // gtest runs this once before the suite's first test, so every test below can rely on RKzPoint
    // being registered; RegistrationIndexes then checks that a second registration of the name
    // changes nothing.
    static void SetUpTestSuite()
    {
        CKzVariant::RegisterRunType(List(L"RKzPoint", {CKzVariant(0.0, L"x"), CKzVariant(0.0, L"y")}));
    }
    // Builds a run type handle by name on each call; constructing from it fills members from the
    // registered sample, as the tests show.
    static CKzVariantRunType Point() { return CKzVariantRunType("RKzPoint"); }
};

TEST_F(RunTypes, BuiltInRegistry)
{
    // Each name's position in this array is the index the registry must report for it, and that
    // type's sample must carry the name both as run type and as its own variant name.
    const char* names[] = {"unknown", "kz_int32", "kz_uint32", "kz_int64", "kz_uint64", "double",
                           "bool", "voidPtr", "CKzStringW", "CKzByteArray", "CKzListVariant"};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(CKzVariant::GetRunTypeIndex(CKzVariantRunType(names[i])), i) << names[i];
        const CKzVariant& s = CKzVariant::GetRunTypeSample(CKzVariantRunType(names[i]));
        EXPECT_EQ(RT(s), names[i]);
        EXPECT_EQ(W(s.GetName()), std::wstring(names[i], names[i] + strlen(names[i])));
    }
    // An unregistered name gives -1; with the second argument true the lookup falls back to 0, the
    // "unknown" slot, and the sample for such a name is undefined.
    EXPECT_EQ(CKzVariant::GetRunTypeIndex(CKzVariantRunType("RKzDateTime")), -1);
    EXPECT_EQ(CKzVariant::GetRunTypeIndex(CKzVariantRunType("RKzDateTime"), true), 0);
    EXPECT_TRUE(CKzVariant::GetRunTypeSample(CKzVariantRunType("RKzDateTime")).IsUndefined());
    // Host-registered types take indexes after the eleven built-ins, so RKzPoint sits at 11 or
    // higher.
    EXPECT_GE(CKzVariant::GetRunTypeIndex(Point()), 11);
    // A second call to RegisterKnownTypes returns 0 and leaves the built-in indexes as they were,
    // e.g. kz_int32 still at 1.
    EXPECT_EQ(CKzVariant::RegisterKnownTypes(), 0);
    EXPECT_EQ(CKzVariant::GetRunTypeIndex(CKzVariantRunType("kz_int32")), 1);
}

TEST_F(RunTypes, ConstructionFromRunType)
{
    // Building from a scalar run type gives that type's zero value under the given name.
    CKzVariant u(CKzVariantRunType("kz_uint64"), L"n");
    EXPECT_EQ(RT(u), "kz_uint64");
    EXPECT_EQ(u.GetKz_uint64(), 0u);
    EXPECT_EQ(W(u.GetName()), L"n");
    EXPECT_TRUE(CKzVariant(CKzVariantRunType("unknown"), L"n").IsUndefined());
    // "unknown" and "NoSuchType" both give an undefined variant here, unlike "RKzDateTime" below,
    // which gives an empty list.
    EXPECT_TRUE(CKzVariant(CKzVariantRunType("NoSuchType"), L"n").IsUndefined());
    // A byte array made from its run type has a growth increment of 1024.
    EXPECT_EQ(CKzVariant(CKzVariantRunType("CKzByteArray")).GetCKzByteArray().GetIncrement(), 1024u);

    CKzVariant p(Point(), L"p");
    EXPECT_EQ(RT(p), "RKzPoint");
    ASSERT_EQ(p.GetCount(), 2);
    EXPECT_EQ(W(p[0].GetName()), L"x");

    // A structure no host registered is an empty list keeping its name.
    CKzVariant d(CKzVariantRunType("RKzDateTime"), L"t");
    // Only the type name is kept; a count of 0 marks an empty list, where a scalar or undefined
    // value reports -1.
    EXPECT_EQ(RT(d), "RKzDateTime");
    EXPECT_EQ(d.GetCount(), 0);
}

TEST_F(RunTypes, SetRunTypeNeedsTheFlag)
{
    CKzVariant v((int)5);
    // With type change off, a different type is refused with -9 and the int stays; setting the
    // type it already has still returns 0.
    EXPECT_EQ(v.SetRunType(CKzVariantRunType("double")), -9);
    EXPECT_EQ(RT(v), "kz_int32");
    EXPECT_EQ(v.SetRunType(CKzVariantRunType("kz_int32")), 0);
    v.EnableTypeChange(true);
    // After enabling, int 5 becomes double 0.0: the old value is not converted.
    EXPECT_EQ(v.SetRunType(CKzVariantRunType("double")), 0);
    EXPECT_EQ(RT(v), "double");
    EXPECT_EQ(v.GetDouble(), 0.0);
    // Both names are refused with -4 and the double stays in place.
    EXPECT_EQ(v.SetRunType(CKzVariantRunType("unknown")), -4);
    EXPECT_EQ(v.SetRunType(CKzVariantRunType("NoSuchType")), -4);
    EXPECT_EQ(RT(v), "double");

    // An undefined variant with the flag set takes a scalar type and its zero value.
    CKzVariant u;
    u.EnableTypeChange(true);
    EXPECT_EQ(u.SetRunType(CKzVariantRunType("kz_int32")), 0);
    EXPECT_EQ(RT(u), "kz_int32");
    EXPECT_EQ(u.GetKz_int32(), 0);
}

TEST_F(RunTypes, RegisteredStructure)
{
    // Members whose names match the structure (x, y) keep their values, and the list keeps its own
    // name a.
    CKzVariant a = List(L"a", {CKzVariant(1.5, L"x"), CKzVariant(2.5, L"y")});
    a.EnableTypeChange(true);
    EXPECT_EQ(a.SetRunType(Point()), 0);
    EXPECT_EQ(RT(a), "RKzPoint");
    EXPECT_EQ(a[L"x"].GetDouble(), 1.5);
    EXPECT_EQ(a[L"y"].GetDouble(), 2.5);
    EXPECT_EQ(W(a.GetName()), L"a");

    // No member name matches here, so the one int member is replaced by the sample's two members,
    // both 0.0.
    CKzVariant b = List(L"b", {CKzVariant(1, L"a")});
    b.EnableTypeChange(true);
    EXPECT_EQ(b.SetRunType(Point()), 0);
    ASSERT_EQ(b.GetCount(), 2);
    EXPECT_EQ(b[L"x"].GetDouble(), 0.0);
    EXPECT_EQ(b[L"y"].GetDouble(), 0.0);

    // The matching member y keeps 7.0, the missing x comes from the sample as 0.0, and z, which
    // the structure lacks, is gone.
    CKzVariant c = List(L"c", {CKzVariant(7.0, L"y"), CKzVariant(1, L"z")});
    c.EnableTypeChange(true);
    EXPECT_EQ(c.SetRunTypeCompatible(Point()), 0);
    ASSERT_EQ(c.GetCount(), 2);
    EXPECT_EQ(c[L"x"].GetDouble(), 0.0);
    EXPECT_EQ(c[L"y"].GetDouble(), 7.0);

    // Unlike b, these two values are carried over by position: p and q are renamed x and y and
    // keep 1.5 and 2.5.
    CKzVariant d = List(L"d", {CKzVariant(1.5, L"p"), CKzVariant(2.5, L"q")});
    d.EnableTypeChange(true);
    EXPECT_EQ(d.SetRunType(Point()), 0);
    EXPECT_EQ(W(d[0].GetName()), L"x");
    EXPECT_EQ(W(d[1].GetName()), L"y");
    EXPECT_EQ(d[L"x"].GetDouble(), 1.5);
    EXPECT_EQ(d[L"y"].GetDouble(), 2.5);

    // Members a registered structure lacks are not created.
    d[L"z"] = 3.0;
    // The write to a missing member is dropped: the count stays 2 and the shared g_UndefVariant
    // stays undefined.
    EXPECT_EQ(d.GetCount(), 2);
    EXPECT_TRUE(g_UndefVariant.IsUndefined());

    // Copies keep the structure; a structure list differs from a plain one.
    CKzVariant copy(d);
    EXPECT_EQ(RT(copy), "RKzPoint");
    EXPECT_EQ(copy, d);
    // Same names and values under plain run type CKzListVariant compare unequal, and d also
    // differs from a bare CKzListVariant.
    CKzVariant plain = List(L"d", {CKzVariant(1.5, L"x"), CKzVariant(2.5, L"y")});
    EXPECT_NE(plain, d);
    EXPECT_FALSE(d == plain.GetCKzListVariant());
}

TEST_F(RunTypes, RegistrationIndexes)
{
    const int before = CKzVariant::GetRunTypeIndex(Point());
    // Registering a taken name returns 0 but keeps the old index and the old two-member sample;
    // the new one-member layout is ignored.
    EXPECT_EQ(CKzVariant::RegisterRunType(List(L"RKzPoint", {CKzVariant(1, L"other")})), 0);
    EXPECT_EQ(CKzVariant::GetRunTypeIndex(Point()), before);
    EXPECT_EQ(CKzVariant::GetRunTypeSample(Point()).GetCount(), 2);

    // New names get consecutive indexes, so B, registered right after A, is at a + 1.
    CKzVariant::RegisterRunType(List(L"RKzIndexA", {CKzVariant(1, L"a")}));
    const int a = CKzVariant::GetRunTypeIndex(CKzVariantRunType("RKzIndexA"));
    CKzVariant::RegisterRunType(List(L"RKzIndexB", {CKzVariant(1, L"b")}));
    EXPECT_EQ(CKzVariant::GetRunTypeIndex(CKzVariantRunType("RKzIndexB")), a + 1);
    EXPECT_EQ(RT(CKzVariant::GetRunTypeSample(CKzVariantRunType("RKzIndexB"))), "RKzIndexB");
}

TEST_F(RunTypes, ConcurrentRegistrationAndLookup)
{
    // Four threads register the same fifty names (i % 50 runs through 0..49 four times per thread)
    // with differing samples while building variants from them; whichever thread's registration
    // counts, each built variant must have one member and the right run type.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                std::wstring name = L"RKzConc" + std::to_wstring(i % 50);
                CKzVariant::RegisterRunType(List(name.c_str(), {CKzVariant(t, L"m")}));
                std::string n(name.begin(), name.end());
                CKzVariant v(CKzVariantRunType(n.c_str()), L"v");
                EXPECT_EQ(v.GetCount(), 1);
                EXPECT_EQ(RT(v), n);
            }
        });
    }
    for (auto& th : threads) th.join();
    // After the joins, each of the fifty names must be registered after the built-ins.
    for (int i = 0; i < 50; ++i) {
        std::string n = "RKzConc" + std::to_string(i);
        EXPECT_GE(CKzVariant::GetRunTypeIndex(CKzVariantRunType(n.c_str())), 11);
    }
}

TEST_F(RunTypes, ClearList)
{
    // ClearList empties a list, does nothing to a scalar while type change is off, and with it on
    // turns a scalar or a registered structure into an empty plain CKzListVariant.
    CKzVariant l = List(L"l", {CKzVariant(1), CKzVariant(2), CKzVariant(3)});
    l.ClearList();
    EXPECT_EQ(l.GetCount(), 0);
    CKzVariant i((int)1);
    i.ClearList();
    EXPECT_EQ(RT(i), "kz_int32");
    i.EnableTypeChange(true);
    i.ClearList();
    EXPECT_EQ(RT(i), "CKzListVariant");
    EXPECT_EQ(i.GetCount(), 0);
    CKzVariant p(Point(), L"p");
    p.EnableTypeChange(true);
    p.ClearList();
    EXPECT_EQ(RT(p), "CKzListVariant");
    EXPECT_EQ(p.GetCount(), 0);
}

TEST_F(RunTypes, StructureBuilders)
{
    CKzVariant a(1, L"a"), b(2.0, L"b");
    // CreateStruct takes members up to the g_UndefVariant sentinel, which is not added: two
    // members for P, none for E, and the result is a plain list.
    CKzVariant s = CKzVariant::CreateStruct(L"P", &a, &b, &g_UndefVariant);
    EXPECT_EQ(W(s.GetName()), L"P");
    EXPECT_EQ(RT(s), "CKzListVariant");
    ASSERT_EQ(s.GetCount(), 2);
    EXPECT_EQ(s[L"b"].GetDouble(), 2.0);
    CKzVariant e = CKzVariant::CreateStruct(L"E", &g_UndefVariant);
    EXPECT_EQ(e.GetCount(), 0);

    CKzVariant y(4.0, L"y");
    // Starts from the RKzPoint sample and overwrites the members passed by name: y becomes 4.0
    // while x keeps its default 0.0.
    CKzVariant n = CKzVariant::CreateStructNamed(Point(), L"pt", &y, &g_UndefVariant);
    EXPECT_EQ(RT(n), "RKzPoint");
    EXPECT_EQ(n[L"x"].GetDouble(), 0.0);
    EXPECT_EQ(n[L"y"].GetDouble(), 4.0);
}

// What a saver of a structure does, with no host registration of its type:
// enable type changes, set the run type, assign members by name.
TEST_F(RunTypes, UnregisteredStructureKeepsNameAndMemberOrder)
{
    CKzVariant v;
    v.EnableTypeChange(true);
    // This unregistered name is accepted with 0 and gives an empty structure; assignments by name
    // then create members in first-assignment order.
    EXPECT_EQ(v.SetRunType(CKzVariantRunType("RKzSaverTest")), 0);
    v[L"zeta"] = 2.5;
    v[L"alpha"] = (int)1;
    v[L"zeta"] = 3.5;   // an existing member is assigned, not repeated
    CKzVariant inner;
    inner.EnableTypeChange(true);
    // A dotted name works the same for the nested structure, and storing it as a member keeps its
    // run type.
    inner.SetRunType(CKzVariantRunType("RKzSaverTest.RKzInner"));
    inner[L"n"] = CKzStringW(L"t");
    v[L"inner"] = inner;

    EXPECT_EQ(RT(v), "RKzSaverTest");
    ASSERT_EQ(v.GetCount(), 3);
    EXPECT_EQ(W(v[0].GetName()), L"zeta");
    EXPECT_EQ(v[0].GetDouble(), 3.5);
    EXPECT_EQ(W(v[1].GetName()), L"alpha");
    EXPECT_EQ(RT(v[2]), "RKzSaverTest.RKzInner");
    EXPECT_EQ(W(v[2][L"n"].GetCKzStringW()), L"t");
    // Using an unregistered name as a run type does not register it.
    EXPECT_EQ(CKzVariant::GetRunTypeIndex(CKzVariantRunType("RKzSaverTest")), -1);

    // A loader reads it back through const lookups without changing it.
    const CKzVariant& cv = v;
    // A missing name through a const reference yields an undefined value and adds no member.
    EXPECT_TRUE(cv[L"missing"].IsUndefined());
    EXPECT_EQ(v.GetCount(), 3);

    // Copies and assignments keep the structure's name and members.
    CKzVariant copy(v);
    EXPECT_EQ(RT(copy), "RKzSaverTest");
    EXPECT_EQ(copy, v);
    CKzVariant assigned;
    assigned = v;
    EXPECT_EQ(assigned, v);
    EXPECT_EQ(W(assigned[0].GetName()), L"zeta");

    // Setting the type again on a filled node starts a fresh, empty structure.
    CKzVariant again(v);
    again.EnableTypeChange(true);
    // A type change on a filled node empties it; repeating it on the now-empty node returns 0 as
    // well.
    EXPECT_EQ(again.SetRunType(CKzVariantRunType("RKzOther")), 0);
    EXPECT_EQ(again.GetCount(), 0);
    EXPECT_EQ(again.SetRunType(CKzVariantRunType("RKzOther")), 0);
}

} // namespace

}  // namespace variant_runtype_test
