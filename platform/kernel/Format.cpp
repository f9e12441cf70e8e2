//
// _vsnprintf / _vsnwprintf with the Microsoft C runtime's rules (see nt/rtl.h): the meaning of
// %s and %S follows the function's character width, %p prints 16 upper-case hexadecimal digits,
// `l` is 32-bit, and output that does not fit is cut without a terminator.
//
#include "Internal.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// The argument width that a length modifier selects. Ptr comes from a bare I, z, j or t and is
// read as 64 bits like LongLong. For integers, Long takes the default 32-bit path; for %c, %s and
// %Z it selects wide text, as Wide does.
enum class Size { Default, Char, Short, Long, LongLong, Ptr, Wide };

// A single parsed % directive. A precision of -1 means none was given. EmitInteger reads the
// conversion character to limit the + and space flags to d and i.
template <class Ch> struct Directive {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    Size size = Size::Default;
    Ch conversion = 0;
};

// Appends n copies of c; nothing is appended when n is zero or negative.
template <class Ch> void Pad(std::basic_string<Ch> &out, int n, Ch c)
{
    for (int i = 0; i < n; i++) {
        out += c;
    }
}

// Pads the text appended to `out` from `at` on to the directive's width.
template <class Ch> void PadFrom(std::basic_string<Ch> &out, size_t at, const Directive<Ch> &directive)
{
    // The width counts only what was appended since `at`. For example, width 5 after appending
    // "ab" gives a pad of 3: spaces after the text when left-justified, otherwise inserted before
    // it at `at`, as zeros when the 0 flag is set.
    int pad = directive.width - (int)(out.size() - at);
    if (pad <= 0) {
        return;
    }
    if (directive.left) {
        Pad(out, pad, (Ch)' ');
    } else {
        out.insert(at, (size_t)pad, directive.zero ? (Ch)'0' : (Ch)' ');
    }
}

// Writes any sign or prefix, then padding and digits. For %#08x of 255 the digits are "ff" and the
// prefix is "0x", so the pad is 8-4=4. Zero padding applies, giving "0x0000ff".
template <class Ch>
void EmitInteger(std::basic_string<Ch> &out, const Directive<Ch> &directive, unsigned long long magnitude, bool negative,
                 unsigned base, bool upper)
{
    // The digits, last first; then as many zeros before them as the precision asks for.
    char digits[64];
    int count = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Zero produces no digits here. The default precision of 1 then supplies a single "0" through
    // `zeros`, while an explicit precision of 0 prints nothing for zero.
    while (magnitude) {
        digits[count++] = set[magnitude % base];
        magnitude /= base;
    }
    int precision = directive.precision < 0 ? 1 : directive.precision;
    int zeros = precision > count ? precision - count : 0;
    int length = zeros + count;
    // The leading character that will actually be printed, or 0 when nothing is printed.
    char first = zeros ? '0' : count ? digits[count - 1] : 0;
    char prefix[3];
    int prefixLength = 0;
    if (negative) {
        prefix[prefixLength++] = '-';
    } else if (directive.plus && (directive.conversion == 'd' || directive.conversion == 'i')) {
        prefix[prefixLength++] = '+';
    } else if (directive.space && (directive.conversion == 'd' || directive.conversion == 'i')) {
        prefix[prefixLength++] = ' ';
    }
    // # adds no prefix when the output is empty or just "0", so %#x of 0 prints "0". Octal gets a
    // leading 0 only when the precision has not already put one there.
    if (directive.alt && length != 0 && !(length == 1 && first == '0')) {
        if (base == 16) {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = upper ? 'X' : 'x';
        } else if (base == 8 && first != '0') {
            prefix[prefixLength++] = '0';
        }
    }
    int pad = directive.width - (prefixLength + length);
    // The 0 flag counts only when the text is right-justified and no precision is given. Zeros
    // then go between the prefix and the digits; otherwise spaces go before the prefix.
    bool zeroPad = pad > 0 && !directive.left && directive.zero && directive.precision < 0;
    if (pad > 0 && !directive.left && !zeroPad) {
        Pad(out, pad, (Ch)' ');
    }
    for (int i = 0; i < prefixLength; i++) {
        out += (Ch)prefix[i];
    }
    if (zeroPad) {
        Pad(out, pad, (Ch)'0');
    }
    Pad(out, zeros, (Ch)'0');
    while (count) {
        out += (Ch)digits[--count];
    }
    if (pad > 0 && directive.left) {
        Pad(out, pad, (Ch)' ');
    }
}

