// Internals of the handle layer: the stage alignment a handle owns and the
// handle counter seen by tests.
#include "w32_qorfilesdk/internal/KzQorHandleInternal.h"

#include <climits>
#include <cstdarg>
#include <cwchar>
#include <new>

#include "gnr_system/CKzString.h"

#include "w32_qorfilesdk/SKzQorFileHandle.h"
#include "w32_qorfilesdk/SKzStageAlignment.h"

void kzqor::DeleteStageAlignment(SKzStageAlignment*& alignment)
{
    delete alignment;
    alignment = nullptr;
}

u32 kzqor::GetHandleCounter()
{
    SKzCriticalSectionLock lock(g_sMapLock);
    return g_uiHandleCounter;
}

void kzqor::SetHandleCounter(u32 next)
{
    SKzCriticalSectionLock lock(g_sMapLock);
    g_uiHandleCounter = next;
}

void kzqor::SetText(CKzStringW& dst, const wchar_t* text)
{
    SetText(dst, text, text ? std::wcslen(text) : 0);
}

void kzqor::SetText(CKzStringW& dst, const wchar_t* text, size_t n)
{
    // The text ends at its terminator when that comes first.
    size_t m = 0;
    if (text)
        while (m < n && text[m])
            ++m;
    // Strings refuse texts beyond INT_MAX characters without throwing.
    if (m > (size_t)INT_MAX)
        throw std::bad_alloc();
    CKzStringW made;
    if (m)
        made.AddChars(text, (int)m);
    dst = made;
}

void kzqor::AddText(CKzStringW& out, const wchar_t* text, int n)
{
    if (n <= 0 || !text)
        return;
    // Strings refuse texts beyond INT_MAX characters without throwing.
    if ((long long)out.GetLength() + n > INT_MAX)
        throw std::bad_alloc();
    out.AddChars(text, n);
}

void kzqor::AddText(CKzStringW& out, const CKzStringW& text) { AddText(out, text.GetString(), text.GetLength()); }

void kzqor::AddText(CKzStringW& out, const wchar_t* text)
{
    if (text)
        AddText(out, text, (int)std::wcslen(text));
}

namespace {

void AddFormatV(CKzStringW& out, const wchar_t* format, va_list args)
{
    // Only memory fails these formats (no narrow argument needs the
    // locale), and memory throws.
    CKzStringW piece;
    piece.FormatV(format, args);
    kzqor::AddText(out, piece);
}

}  // namespace

void kzqor::AddFormat(CKzStringW& out, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        AddFormatV(out, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

CKzStringW kzqor::MakeText(const wchar_t* text)
{
    CKzStringW s;
    SetText(s, text);
    return s;
}

CKzStringW kzqor::MakeFormat(const wchar_t* format, ...)
{
    CKzStringW s;
    va_list args;
    va_start(args, format);
    try {
        AddFormatV(s, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return s;
}
