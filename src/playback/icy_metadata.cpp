/*
 * Separates the metadata that internet radio stations mix into their audio and turns it into clean
 * UTF-8 titles. The interval parsed from the header sets up the demuxer, whose phase, counters and
 * partly filled block carry over from one `feed` call to the next, so the chunks of a connection
 * must arrive in order. A completed block goes to the handler as raw bytes. Finding the title in
 * it and converting its character set are separate, stateless steps.
 */
#include "playback/icy_metadata.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/text.h"

namespace velmora::playback {

namespace {

// Windows-1252 at 0x80-0x9F (0: unassigned, dropped). Stations that are not UTF-8 send this far more often
// than the C1 controls of strict Latin-1, and the rest of both is the same.
constexpr char16_t icy_cp1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The caller passes a valid code point, as nothing here rejects surrogates or values past
// 0x10FFFF. For example, 0x2019 takes the three-byte branch and becomes E2 80 99.
void icy_append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool icy_is_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const util::CodePoint c = util::decode_utf8(text, pos);
        // The size tells a decoding error from a genuine U+FFFD in the text, which takes three
        // bytes in UTF-8 and is accepted.
        if (c.value == util::REPLACEMENT_CHARACTER && c.size == 1) return false;
        pos += c.size;
    }
    return true;
}

// Appends a character of a station's text, without control characters (line breaks and tabs become spaces).
void icy_append_clean(std::string& out, char32_t c) {
    if (c == U'\t' || c == U'\n' || c == U'\r') {
        out.push_back(' ');
    } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
        icy_append_utf8(out, c);
    }
}

bool icy_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool icy_is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool icy_equals_ascii_folded(std::string_view a, std::string_view b) {
    // The sizes are compared first because `std::equal` reads as many characters from `b` as `a`
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Whether the text after a `';` starts the next field (`Key=`) or is the end of the block.
bool icy_closes_field(std::string_view rest) {
    std::size_t pos = 0;
    while (pos < rest.size() && icy_is_blank(rest[pos])) ++pos;
    if (pos == rest.size()) return true;
    const std::size_t key_start = pos;
    while (pos < rest.size() && icy_is_key_char(rest[pos])) ++pos;
    // At least one key character is required, so a title holding `'; =` does not end there.
    return pos > key_start && pos < rest.size() && rest[pos] == '=';
}

// The end (the closing quote) of a quoted value that starts at `start`.
std::size_t icy_quoted_value_end(std::string_view text, std::size_t start) {
    std::size_t last_close = std::string_view::npos;
    for (auto at = text.find("';", start); at != std::string_view::npos; at = text.find("';", at + 1)) {
        // In `StreamTitle='A';B';StreamUrl='x';` the first `';` is followed by `B'`, which is no
        // key, so it stays in the title. The second is followed by `StreamUrl=` and ends the
        // value, giving `A';B`.
        if (icy_closes_field(text.substr(at + 2))) return at;
        last_close = at;
    }
    // No candidate was followed by a field or the end of the block, so the last one seen is the
    // best guess.
    if (last_close != std::string_view::npos) return last_close;
    // No `';` at all: a value closed by a last quote, or cut short.
    std::size_t end = text.size();
    while (end > start && (icy_is_blank(text[end - 1]) || text[end - 1] == ';')) --end;
    // The opening quote lies before `start`, so it cannot be mistaken for the closing one. Without
    // a closing quote the value runs to the end of the text.
    return end > start && text[end - 1] == '\'' ? end - 1 : text.size();
}

}  // namespace

std::optional<std::size_t> parse_icy_metaint(std::string_view header_value) {
    while (!header_value.empty() && icy_is_blank(header_value.front())) header_value.remove_prefix(1);
    while (!header_value.empty() && icy_is_blank(header_value.back())) header_value.remove_suffix(1);
    if (header_value.empty() || header_value.front() < '0' || header_value.front() > '9') return std::nullopt;
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(header_value.data(), header_value.data() + header_value.size(), value);
    // Overflow is reported through `error`, while trailing text such as in `16000x` leaves `end`
    // short of the value's end.
    if (error != std::errc() || end != header_value.data() + header_value.size()) return std::nullopt;
    // Zero must not get through, because the demuxer takes it to mean that the body has no
    // metadata at all.
    if (value == 0 || value > ICY_MAX_METAINT) return std::nullopt;
    return value;
}

IcyDemuxer::IcyDemuxer(std::size_t metaint, MetadataHandler on_metadata)
    : metaint_(metaint), on_metadata_(std::move(on_metadata)), audio_left_(metaint) {}