// Narrow text in the ANSI code page and UTF-16, appended to text of either width.
template <class Ch> void AppendNarrow(std::basic_string<Ch> &out, const char *s, int max);
// Copies up to `max` characters (a negative `max` means no limit) and stops at the first NUL. The
// wide version maps each byte through AnsiToUnicode.
template <> void AppendNarrow<char>(std::string &out, const char *s, int max)
{
    for (int i = 0; (max < 0 || i < max) && s[i]; i++) out += s[i];
}
template <> void AppendNarrow<char16_t>(std::u16string &out, const char *s, int max)
{
    for (int i = 0; (max < 0 || i < max) && s[i]; i++) out += kern::AnsiToUnicode((unsigned char)s[i]);
}

template <class Ch> void AppendWide(std::basic_string<Ch> &out, const char16_t *s, int max);
// Converts each UTF-16 code unit on its own through UnicodeToAnsi, with the same `max` and NUL
// rules.
template <> void AppendWide<char>(std::string &out, const char16_t *s, int max)
{
    for (int i = 0; (max < 0 || i < max) && s[i]; i++) out += kern::UnicodeToAnsi(s[i]);
}
template <> void AppendWide<char16_t>(std::u16string &out, const char16_t *s, int max)
{
    for (int i = 0; (max < 0 || i < max) && s[i]; i++) out += s[i];
}

// Tells whether Ch is the wide function's character type. That decides what %c and %s mean without
// a size prefix.
template <class Ch> bool IsWideFunction();
template <> bool IsWideFunction<char>() { return false; }
template <> bool IsWideFunction<char16_t>() { return true; }

