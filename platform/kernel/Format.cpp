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

enum class Size { Default, Char, Short, Long, LongLong, Ptr, Wide };

template <class Ch> struct Directive {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    Size size = Size::Default;
    Ch conversion = 0;
};

template <class Ch> void Pad(std::basic_string<Ch> &out, int n, Ch c)
{
    for (int i = 0; i < n; i++) {
        out += c;
    }
}

template <class Ch> void Emit(std::basic_string<Ch> &out, const Directive<Ch> &directive, const std::basic_string<Ch> &body)
{
    int pad = directive.width - (int)body.size();
    if (pad <= 0) {
        out += body;
    } else if (directive.left) {
        out += body;
        Pad(out, pad, (Ch)' ');
    } else {
        Pad(out, pad, directive.zero ? (Ch)'0' : (Ch)' ');
        out += body;
    }
}

template <class Ch>
void EmitInteger(std::basic_string<Ch> &out, const Directive<Ch> &directive, unsigned long long magnitude, bool negative,
                 unsigned base, bool upper)
{
    std::basic_string<Ch> digits;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (magnitude) {
        digits.insert(digits.begin(), (Ch)set[magnitude % base]);
        magnitude /= base;
    }
    int precision = directive.precision < 0 ? 1 : directive.precision;
    while ((int)digits.size() < precision) {
        digits.insert(digits.begin(), (Ch)'0');
    }
    std::basic_string<Ch> prefix;
    if (negative) {
        prefix += (Ch)'-';
    } else if (directive.plus && (directive.conversion == 'd' || directive.conversion == 'i')) {
        prefix += (Ch)'+';
    } else if (directive.space && (directive.conversion == 'd' || directive.conversion == 'i')) {
        prefix += (Ch)' ';
    }
    if (directive.alt && !digits.empty() && digits != std::basic_string<Ch>(1, (Ch)'0')) {
        if (base == 16) {
            prefix += (Ch)'0';
            prefix += (Ch)(upper ? 'X' : 'x');
        } else if (base == 8 && digits[0] != '0') {
            prefix += (Ch)'0';
        }
    }
    int pad = directive.width - (int)(prefix.size() + digits.size());
    if (pad <= 0) {
        out += prefix + digits;
    } else if (directive.left) {
        out += prefix + digits;
        Pad(out, pad, (Ch)' ');
    } else if (directive.zero && directive.precision < 0) {
        out += prefix;
        Pad(out, pad, (Ch)'0');
        out += digits;
    } else {
        Pad(out, pad, (Ch)' ');
        out += prefix + digits;
    }
}

// Narrow text in the ANSI code page to UTF-16 and back.
std::u16string Widen(const char *s, int max)
{
    std::u16string w;
    for (int i = 0; (max < 0 || i < max) && s[i]; i++) {
        w += kern::AnsiToUnicode((unsigned char)s[i]);
    }
    return w;
}

std::string NarrowText(const char16_t *s, int max)
{
    std::string n;
    for (int i = 0; (max < 0 || i < max) && s[i]; i++) {
        n += kern::UnicodeToAnsi(s[i]);
    }
    return n;
}

template <class Ch> std::basic_string<Ch> FromNarrow(const char *s, int max);
template <> std::string FromNarrow<char>(const char *s, int max)
{
    std::string r;
    for (int i = 0; (max < 0 || i < max) && s[i]; i++) r += s[i];
    return r;
}
template <> std::u16string FromNarrow<char16_t>(const char *s, int max) { return Widen(s, max); }

template <class Ch> std::basic_string<Ch> FromWide(const char16_t *s, int max);
template <> std::string FromWide<char>(const char16_t *s, int max) { return NarrowText(s, max); }
template <> std::u16string FromWide<char16_t>(const char16_t *s, int max)
{
    std::u16string r;
    for (int i = 0; (max < 0 || i < max) && s[i]; i++) r += s[i];
    return r;
}

template <class Ch> bool IsWideFunction();
template <> bool IsWideFunction<char>() { return false; }
template <> bool IsWideFunction<char16_t>() { return true; }

