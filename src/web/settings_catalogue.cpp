/*
 * Describes the editable settings in fixed tables and converts their values between form text and
 * stored JSON. The type of the value already stored drives the conversions: field_kind names the
 * input to show, coerce reads typed text into that same type, and value_as_text turns a value back
 * into text. check_range is a separate step for a value already coerced. The tables are built on
 * first use and never change, so the pointers that choices_of and group_of return stay valid while
 * the program runs.
 */
#include "web/settings_catalogue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "util/text.h"

namespace velmora::web {

const std::vector<CatalogueField>& catalogue_fields() {
    // Each row gives section, key and label. Limits quoted in a label, such as -30 to -8 for the
    // loudness, are enforced by check_range, so the two must change together.
    static const std::vector<CatalogueField> fields = {
        {"profile", "auto_start", "Iniciar este perfil com o programa"},
        {"teamtalk", "host", "Servidor TeamTalk"},
        {"teamtalk", "tcp_port", "Porta TCP"},
        {"teamtalk", "udp_port", "Porta UDP"},
        {"teamtalk", "username", "Usuário"},
        {"teamtalk", "password", "Senha"},
        {"teamtalk", "nickname", "Apelido"},
        {"teamtalk", "gender", "Gênero"},
        {"teamtalk", "status_message", "Mensagem de status"},
        {"teamtalk", "channel", "Canal"},
        {"teamtalk", "channel_password", "Senha do canal"},
        {"teamtalk", "reconnect_seconds", "Intervalo de reconexão em segundos"},
        {"interaction", "menu_timeout_seconds", "Tempo para responder menus"},
        {"interaction", "mode", "Onde o bot deve responder"},
        {"interaction", "channel_activation_command", "Chamado do bot no canal"},
        {"interaction", "reject_private_when_channel", "Não aceitar conversa privada neste modo"},
        {"interaction", "log_messages", "Guardar histórico de mensagens deste perfil"},
        {"administration", "users", "Administradores do bot, um por linha"},
        {"services", "search_result_limit", "Limite total de resultados"},
        {"services", "allow_private_media_links", "Aceitar links de mídia de endereços da rede local"},
        {"player", "default_volume", "Volume inicial"},
        {"player", "maximum_volume", "Volume máximo"},
        {"player", "volume_fading", "Transição suave de volume"},
        {"player", "volume_fading_interval", "Intervalo da transição de volume"},
        {"player", "seek_step", "Segundos para avançar ou retroceder"},
        {"playback", "normalize_loudness", "Igualar o volume entre as faixas"},
        {"playback", "loudness_target_lufs", "Volume de referência em LUFS (de -30 a -8)"},
        {"playback", "duck_percent", "Volume da música enquanto alguém fala, em % (0 desliga)"},
        {"playback", "duck_release_ms", "Espera para a música voltar após a fala, em milissegundos"},
        {"playback", "duck_ignore", "Apelidos que não abaixam a música, um por linha"},
        {"favorites", "scope", "Lista de favoritos"},
        {"queue", "scope", "Fila de reprodução"},
        {"downloads", "uploaded_file_ttl_seconds", "Tempo dos arquivos no canal, em segundos"},
        {"downloads", "audio_format", "Formato preferido para áudio"},
        {"downloads", "video_format", "Formato preferido para vídeo"},
    };
    return fields;
}

const std::vector<FieldChoices>& catalogue_choices() {
    // Labels and stored values run in step: "Feminino" is second in its list and stands for
    // "female", second in the other. Adding or moving an entry in one list means doing the same in
    // the other.
    static const std::vector<FieldChoices> choices = {
        {"teamtalk", "gender", {"Masculino", "Feminino", "Neutro"}, {"male", "female", "neutral"}},
        {"favorites", "scope", {"Individual por usuário", "Global"}, {"user", "global"}},
        {"queue", "scope", {"Individual por usuário", "Global"}, {"user", "global"}},
        {"interaction", "mode", {"Mensagem privada", "Mensagens do canal"}, {"private", "channel"}},
        {"downloads", "audio_format", {"mp3", "m4a", "opus", "wav"}, {"mp3", "m4a", "opus", "wav"}},
        {"downloads", "video_format", {"mp4", "mkv", "webm"}, {"mp4", "mkv", "webm"}},
    };
    return choices;
}

const std::vector<FieldGroup>& field_groups() {
    // Every section used in catalogue_fields appears in exactly one group. A new section must be
    // added here too, or group_of answers null for it.
    static const std::vector<FieldGroup> groups = {
        {"Geral", {"profile", "teamtalk", "downloads", "administration"}, "general"},
        {"Interação", {"interaction"}, "interaction"},
        {"Pesquisa", {"queue", "services", "favorites"}, "search"},
        {"Reprodução", {"player", "playback"}, "player"},
    };
    return groups;
}

const std::vector<ConnectionField>& connection_fields() {
    using V = ConnectionField::Value;
    // These keys belong to the "teamtalk" section. "encrypted" is listed here but has no row in
    // catalogue_fields, while both passwords are marked secret.
    static const std::vector<ConnectionField> fields = {
        {"host", "Endereço do servidor", V::text},
        {"tcp_port", "Porta TCP", V::integer},
        {"udp_port", "Porta UDP", V::integer},
        {"encrypted", "Conexão criptografada", V::boolean},
        {"username", "Usuário", V::text},
        {"password", "Senha", V::secret},
        {"nickname", "Apelido", V::text},
        {"gender", "Gênero", V::gender},
        {"status_message", "Mensagem de status", V::text},
        {"channel", "Caminho do canal", V::channel_path},
        {"channel_password", "Senha do canal", V::secret},
        {"reconnect_seconds", "Intervalo de reconexão em segundos", V::integer},
    };
    return fields;
}

const std::vector<std::string_view>& hidden_optional_keys() {
    static const std::vector<std::string_view> keys = {
        "host", "channel", "password", "tcp_port", "udp_port", "username", "encrypted", "channel_password",
        "reconnect_seconds"};
    return keys;
}

// Null means that the setting takes a free value instead of one from a fixed list.
const FieldChoices* choices_of(std::string_view section, std::string_view key) {
    for (const auto& c : catalogue_choices()) {
        if (c.section == section && c.key == key) return &c;
    }
    return nullptr;
}

// Returns the first group that names the section, or null when none does.
const FieldGroup* group_of(std::string_view section) {
    for (const auto& g : field_groups()) {
        if (std::find(g.sections.begin(), g.sections.end(), section) != g.sections.end()) return &g;
    }
    return nullptr;
}

bool kept_out_of_lists(std::string_view section, std::string_view key) {
    if (section != "teamtalk") return false;
    const auto& hidden = hidden_optional_keys();
    // The nine hidden keys and the three named here cover all twelve rows of connection_fields, so
    // a connection field added there needs a place here as well to be kept out.
    return std::find(hidden.begin(), hidden.end(), key) != hidden.end() || key == "gender" || key == "nickname" ||
           key == "status_message";
}

std::string field_kind(std::string_view section, std::string_view key, const config::Json& stored) {
    // Asked before the type: a choice is stored as a string and would otherwise be reported as
    // "text".
    if (choices_of(section, key)) return "choice";
    if (stored.is_boolean()) return "bool";  // before integers: JSON keeps them apart, the rule keeps the order
    if (stored.is_number_integer()) return "int";
    if (stored.is_number_float()) return "float";
    if (stored.is_array()) return "list";
    // Strings end here, and so does null.
    return "text";
}

// Accepts entries separated by commas or line breaks and keeps the first spelling of each: "Ana,
// ana, Bia" gives "Ana" and "Bia", in the order typed. An entry therefore cannot contain a comma.
config::Json coerce_list(std::string_view text) {
    std::string joined(text);
    std::replace(joined.begin(), joined.end(), ',', '\n');
    config::Json entries = config::Json::array();
    std::set<std::string> seen;
    for (const auto& line : util::split_lines(joined)) {
        std::string entry = util::trim(line);
        if (entry.empty()) continue;
        // The set holds the case-folded form for comparing, while the list receives the text as
        // typed.
        if (!seen.insert(util::casefold(entry)).second) continue;
        entries.push_back(entry);
    }
    return entries;
}

namespace {

config::Json parse_integer(std::string_view text) {
    const std::string trimmed = util::trim(text);
    std::string_view digits = trimmed;
    // from_chars reads a minus sign but not a plus, so "+5" has its sign removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // All the text must be used: "5.0" stops at the point and "12a" at the letter, and both are
    // refused. Blank text and numbers beyond 64 bits are refused too.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw CoercionError("O valor \"" + trimmed + "\" não é um número inteiro.");
    return value;
}

config::Json parse_fraction(std::string_view text) {
    const std::string trimmed = util::trim(text);
    std::string_view digits = trimmed;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars also reads "inf" and "nan", which the finite check turns away. The decimal sign
    // is a point, so "0,5" stops at the comma and is refused.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value))
        throw CoercionError("O valor \"" + trimmed + "\" não é um número.");
    return value;
}

}  // namespace

// Only the type of the stored value matters, not its content, so a setting keeps its JSON type
// through an edit: with 1.5 stored, typing "3" gives the fraction 3.0 and not an integer.
config::Json coerce(const config::Json& stored, std::string_view text) {
    if (stored.is_array()) return coerce_list(text);
    if (stored.is_boolean()) {
        const std::string folded = util::casefold(util::trim(text));
        // Any other text, blank included, counts as false and raises no error, unlike the number
        // branches.
        return folded == "1" || folded == "sim" || folded == "s" || folded == "true";
    }
    if (stored.is_number_integer()) return parse_integer(text);
    if (stored.is_number_float()) return parse_fraction(text);
    // Kept exactly as typed, without trimming, so spaces at either end survive. A stored null also
    // leads here and becomes a string.
    return std::string(text);
}

void check_range(std::string_view section, std::string_view key, const config::Json& value) {
    struct Range {
        std::string_view section, key;
        int low, high;
    };
    static constexpr Range ranges[] = {
        {"playback", "loudness_target_lufs", -30, -8},
        {"playback", "duck_percent", 0, 100},
        {"playback", "duck_release_ms", 0, 60000},
    };
    // Only numbers are checked; other types, and settings without a row above, pass.
    if (!value.is_number()) return;
    for (const auto& range : ranges) {
        if (range.section != section || range.key != key) continue;
        // Compared as a fraction with both ends included: -30 is accepted for the loudness and
        // -30.5 is refused, with nothing rounded first.
        const double number = value.get<double>();
        if (number < range.low || number > range.high)
            throw CoercionError("O valor deve estar entre " + std::to_string(range.low) + " e " +
                                std::to_string(range.high) + ".");
    }
}

std::string value_as_text(const config::Json& value) {
    if (value.is_null()) return "";
    // Returned before dump is reached, which would put quotes around the text.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string joined;
        for (const auto& entry : value) {
            if (!joined.empty()) joined += '\n';
            // One entry per line, the form coerce_list reads back: "Ana" and "Bia" become two
            // lines.
            joined += value_as_text(entry);
        }
        return joined;
    }
    // coerce reads "true" back as true, and "false" as false because it is none of the accepted
    // words.
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return value.dump();
}

}  // namespace velmora::web