std::string IcyDemuxer::feed(std::string_view chunk) {
    std::string audio;
    feed(chunk, audio);
    return audio;
}

void IcyDemuxer::feed(std::string_view chunk, std::string& audio) {
    if (metaint_ == 0) {
        audio.append(chunk);
        return;
    }
    // With an interval of 8192, a first chunk of 10000 bytes gives 8192 audio bytes, a length byte
    // of, say, 2, a block of 32 bytes and 1775 more audio bytes. `audio_left_` is then 6417 for
    // the next call.
    while (!chunk.empty()) {
        switch (phase_) {
        case Phase::audio: {
            const std::size_t n = std::min(audio_left_, chunk.size());
            audio.append(chunk.substr(0, n));
            chunk.remove_prefix(n);
            audio_left_ -= n;
            if (audio_left_ == 0) phase_ = Phase::length;
            break;
        }
        case Phase::length:
            // The cast to unsigned keeps length bytes from 0x80 up from turning negative. The
            // largest, 255, gives 4080 bytes, exactly the capacity of `block_`.
            block_size_ = static_cast<std::size_t>(static_cast<unsigned char>(chunk.front())) * 16;
            block_filled_ = 0;
            chunk.remove_prefix(1);
            if (block_size_ == 0) {
                phase_ = Phase::audio;
                audio_left_ = metaint_;
            } else {
                phase_ = Phase::metadata;
            }
            break;
        case Phase::metadata: {
            const std::size_t n = std::min(block_size_ - block_filled_, chunk.size());
            std::memcpy(block_.data() + block_filled_, chunk.data(), n);
            chunk.remove_prefix(n);
            block_filled_ += n;
            // The block continues in a later chunk; `block_filled_` remembers where to go on.
            if (block_filled_ < block_size_) break;
            // The state for the next audio run is set before the handler is called, and the
            // block's bytes stay in `block_` until the next block overwrites them.
            phase_ = Phase::audio;
            audio_left_ = metaint_;
            std::string_view block(block_.data(), block_size_);
            while (!block.empty() && block.back() == '\0') block.remove_suffix(1);
            if (!block.empty() && on_metadata_) on_metadata_(block);
            break;
        }
        }
    }
}

std::optional<std::string> icy_stream_title(std::string_view metadata) {
    metadata = metadata.substr(0, metadata.find('\0'));
    std::size_t pos = 0;
    // Each turn moves `pos` past at least one `=`, so the loop ends on malformed text too.
    while (pos < metadata.size()) {
        while (pos < metadata.size() && (icy_is_blank(metadata[pos]) || metadata[pos] == ';')) ++pos;
        const std::size_t equals = metadata.find('=', pos);
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = metadata.substr(pos, equals - pos);
        std::size_t value_start = equals + 1;
        std::size_t value_end = 0;
        if (value_start < metadata.size() && metadata[value_start] == '\'') {
            ++value_start;
            value_end = icy_quoted_value_end(metadata, value_start);
            // For a value cut short this lands one past the end of the text, which the loop
            // condition copes with.
            pos = value_end + 1;
        } else {
            // An unquoted value ends at the first `;`; `min` turns a failed search into the end of
            // the text.
            value_end = std::min(metadata.find(';', value_start), metadata.size());
            pos = value_end;
        }
        if (icy_equals_ascii_folded(key, "StreamTitle"))
            return icy_text(metadata.substr(value_start, value_end - value_start));
    }
    return std::nullopt;
}

std::string icy_text(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    // The encoding is decided for the text as a whole: a single invalid sequence makes every byte
    // count as Windows-1252.
    if (icy_is_utf8(raw)) {
        for (std::size_t pos = 0; pos < raw.size();) {
            const util::CodePoint c = util::decode_utf8(raw, pos);
            icy_append_clean(out, c.value);
            pos += c.size;
        }
    } else {
        for (const char byte : raw) {
            const auto value = static_cast<unsigned char>(byte);
            if (value >= 0x80 && value <= 0x9F) {
                // Byte 0x92, for example, maps to U+2019, a curly apostrophe. The mapped
                // characters skip `icy_append_clean` because the table holds no control
                // characters.
                if (const char16_t mapped = icy_cp1252_high[value - 0x80]) icy_append_utf8(out, mapped);
            } else {
                // Outside 0x80-0x9F the byte value is the code point itself: 0xE9 is U+00E9 and is
                // written as C3 A9.
                icy_append_clean(out, value);
            }
        }
    }
    // Trimming comes last, since line breaks and tabs at the ends have only now become spaces.
    return util::trim(out);
}

}  // namespace velmora::playback
