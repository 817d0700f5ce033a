/*
 * Expands printf-style placeholders from a list of arguments whose kinds are known only at run
 * time. The scan copies plain text, cuts out one directive at a time and picks a helper by its
 * conversion letter, taking arguments strictly from left to right. Numeric directives are handed
 * on to fmt; what fmt rejects falls back to the argument's plain text, so a mismatch costs the
 * formatting and not the message.
 */
#include "logging/printf_format.h"

#include <fmt/printf.h>

namespace velmora::logging {
namespace {

std::string as_text(const FormatArg& arg) {
    switch (arg.kind) {
        case FormatArg::Kind::text: return arg.text;
        case FormatArg::Kind::integer: return std::to_string(arg.integer);
        case FormatArg::Kind::unsigned_integer: return std::to_string(arg.unsigned_integer);
        // Gives the shortest text that reads back as the same double: 0.5 stays "0.5", where
        // std::to_string would give "0.500000".
        case FormatArg::Kind::real: return fmt::format("{}", arg.real);
        case FormatArg::Kind::boolean: return arg.boolean ? "True" : "False";
    }
    return {};
}

std::string as_repr(const FormatArg& arg) {
    if (arg.kind != FormatArg::Kind::text) return as_text(arg);
    std::string out = "'";
    for (char c : arg.text) {
        // The escape keeps the closing quote unambiguous: it's becomes 'it\'s'. Other characters,
        // line feeds included, pass unchanged.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// A numeric conversion with its flags, width and precision (`directive` holds all of it, "%" included).
std::string as_number(const std::string& directive, char conversion, const FormatArg& arg) {
    // The letter, not the argument's kind, decides the type given to fmt, and the value is
    // converted to match: 3.7 under "%d" gives 3, and the integer 2 under "%.1f" gives 2.0.
    const bool integral = conversion == 'd' || conversion == 'i' || conversion == 'x' || conversion == 'X' ||
                          conversion == 'o' || conversion == 'u' || conversion == 'c';
    try {
        switch (arg.kind) {
            case FormatArg::Kind::integer:
                return integral ? fmt::sprintf(directive, arg.integer) : fmt::sprintf(directive, static_cast<double>(arg.integer));
            case FormatArg::Kind::unsigned_integer:
                return integral ? fmt::sprintf(directive, arg.unsigned_integer)
                                : fmt::sprintf(directive, static_cast<double>(arg.unsigned_integer));
            case FormatArg::Kind::real:
                return integral ? fmt::sprintf(directive, static_cast<long long>(arg.real)) : fmt::sprintf(directive, arg.real);
            case FormatArg::Kind::boolean:
                return integral ? fmt::sprintf(directive, arg.boolean ? 1 : 0) : fmt::sprintf(directive, arg.boolean ? 1.0 : 0.0);
            case FormatArg::Kind::text: break;
        }
    } catch (const std::exception&) {
    }
    // Reached by texts and after an exception from fmt; flags, width and precision are dropped
    // here.
    return as_text(arg);
}

}  // namespace

std::string format_printf(std::string_view format, const std::vector<FormatArg>& args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // Flags, width, precision and length modifiers, then the conversion letter.
        size_t j = i + 1;
        while (j < format.size() && std::string_view("-+ #0123456789.hlLqjzt").find(format[j]) != std::string_view::npos)
            ++j;
        // The format ends inside a directive, as in "50%": the rest is copied as it stands.
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        const char conversion = format[j];
        // Cut without its letter, which returns once the modifiers are gone: "%5lu" goes from
        // "%5l" to "%5" to "%5u".
        std::string directive(format.substr(i, j - i));
        // Length modifiers mean nothing here: every value already has its full type.
        std::erase_if(directive, [](char m) { return m == 'h' || m == 'l' || m == 'L' || m == 'q' || m == 'j' || m == 'z' || m == 't'; });
        directive += conversion;
        if (next >= args.size()) {
            out.append(format.substr(i, j + 1 - i));
        } else if (conversion == 's') {
            out += as_text(args[next++]);
        } else if (conversion == 'r') {
            out += as_repr(args[next++]);
        } else if (std::string_view("diouxXeEfFgGc").find(conversion) != std::string_view::npos) {
            out += as_number(directive, conversion, args[next++]);
        } else {
            // An unknown letter uses up no argument, so "%y %d" with 7 gives "%y 7".
            out.append(format.substr(i, j + 1 - i));
        }
        i = j + 1;
    }
    return out;
}

}  // namespace velmora::logging