template <class Ch> std::basic_string<Ch> FormatText(const Ch *format, va_list args)
{
    std::basic_string<Ch> out;
    const bool wideFn = IsWideFunction<Ch>();
    for (const Ch *p = format; *p; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const Ch *start = p;
        Directive<Ch> directive;
        p++;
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
                directive.precision = va_arg(args, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9') directive.precision = directive.precision * 10 + (*p++ - '0');
            }
        }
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
            case Size::Char: v = (signed char)va_arg(args, int); break;
            case Size::Short: v = (short)va_arg(args, int); break;
            case Size::LongLong: case Size::Ptr: v = va_arg(args, long long); break;
            default: v = va_arg(args, int); break;
            }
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
            unsigned long long v = (unsigned long long)(uintptr_t)va_arg(args, void *);
            Directive<Ch> pointer = directive;
            pointer.precision = 16;
            pointer.alt = false;
            EmitInteger(out, pointer, v, false, 16, true);
            break;
        }
        case 'c':
        case 'C': {
            bool wide = directive.size == Size::Wide || directive.size == Size::Long ||
                        (directive.size != Size::Short && ((*p == 'c') == wideFn));
            int value = va_arg(args, int);
            std::basic_string<Ch> body;
            if (wide) {
                char16_t c[2] = {(char16_t)value, 0};
                body = c[0] ? FromWide<Ch>(c, 1) : std::basic_string<Ch>(1, (Ch)0);
            } else {
                char c[2] = {(char)value, 0};
                body = c[0] ? FromNarrow<Ch>(c, 1) : std::basic_string<Ch>(1, (Ch)0);
            }
            Emit(out, directive, body);
            break;
        }
        case 's':
        case 'S': {
            bool wide = directive.size == Size::Wide || directive.size == Size::Long ||
                        (directive.size != Size::Short && ((*p == 's') == wideFn));
            const void *arg = va_arg(args, const void *);
            std::basic_string<Ch> body;
            if (!arg) {
                body = FromNarrow<Ch>("(null)", directive.precision);
            } else if (wide) {
                body = FromWide<Ch>((const char16_t *)arg, directive.precision);
            } else {
                body = FromNarrow<Ch>((const char *)arg, directive.precision);
            }
            Emit(out, directive, body);
            break;
        }
        case 'Z': {
            const void *arg = va_arg(args, const void *);
            std::basic_string<Ch> body;
            if (!arg) {
                body = FromNarrow<Ch>("(null)", -1);
            } else if (directive.size == Size::Wide || directive.size == Size::Long) {
                auto *s = (PCUNICODE_STRING)arg;
                std::u16string text(s->Buffer ? (const char16_t *)s->Buffer : u"", s->Buffer ? s->Length / 2 : 0);
                body = FromWide<Ch>(text.c_str(), (int)text.size());
            } else {
                auto *s = (PCANSI_STRING)arg;
                std::string text(s->Buffer ? s->Buffer : "", s->Buffer ? s->Length : 0);
                body = FromNarrow<Ch>(text.c_str(), (int)text.size());
            }
            Emit(out, directive, body);
            break;
        }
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
            out += FromNarrow<Ch>(buffer, -1);
            break;
        }
        case 'n':
            (void)va_arg(args, void *);  // disabled in the runtime: writes nothing
            break;
        case 0:
            p--;  // a lone '%' at the end
            out.append(start, p + 1);
            break;
        default:
            out.append(start, p + 1);
            break;
        }
    }
    return out;
}

template <class Ch> int Store(Ch *buffer, size_t count, const std::basic_string<Ch> &text)
{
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

std::string FormatNarrow(const char *format, va_list args) { return FormatText<char>(format, args); }

} // namespace kern

int _vsnprintf(char *Buffer, size_t Count, const char *Format, va_list ArgList)
{
    return Store(Buffer, Count, FormatText<char>(Format, ArgList));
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
    return Store<char16_t>(Buffer, Count, FormatText<char16_t>(Format, ArgList));
}

int _snwprintf(WCHAR *Buffer, size_t Count, const WCHAR *Format, ...)
{
    va_list args;
    va_start(args, Format);
    int n = _vsnwprintf(Buffer, Count, Format, args);
    va_end(args);
    return n;
}