// Appends the formatted text to `out`.
template <class Ch> void FormatText(std::basic_string<Ch> &out, const Ch *format, va_list args)
{
    const bool wideFn = IsWideFunction<Ch>();
    for (const Ch *p = format; *p; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // The directive's start is kept so that an unknown or unfinished directive can be copied
        // out as written.
        const Ch *start = p;
        Directive<Ch> directive;
        p++;
        // Flags may come in any order and may repeat.
        for (;; p++) {
            if (*p == '-') directive.left = true;
            else if (*p == '+') directive.plus = true;
            else if (*p == ' ') directive.space = true;
            else if (*p == '#') directive.alt = true;
            else if (*p == '0') directive.zero = true;
            else break;
        }
        if (*p == '*') {
            directive.width = va_arg(args, int);
            // A negative * width means left-justified with its absolute value: -6 becomes
            // left-justified with width 6.
            if (directive.width < 0) {
                directive.left = true;
                directive.width = -directive.width;
            }
            p++;
        } else {
            while (*p >= '0' && *p <= '9') directive.width = directive.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            p++;
            directive.precision = 0;
            if (*p == '*') {
                // A negative * precision stays negative, which EmitInteger and the Append
                // functions treat as no precision.
                directive.precision = va_arg(args, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9') directive.precision = directive.precision * 10 + (*p++ - '0');
            }
        }
        // The longer prefixes are tested first: hh before h, ll before l, and I64 and I32 before a
        // bare I. Otherwise "I64" would parse as Ptr with '6' as the conversion.
        if (p[0] == 'h' && p[1] == 'h') { directive.size = Size::Char; p += 2; }
        else if (p[0] == 'h') { directive.size = Size::Short; p++; }
        else if (p[0] == 'l' && p[1] == 'l') { directive.size = Size::LongLong; p += 2; }
        else if (p[0] == 'l') { directive.size = Size::Long; p++; }
        else if (p[0] == 'L') { directive.size = Size::LongLong; p++; }
        else if (p[0] == 'w') { directive.size = Size::Wide; p++; }
        else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { directive.size = Size::LongLong; p += 3; }
        else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') { directive.size = Size::Long; p += 3; }
        else if (p[0] == 'I' || p[0] == 'z' || p[0] == 'j' || p[0] == 't') { directive.size = Size::Ptr; p++; }
        directive.conversion = *p;
        switch (*p) {
        case '%':
            out += (Ch)'%';
            break;
        case 'd':
        case 'i': {
            long long v;
            switch (directive.size) {
            // The promoted int is narrowed back, so %hhd of 255 prints -1.
            case Size::Char: v = (signed char)va_arg(args, int); break;
            case Size::Short: v = (short)va_arg(args, int); break;
            case Size::LongLong: case Size::Ptr: v = va_arg(args, long long); break;
            default: v = va_arg(args, int); break;
            }
            // The negation is done in unsigned arithmetic, so the most negative long long yields
            // 2^63 without overflow.
            unsigned long long magnitude = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
            EmitInteger(out, directive, magnitude, v < 0, 10, false);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v;
            switch (directive.size) {
            // As with the signed case, h and hh cut the promoted value: %hx of 0x12345 prints
            // 2345.
            case Size::Char: v = (unsigned char)va_arg(args, unsigned); break;
            case Size::Short: v = (unsigned short)va_arg(args, unsigned); break;
            case Size::LongLong: case Size::Ptr: v = va_arg(args, unsigned long long); break;
            default: v = va_arg(args, unsigned); break;
            }
            unsigned base = *p == 'u' ? 10 : *p == 'o' ? 8 : 16;
            EmitInteger(out, directive, v, false, base, *p == 'X');
            break;
        }
        case 'p': {
            // Precision 16 forces exactly 16 upper-case digits, and clearing alt drops the 0X
            // prefix; width and the other flags still apply. A value of 0x1234 prints as
            // 0000000000001234.
            unsigned long long v = (unsigned long long)(uintptr_t)va_arg(args, void *);
            Directive<Ch> pointer = directive;
            pointer.precision = 16;
            pointer.alt = false;
            EmitInteger(out, pointer, v, false, 16, true);
            break;
        }
        case 'c':
        case 'C': {
            // w or l forces wide and h forces narrow. Otherwise lower-case c follows the
            // function's width, so %c is wide in _vsnwprintf and %C is narrow there.
            bool wide = directive.size == Size::Wide || directive.size == Size::Long ||
                        (directive.size != Size::Short && ((*p == 'c') == wideFn));
            int value = va_arg(args, int);
            size_t at = out.size();
            if (wide) {
                char16_t c[2] = {(char16_t)value, 0};
                // A NUL character is appended directly, since the Append functions stop at NUL.
                // The text then holds a 0 that Store counts and copies.
                if (c[0]) {
                    AppendWide(out, c, 1);
                } else {
                    out += (Ch)0;
                }
            } else {
                char c[2] = {(char)value, 0};
                if (c[0]) {
                    AppendNarrow(out, c, 1);
                } else {
                    out += (Ch)0;
                }
            }
            PadFrom(out, at, directive);
            break;
        }
        case 's':
        case 'S': {
            bool wide = directive.size == Size::Wide || directive.size == Size::Long ||
                        (directive.size != Size::Short && ((*p == 's') == wideFn));
            const void *arg = va_arg(args, const void *);
            size_t at = out.size();
            // A null pointer prints "(null)", cut by the precision like any other string.
            if (!arg) {
                AppendNarrow(out, "(null)", directive.precision);
            } else if (wide) {
                AppendWide(out, (const char16_t *)arg, directive.precision);
            } else {
                AppendNarrow(out, (const char *)arg, directive.precision);
            }
            PadFrom(out, at, directive);
            break;
        }
        // %Z takes a counted string structure, and precision is ignored. Length is in bytes, so
        // the wide count is Length / 2; the count bounds the copy because the buffer need not be
        // terminated. A null Buffer appends nothing, though the width is still padded.
        case 'Z': {
            const void *arg = va_arg(args, const void *);
            size_t at = out.size();
            if (!arg) {
                AppendNarrow(out, "(null)", -1);
            } else if (directive.size == Size::Wide || directive.size == Size::Long) {
                auto *s = (PCUNICODE_STRING)arg;
                if (s->Buffer) {
                    AppendWide(out, (const char16_t *)s->Buffer, s->Length / 2);
                }
            } else {
                auto *s = (PCANSI_STRING)arg;
                if (s->Buffer) {
                    AppendNarrow(out, s->Buffer, s->Length);
                }
            }
            PadFrom(out, at, directive);
            break;
        }
        // Floating-point values are formatted by the host snprintf from a rebuilt narrow directive
        // without the size prefix, so L still reads a double. snprintf keeps at most 511
        // characters in the buffer.
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
            double v = va_arg(args, double);
            std::string narrowSpec = "%";
            if (directive.left) narrowSpec += '-';
            if (directive.plus) narrowSpec += '+';
            if (directive.space) narrowSpec += ' ';
            if (directive.alt) narrowSpec += '#';
            if (directive.zero) narrowSpec += '0';
            if (directive.width) narrowSpec += std::to_string(directive.width);
            if (directive.precision >= 0) narrowSpec += "." + std::to_string(directive.precision);
            narrowSpec += (char)*p;
            char buffer[512];
            snprintf(buffer, sizeof(buffer), narrowSpec.c_str(), v);
            AppendNarrow(out, buffer, -1);
            break;
        }
        // The pointer is still consumed, so that later arguments stay in line.
        case 'n':
            (void)va_arg(args, void *);  // disabled in the runtime: writes nothing
            break;
        case 0:
            // Stepping back makes the loop's p++ land on the terminator and end. The '%' and
            // everything after it are copied, so a trailing "%5" stays "%5".
            p--;  // a lone '%' at the end
            out.append(start, p + 1);
            break;
        default:
            // Copied as written, for example "%5q"; any * arguments stay consumed.
            out.append(start, p + 1);
            break;
        }
    }
}

