#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace velmora::logging {

// One argument of a log message, already reduced to what printf-style placeholders need.
struct FormatArg {
    enum class Kind { text, integer, unsigned_integer, real, boolean };
    Kind kind = Kind::text;
    std::string text;
    long long integer = 0;
    unsigned long long unsigned_integer = 0;
    double real = 0;
    bool boolean = false;
};

template <typename T>
FormatArg make_format_arg(const T& value) {
    using V = std::decay_t<T>;
    FormatArg arg;
    if constexpr (std::is_same_v<V, bool>) {
        arg.kind = FormatArg::Kind::boolean;
        arg.boolean = value;
    } else if constexpr (std::is_enum_v<V>) {
        arg.kind = FormatArg::Kind::integer;
        arg.integer = static_cast<long long>(value);
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        arg.kind = FormatArg::Kind::integer;
        arg.integer = value;
    } else if constexpr (std::is_integral_v<V>) {
        arg.kind = FormatArg::Kind::unsigned_integer;
        arg.unsigned_integer = value;
    } else if constexpr (std::is_floating_point_v<V>) {
        arg.kind = FormatArg::Kind::real;
        arg.real = static_cast<double>(value);
    } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
        arg.text = value.string();
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        arg.text = std::string(std::string_view(value));
    } else {
        arg.text = fmt::format("{}", value);
    }
    return arg;
}

// printf-style formatting that never fails: "%s" shows any value (numbers too, booleans as True/False),
// "%r" quotes texts, "%d", "%.1f" and the other numeric conversions format numbers and show anything
// else as text, "%%" is a percent sign. A placeholder without an argument stays as written.
std::string format_printf(std::string_view format, const std::vector<FormatArg>& args);

template <typename... Args>
std::string format_message(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return std::string(format);
    } else {
        return format_printf(format, std::vector<FormatArg>{make_format_arg(args)...});
    }
}

}  // namespace velmora::logging
