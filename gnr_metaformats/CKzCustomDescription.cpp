// Custom description forms: the item list, form-wide defaults and presets,
// comparison, the item class registry and the form's lite-variant level.
#include "gnr_metaformats/CKzCustomDescription.h"
#include "gnr_metaformats/KzCustomDescriptionImpl.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_system/CKzLiteVariant.h"

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

using Desc = CKzCustomDescription;
using namespace kzdesc;

const Desc::CKzItem Desc::c_aNULL;

namespace {

// Class name -> creator. The built-in classes enter once, before any other
// use, so a host's early registration replaces its built-in namesake rather
// than being overwritten later. Files may be opened on several threads.
// Held in types of this unit only, so no container instantiation is exported.
struct Creator {
    Desc::ItemCreator fn;
};

struct Registry {
    std::shared_mutex mutex;
    std::map<std::wstring, Creator> creators;
    std::once_flag builtins;
};

Registry& TheRegistry()
{
    static Registry* r = new Registry();  // outlives every static form
    std::call_once(r->builtins, [] {
        std::unique_lock<std::shared_mutex> lock(r->mutex);
        r->creators[L"CKzItem"] = Creator{&Desc::CKzItem::Create};
        r->creators[L"CKzLabel"] = Creator{&Desc::CKzLabel::Create};
        r->creators[L"CKzNumber"] = Creator{&Desc::CKzNumber::Create};
        r->creators[L"CKzText"] = Creator{&Desc::CKzText::Create};
        r->creators[L"CKzSelection"] = Creator{&Desc::CKzSelection::Create};
        r->creators[L"CKzLongText"] = Creator{&Desc::CKzLongText::Create};
        r->creators[L"CKzDate"] = Creator{&Desc::CKzDate::Create};
    });
    return *r;
}

Desc::ItemCreator FindCreator(const wchar_t* name)
{
    Registry& r = TheRegistry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.creators.find(std::wstring(name));
    return it == r.creators.end() ? nullptr : it->second.fn;
}

void DestroyAll(std::vector<Desc::CKzItem*>& items)
{
    for (Desc::CKzItem* i : items) delete i;
    items.clear();
}

// Items made aside; what is still held when this goes is destroyed.
struct Made {
    std::vector<Desc::CKzItem*> items;
    ~Made() { DestroyAll(items); }
};

// A duplicate of an item; std::bad_alloc when it cannot be made.
Desc::CKzItem* Copy(const Desc::CKzItem& item)
{
    Desc::CKzItem* d = item.Duplicate();
    if (!d) throw std::bad_alloc();
    return d;
}

} // namespace

Desc::CKzCustomDescription() : m_wsName() { TheRegistry(); }

Desc::CKzCustomDescription(const CKzCustomDescription& other) : m_wsName()
{
    TheRegistry();
    *this = other;
}

Desc& Desc::operator=(const CKzCustomDescription& other)
{
    if (this == &other) return *this;
    // The copies are made before anything of this form is released: when
    // they cannot be, std::bad_alloc leaves the form as it was.
    Made copies;
    copies.items.reserve(other.m_vItems.size());
    for (const CKzItem* i : other.m_vItems) copies.items.push_back(Copy(*i));
    m_wsName = other.m_wsName;
    m_vItems.swap(copies.items);
    return *this;
}

Desc::~CKzCustomDescription() { DestroyAll(m_vItems); }

const Desc::CKzItem& Desc::operator[](size_t index) const
{
    return index < m_vItems.size() ? *m_vItems[index] : c_aNULL;
}

const wchar_t* Desc::GetName() const { return m_wsName.GetString(); }

int Desc::SetName(const wchar_t* name)
{
    if (!name) return KZ_ERR_FAILED;
    return Assign(m_wsName, name);
}

int Desc::clear()
{
    DestroyAll(m_vItems);
    return KZ_OK;
}

Desc::iterator Desc::erase(iterator position)
{
    if (position == m_vItems.end()) return position;
    delete *position;
    return m_vItems.erase(position);
}

Desc::iterator Desc::replace(iterator position, const CKzItem& item)
{
    if (position == m_vItems.end()) return position;
    // The item may be the one replaced: copy it first.
    CKzItem* d = Copy(item);
    delete *position;
    *position = d;
    return position;
}

