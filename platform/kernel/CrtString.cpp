//
// The C runtime's string routines that the Linux C library lacks or has only for 32-bit wchar_t:
// the wide ones over 16-bit WCHAR and the Microsoft case-insensitive narrow ones. Case folding is
// ASCII, as the runtime does in the "C" locale.
//
#include <nt/kernel.h>
#include <nt/rtl.h>

#include <type_traits>

namespace {

// Only ASCII letters change; every other value, including any WCHAR above 0x7F, is returned as is.
template <class Ch> Ch AsciiUpper(Ch c) { return (c >= 'a' && c <= 'z') ? Ch(c - 'a' + 'A') : c; }
template <class Ch> Ch AsciiLower(Ch c) { return (c >= 'A' && c <= 'Z') ? Ch(c - 'A' + 'a') : c; }

// Returns the difference of the first differing lower-cased values, or 0 at a shared terminator or
// after count characters. For example, "abC" against "ABd" gives 'c' - 'd' = -1.
template <class Ch> int CompareNoCase(const Ch *a, const Ch *b, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        // The runtime folds to lower case before comparing, which orders '_' after letters.
        int ca = (int)(typename std::make_unsigned<Ch>::type)AsciiLower(a[i]);
        int cb = (int)(typename std::make_unsigned<Ch>::type)AsciiLower(b[i]);
        if (ca != cb) {
            return ca - cb;
        }
        // ca equals cb here, so a 0 means both strings ended together.
        if (ca == 0) {
            return 0;
        }
    }
    return 0;
}

} // namespace

// (size_t)-1 as the count lets the comparison run until a difference or the terminator.
int _stricmp(const char *String1, const char *String2) { return CompareNoCase(String1, String2, (size_t)-1); }
int _strnicmp(const char *String1, const char *String2, size_t Count) { return CompareNoCase(String1, String2, Count); }

char *_strupr(char *String)
{
    for (char *p = String; *p; p++) {
        *p = AsciiUpper(*p);
    }
    return String;
}

char *_strlwr(char *String)
{
    for (char *p = String; *p; p++) {
        *p = AsciiLower(*p);
    }
    return String;
}

size_t wcslen(const WCHAR *String)
{
    size_t n = 0;
    while (String[n]) {
        n++;
    }
    return n;
}

size_t wcsnlen(const WCHAR *String, size_t MaxCount)
{
    size_t n = 0;
    // Stops at MaxCount even when no terminator has been seen, so the string need not be
    // terminated within MaxCount characters.
    while (n < MaxCount && String[n]) {
        n++;
    }
    return n;
}

int wcsncmp(const WCHAR *String1, const WCHAR *String2, size_t Count)
{
    for (size_t i = 0; i < Count; i++) {
        if (String1[i] != String2[i]) {
            // Returns only the sign, -1 or 1, not the difference of the characters.
            return String1[i] < String2[i] ? -1 : 1;
        }
        if (String1[i] == 0) {
            return 0;
        }
    }
    return 0;
}

int wcscmp(const WCHAR *String1, const WCHAR *String2) { return wcsncmp(String1, String2, (size_t)-1); }
int _wcsicmp(const WCHAR *String1, const WCHAR *String2) { return CompareNoCase(String1, String2, (size_t)-1); }
int _wcsnicmp(const WCHAR *String1, const WCHAR *String2, size_t Count) { return CompareNoCase(String1, String2, Count); }

WCHAR *wcscpy(WCHAR *Destination, const WCHAR *Source)
{
    WCHAR *d = Destination;
    // The terminator is copied as well; the destination must hold the whole source plus one.
    while ((*d++ = *Source++) != 0) {
    }
    return Destination;
}

WCHAR *wcsncpy(WCHAR *Destination, const WCHAR *Source, size_t Count)
{
    size_t i = 0;
    // Copies up to Count characters and pads the rest with zeros. Source "ab" with Count 4 gives
    // a, b, 0, 0. When the source has Count or more characters, no terminator is written.
    for (; i < Count && Source[i]; i++) {
        Destination[i] = Source[i];
    }
    for (; i < Count; i++) {
        Destination[i] = 0;
    }
    return Destination;
}

WCHAR *wcscat(WCHAR *Destination, const WCHAR *Source)
{
    wcscpy(Destination + wcslen(Destination), Source);
    return Destination;
}

const WCHAR *wcschr(const WCHAR *String, WCHAR Character)
{
    for (;; String++) {
        // The match test comes before the end test, so searching for 0 returns a pointer to the
        // terminator.
        if (*String == Character) {
            return String;
        }
        if (*String == 0) {
            return NULL;
        }
    }
}

WCHAR *wcschr(WCHAR *String, WCHAR Character) { return const_cast<WCHAR *>(wcschr((const WCHAR *)String, Character)); }

const WCHAR *wcsrchr(const WCHAR *String, WCHAR Character)
{
    const WCHAR *last = NULL;
    for (;; String++) {
        // Keeps the last match; as with wcschr, searching for 0 returns the terminator.
        if (*String == Character) {
            last = String;
        }
        if (*String == 0) {
            return last;
        }
    }
}

WCHAR *wcsrchr(WCHAR *String, WCHAR Character) { return const_cast<WCHAR *>(wcsrchr((const WCHAR *)String, Character)); }

const WCHAR *wcsstr(const WCHAR *String, const WCHAR *SubString)
{
    size_t n = wcslen(SubString);
    // An empty SubString (n = 0) matches at the first position through wcsncmp. If String is empty
    // too, the loop never runs and the return below gives String.
    for (; *String; String++) {
        if (wcsncmp(String, SubString, n) == 0) {
            return String;
        }
    }
    return n == 0 ? String : NULL;
}

WCHAR *_wcsupr(WCHAR *String)
{
    for (WCHAR *p = String; *p; p++) {
        *p = AsciiUpper(*p);
    }
    return String;
}

WCHAR *_wcslwr(WCHAR *String)
{
    for (WCHAR *p = String; *p; p++) {
        *p = AsciiLower(*p);
    }
    return String;
}

SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length)
{
    const UCHAR *a = (const UCHAR *)Source1;
    const UCHAR *b = (const UCHAR *)Source2;
    SIZE_T i = 0;
    // Returns how many leading bytes are equal, which is Length when the blocks match.
    while (i < Length && a[i] == b[i]) {
        i++;
    }
    return i;
}