// The text of one call of the printf family, built where the thread's last call built its own:
// the room it grew to stays for the next.
template <class Ch> std::basic_string<Ch> &CallText()
{
    // clear keeps the capacity. The returned reference stays valid only until the same thread's
    // next printf-family call.
    thread_local std::basic_string<Ch> text;
    text.clear();
    return text;
}

template <class Ch> int Store(Ch *buffer, size_t count, const std::basic_string<Ch> &text)
{
    // When the text fits with a terminator, it is copied and terminated, and its length is
    // returned. Otherwise `count` characters are copied without a terminator. With count 5, "abcd"
    // returns 4, "abcde" returns 5 unterminated, and "abcdef" stores "abcde" and returns -1.
    size_t length = text.size();
    if (length < count) {
        std::copy(text.begin(), text.end(), buffer);
        buffer[length] = 0;
        return (int)length;
    }
    std::copy(text.begin(), text.begin() + count, buffer);
    return length == count ? (int)length : -1;
}

} // namespace

namespace kern {

std::string FormatNarrow(const char *format, va_list args)
{
    // Builds into a fresh string rather than the thread's reused one, so the result outlives later
    // printf calls on the same thread.
    std::string text;
    FormatText<char>(text, format, args);
    return text;
}

} // namespace kern

int _vsnprintf(char *Buffer, size_t Count, const char *Format, va_list ArgList)
{
    // The thread's reused text is filled first and then copied out by Store, so the text is
    // formatted in full whatever Count is.
    std::string &text = CallText<char>();
    FormatText<char>(text, Format, ArgList);
    return Store(Buffer, Count, text);
}

int _snprintf(char *Buffer, size_t Count, const char *Format, ...)
{
    va_list args;
    va_start(args, Format);
    int n = _vsnprintf(Buffer, Count, Format, args);
    va_end(args);
    return n;
}

int _vsnwprintf(WCHAR *Buffer, size_t Count, const WCHAR *Format, va_list ArgList)
{
    std::u16string &text = CallText<char16_t>();
    FormatText<char16_t>(text, Format, ArgList);
    return Store<char16_t>(Buffer, Count, text);
}

int _snwprintf(WCHAR *Buffer, size_t Count, const WCHAR *Format, ...)
{
    va_list args;
    va_start(args, Format);
    int n = _vsnwprintf(Buffer, Count, Format, args);
    va_end(args);
    return n;
}