Desc::iterator Desc::insert(iterator position, const CKzItem& item)
{
    std::unique_ptr<CKzItem> d(Copy(item));
    iterator at = m_vItems.insert(position, d.get());
    d.release();
    return at;
}

Desc& Desc::operator<<(const CKzItem& item)
{
    std::unique_ptr<CKzItem> d(Copy(item));
    m_vItems.push_back(d.get());
    d.release();
    return *this;
}

size_t Desc::findIndex(long id) const
{
    for (size_t i = 0; i < m_vItems.size(); ++i)
        if (m_vItems[i]->GetID() == id) return i;
    return m_vItems.size();
}

size_t Desc::findIndex(const CKzItem* probe, bool structureOnly) const
{
    if (!probe) return m_vItems.size();
    for (size_t i = 0; i < m_vItems.size(); ++i) {
        const CKzItem* it = m_vItems[i];
        if (wcscmp(probe->GetName(), it->GetName()) != 0) continue;
        if (probe->GetType() == eKzTypeItem || it->GetType() == eKzTypeItem) return i;
        if (probe->Compare(it, structureOnly) == 0) return i;
    }
    return m_vItems.size();
}

Desc::iterator Desc::find(long id) { return m_vItems.begin() + findIndex(id); }
Desc::const_iterator Desc::find(long id) const { return m_vItems.begin() + findIndex(id); }
Desc::iterator Desc::find(CKzItem* probe, bool structureOnly)
{
    return m_vItems.begin() + findIndex(probe, structureOnly);
}
Desc::const_iterator Desc::find(CKzItem* probe, bool structureOnly) const
{
    return m_vItems.begin() + findIndex(probe, structureOnly);
}

int Desc::RemoveDisabled()
{
    std::vector<CKzItem*> kept;
    try {
        kept.reserve(m_vItems.size());
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    for (CKzItem* i : m_vItems) {
        if (i->IsEnabled())
            kept.push_back(i);
        else
            delete i;
    }
    m_vItems.swap(kept);
    return KZ_OK;
}

int Desc::SwitchDefaults()
{
    for (CKzItem* i : m_vItems) i->SwitchDefaultValue(false);
    return KZ_OK;
}

int Desc::FillDefaults()
{
    for (CKzItem* i : m_vItems) i->SwitchDefaultValue(true);
    return KZ_OK;
}

// The preset calls apply to every item; an item that cannot store its
// preset for lack of memory keeps its presets as they were, and -3 tells.
// Other results of the items are theirs (an index an item has no preset at).

int Desc::StorePreset(int index, const wchar_t* name)
{
    kzmeta::Outcome out;
    for (CKzItem* i : m_vItems) out.Note(kzmeta::Guard([&] { return i->StorePreset(index, name); }));
    return out.Result();
}

int Desc::UsePreset(int index)
{
    for (CKzItem* i : m_vItems) i->UsePreset(index);
    return KZ_OK;
}

int Desc::RemovePreset(int index)
{
    for (CKzItem* i : m_vItems) i->RemovePreset(index);
    return KZ_OK;
}

int Desc::GetPresetCount() const { return m_vItems.empty() ? 0 : m_vItems[0]->GetPresetCount(); }

const wchar_t* Desc::GetPresetName(int index) const
{
    return m_vItems.empty() ? nullptr : m_vItems[0]->GetPresetName(index);
}

namespace {

// Steps of one item's preset rearrangement. The two scratch presets after
// the item's own (n: its current value, n + 1: a preset in transit) are made
// first, so that the steps after them change presets in place; a step that
// fails then undoes the item: its current value comes back from preset n and
// the scratch presets go.
class PresetWork {
public:
    PresetWork(Desc::CKzItem* item, int scratch) : m_item(item), m_n(item->GetPresetCount()), m_scratch(scratch) {}
    int Count() const { return m_n; }
    // Makes the scratch presets; -3 (item unchanged) when they cannot be had.
    int Begin()
    {
        for (int k = 0; k < m_scratch; ++k) {
            const int r = m_item->StorePreset(m_n + k, L"");
            if (r != KZ_OK) {
                Drop(k);
                return r;
            }
        }
        return KZ_OK;
    }
    // Preset `to` takes the current value and the name of preset `from`
    // (the name as the item holds it, so the item can share it).
    int Move(int from, int to)
    {
        m_item->UsePreset(from);
        return m_item->StorePreset(to, m_item->GetPresetName(from));
    }
    int Store(int to, const wchar_t* name) { return m_item->StorePreset(to, name); }
    void Use(int index) { m_item->UsePreset(index); }
    // The current value back, the scratch presets gone.
    void End()
    {
        m_item->UsePreset(m_n);
        Drop(m_scratch);
    }

private:
    void Drop(int made)
    {
        for (int k = made; k-- > 0;) m_item->RemovePreset(m_n + k);
    }
    Desc::CKzItem* m_item;
    int m_n;
    int m_scratch;
};

} // namespace

// Each item swaps with its own preset count: forms whose items hold different
// numbers of presets never exchange a preset with a scratch one.
int Desc::SwapPreset(int a, int b)
{
    kzmeta::Outcome out;
    for (CKzItem* i : m_vItems) {
        const int r = kzmeta::Guard([&] {
            PresetWork work(i, 2);
            const int n = work.Count();
            if (a < 0 || b < 0 || a >= n || b >= n) return KZ_OK;
            int rc = work.Begin();
            if (rc != KZ_OK) return rc;
            // n + 1 takes a; a takes b; b takes what a was.
            rc = work.Move(a, n + 1);
            if (rc == KZ_OK) rc = work.Move(b, a);
            if (rc != KZ_OK) {
                work.End();
                return rc;
            }
            rc = work.Move(n + 1, b);
            if (rc != KZ_OK) work.Move(n + 1, a);   // a took b already: it gets its own back
            work.End();
            return rc;
        });
        out.Note(r);
    }
    return out.Result();
}

int Desc::RenamePreset(int index, const wchar_t* name)
{
    CKzStringW newName;
    if (Assign(newName, name) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    kzmeta::Outcome out;
    for (CKzItem* i : m_vItems) {
        const int r = kzmeta::Guard([&] {
            PresetWork work(i, 1);
            if (index < 0 || index >= work.Count()) return KZ_OK;
            int rc = work.Begin();
            if (rc != KZ_OK) return rc;
            work.Use(index);
            rc = work.Store(index, newName);
            work.End();
            return rc;
        });
        out.Note(r);
    }
    return out.Result();
}

int Desc::FillValues(const CKzCustomDescription& source, bool resetMissing, bool byID)
{
    kzmeta::Outcome out;
    for (CKzItem* i : m_vItems) {
        const CKzItem* match = nullptr;
        if (byID) {
            for (const CKzItem* j : source.m_vItems)
                if (j->GetID() == i->GetID()) {
                    match = j;
                    break;
                }
        }
        if (!match) {
            for (const CKzItem* j : source.m_vItems)
                if (i->Compare(j, true) == 0) {
                    match = j;
                    break;
                }
        }
        if (match)
            out.Note(kzmeta::Guard([&] { return i->SetValue(match); }));
        else if (resetMissing)
            i->SwitchDefaultValue(true);
    }
    return out.Result();
}

int Desc::Compare(const CKzCustomDescription& other, bool structureOnly, bool byName) const
{
    int c = Sign(wcscmp(m_wsName.GetString(), other.m_wsName.GetString()));
    if (c) return c;
    c = CompareValue(m_vItems.size(), other.m_vItems.size());
    if (c) return c;
    for (size_t k = 0; k < m_vItems.size(); ++k) {
        const CKzItem* mine = m_vItems[k];
        const CKzItem* theirs;
        if (byName) {
            // The first item of that name (a probe of type 0 matches by name alone).
            size_t j = 0;
            while (j < other.m_vItems.size() && wcscmp(other.m_vItems[j]->GetName(), mine->GetName()) != 0) ++j;
            if (j >= other.m_vItems.size()) return 1;
            theirs = other.m_vItems[j];
        } else {
            theirs = other.m_vItems[k];
        }
        c = mine->Compare(theirs, structureOnly);
        if (c) return c;
    }
    return 0;
}

int Desc::RegisterItem(const wchar_t* className, ItemCreator creator)
{
    if (!className || !creator) return KZ_ERR_FAILED;
    Registry& r = TheRegistry();
    try {
        std::unique_lock<std::shared_mutex> lock(r.mutex);
        r.creators[std::wstring(className)] = Creator{creator};
    } catch (...) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

int Desc::SaveToLiteVariant(CKzLiteVariantW& writer) const
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter w(writer);
        if (!w.Begin(L"CKzCustomDescription")) return w.Result();
        w.Set(m_wsName.GetString(), L"sName");
        if (w.Begin(L"vData")) {
            for (const CKzItem* i : m_vItems) {
                if (const CKzLiteVariantR* raw = i->GetUnknownData())
                    w.Note(writer.Append(*raw));
                else
                    w.Note(i->SaveToLiteVariant(writer));
            }
            w.End();
        }
        w.End();
        return w.Result();
    });
}

int Desc::LoadFromLiteVariant(CKzLiteVariantR& r)
{
    // Loaded aside: a load that runs out of memory leaves the form as it was.
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(r);
        if (!in.Enter(L"CKzCustomDescription")) return in.Result();
        CKzStringW name;
        in.Text(name, L"sName", L"");
        if (in.Failed()) return in.Result();
        unsigned n = 0;
        Made items;
        const bool haveData = in.Enter(L"vData", &n);
        if (in.Failed()) return in.Result();
        if (haveData) {
            for (unsigned k = 0; k < n; ++k) {
                if (!r.IsNextValue()) break;
                std::unique_ptr<CKzItem> item(CreateItemFromLiteVariant(r));
                if (item) {
                    items.items.push_back(item.get());
                    item.release();
                }
                if (r.NextValue() != KZ_OK) break;
            }
            in.Leave();
        }
        in.Leave();
        m_wsName = name;
        if (haveData) {
            DestroyAll(m_vItems);
            m_vItems.swap(items.items);
        }
        return KZ_OK;
    });
}

namespace {

// A result of the reader that means it ran out of memory.
void Check(int r)
{
    if (r == KZ_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
}

// A new item of the class a creator makes; std::bad_alloc when none comes.
Desc::CKzItem* Create(Desc::ItemCreator creator)
{
    Desc::CKzItem* item = creator();
    if (!item) throw std::bad_alloc();
    return item;
}

} // namespace

Desc::CKzItem* Desc::CreateItemFromLiteVariant(CKzLiteVariantR& r)
{
    wchar_t name[256];
    if (r.GetCurrentName(name, 255) != KZ_OK) return nullptr;
    ItemCreator creator = FindCreator(name);
    if (creator) {
        std::unique_ptr<CKzItem> item(Create(creator));
        Check(item->LoadFromLiteVariant(r));
        return item.release();
    }
    // An entry of a class this library does not know: keep its bytes and
    // descend to the nearest known base level inside it. The descent reads
    // a copy of the entry alone, so what the item becomes depends only on the
    // bytes that are written back, and the reader's cursor stays on the entry.
    CKzLiteVariantR copy;
    const int extracted = r.ExtractCurrent(copy);
    Check(extracted);
    if (extracted != KZ_OK) return nullptr;
    CKzLiteVariantR walk(copy);
    walk.Reset();
    for (int depth = 0; !creator; ++depth) {
        if (depth >= CKzLiteVariantR::MAX_DEPTH || walk.GetCurrentType() != eKzLVLevel) return nullptr;
        const int entered = walk.CurrentLevelBegin();
        Check(entered);
        if (entered != KZ_OK) return nullptr;
        // A level without records names no base.
        if (!walk.IsNextValue() || walk.GetCurrentName(name, 255) != KZ_OK) return nullptr;
        creator = FindCreator(name);
    }
    std::unique_ptr<CKzItem> item(Create(creator));
    const int loaded = item->LoadFromLiteVariant(walk);
    Check(loaded);
    if (loaded == KZ_OK) Check(item->SetUnknownData(copy));
    return item.release();
}
