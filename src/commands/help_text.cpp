/*
 * Builds the help reply as one text, worded for the way the profile is addressed: by private
 * message or in the channel behind an activation word. The settings are read from the
 * `interaction` section, where a missing section, a missing key or a value of the wrong type leads
 * to a default instead of an error. The reply is put together in a fixed order: how to address the
 * bot, playback commands, menu rules and, on request, the administrators' part. Nothing is kept
 * between calls, so each reply follows the configuration passed in.
 */
#include "commands/help_text.h"

#include <vector>

#include "util/text.h"

namespace velmora::commands {

namespace {

// Appears only as sample text in the channel instructions.
constexpr const char* SAMPLE_LINK = "https://www.example.com/watch?v=exemplo";

// Gives null both for a missing section and for a missing key, so callers need just one type test
// before they use the value.
config::Json interaction_value(const config::BotConfig& config, std::string_view key) {
    if (!config.has_section("interaction")) return nullptr;
    return config.section("interaction").get_or(key, nullptr);
}

// The entries appear in the reply in this order, one per line. Neighbouring literals without a
// comma between them form a single entry, as in the `dl` text; a comma lost by accident would
// silently join two commands into one line.
const char* const PLAYBACK_LINES[] = {
    "Comandos de reprodução e pesquisa:",
    "h ou help: mostra esta ajuda.",
    "menu: abre as configurações rápidas de serviço, tipo de pesquisa, repetição e modo aleatório.",
    "p ou play: pausa ou continua a reprodução.",
    "p texto ou play texto: pesquisa e abre uma lista numerada.",
    "Link direto: abre um menu com opções adequadas ao tipo de conteúdo encontrado.",
    "s ou stop: para a reprodução ou cancela um menu aberto.",
    "n ou next: toca a próxima faixa.",
    "b ou back: volta para a faixa anterior.",
    "sf: avança a faixa usando o tempo configurado.",
    "sf 30: avança 30 segundos.",
    "sb: retrocede usando o tempo configurado.",
    "sb 30: retrocede 30 segundos.",
    "volume: informa o volume atual.",
    "volume 50: define o volume.",
    "volume +10 ou volume -10: aumenta ou diminui o volume.",
    "timer: informa o tempo atual e o tempo total da faixa.",
    "info: mostra as informações do conteúdo atual.",
    "dl ou download: pergunta se deseja baixar como áudio ou vídeo e envia o arquivo ao canal. Se uma playlist, "
    "canal, podcast ou outra lista estiver em reprodução, também pergunta se deseja baixar a lista ou somente o "
    "item atual.",
    "random ou rand: ativa ou desativa o modo aleatório de listas.",
    "q ou queue: abre a fila de reprodução, com opções para listar itens ou reproduzir a fila em ordem.",
    "q remover 2 5: remove os itens 2 e 5 da fila.",
    "q mover 5 1: move o item 5 da fila para a posição 1.",
    "f ou favoritos: abre o menu de favoritos, com opções para listar ou reproduzir todos os favoritos.",
    "f add ou favoritos add: adiciona o item atual aos favoritos. Se uma lista estiver em reprodução, pergunta se "
    "deseja adicionar a lista ou somente o item atual.",
    "f remove ou favoritos remove: remove o item atual dos favoritos. Se uma lista estiver em reprodução, pergunta "
    "se deseja remover a lista ou somente o item atual.",
};

// Used whenever the mode is not "channel", which includes a profile with no mode set.
const char* const PRIVATE_INTERACTION_LINES[] = {
    "Como falar comigo neste perfil:",
    "Este perfil atende por mensagem privada.",
    "Envie comandos ou links diretamente para o bot. Também aceito comandos começando com /.",
};

// The channel counterpart is written out in `help_text`, because its sentences contain the
// activation command. A change to the menu rules has to be made in both places.
const char* const PRIVATE_MENU_LINES[] = {
    "Menus:",
    "Responda com o número desejado.",
    "Use s ou stop para cancelar.",
    "Em listas de mídia, use f e o número, por exemplo f 1, para alternar favorito.",
    "Em listas de mídia, use q e o número, por exemplo q 1, para adicionar vídeos, músicas ou episódios à fila.",
    "Menus com mais de 10 opções são divididos em páginas.",
    "Em menus comuns, use 0 e o número da página, por exemplo 0 5, para ir direto para uma página.",
};

const char* const CLOSING_MENU_LINE =
    "No menu, você também escolhe se os resultados continuam automaticamente ou param após a faixa selecionada.";

}  // namespace

// The type is tested before the conversion, because get<std::string>() throws on a value that is
// not a string. A number or a text of blanks therefore ends in the default.
std::string activation_command(const config::BotConfig& config) {
    config::Json value = interaction_value(config, "channel_activation_command");
    std::string text = value.is_string() ? util::trim(value.get<std::string>()) : std::string();
    return text.empty() ? DEFAULT_ACTIVATION_COMMAND : text;
}

// Case is ignored but blanks are not: "Channel" selects channel mode, while "channel " with a
// trailing blank counts as private.
bool channel_mode(const config::BotConfig& config) {
    config::Json value = interaction_value(config, "mode");
    return value.is_string() && util::casefold(value.get<std::string>()) == "channel";
}

// Collects the reply line by line and joins it at the end; an empty string in `lines` becomes a
// blank line between two sections.
std::string help_text(const config::BotConfig& config, bool administrative) {
    std::vector<std::string> lines{"Ajuda do Velmora-bot:", ""};
    const bool channel = channel_mode(config);
    const std::string a = activation_command(config);

    if (channel) {
        // The section is looked for before it is opened, and a missing key counts as false. The
        // result only selects the sentence about private messages.
        const bool reject = config.has_section("interaction") &&
                            config.section("interaction").boolean("reject_private_when_channel", false);
        // Composed at run time, since the activation command is woven into the sentences: with the
        // default, the stop example reads "@velmora s".
        lines.insert(lines.end(), {
            "Como falar comigo neste perfil:",
            "Este perfil está configurado para atender pelo chat do canal. Comece suas mensagens com " + a + ".",
            "Exemplos: " + a + " p someday nickelback; " + a + " /p someday nickelback; " + a + " s.",
            "Para enviar um link, use o mesmo formato: " + a + " " + SAMPLE_LINK + ".",
            reject ? "Neste perfil, conversas privadas comuns ficam fechadas. Ajuda e comandos administrativos "
                     "continuam disponíveis por privado quando permitido."
                   : "Você ainda pode chamar por mensagem privada, mas as respostas normais deste perfil aparecem "
                     "no canal.",
        });
    } else {
        lines.insert(lines.end(), std::begin(PRIVATE_INTERACTION_LINES), std::end(PRIVATE_INTERACTION_LINES));
    }

    lines.emplace_back();
    lines.insert(lines.end(), std::begin(PLAYBACK_LINES), std::end(PLAYBACK_LINES));
    lines.emplace_back();

    if (channel) {
        // Every answer in the channel needs the activation command in front, even a bare menu
        // number, so the example becomes "@velmora 1" with the default.
        lines.insert(lines.end(), {
            "Menus:",
            "Quando um menu aparecer no canal, responda usando " + a + " e o número desejado, por exemplo: " + a +
                " 1.",
            "Use " + a + " s ou " + a + " stop para cancelar.",
            "Em listas de mídia, use " + a + " f 1 para alternar favorito ou " + a + " q 1 para adicionar à fila.",
            "Menus com mais de 10 opções são divididos em páginas.",
            "Em menus comuns, use " + a + " 0 5 para ir direto para a página 5.",
        });
    } else {
        lines.insert(lines.end(), std::begin(PRIVATE_MENU_LINES), std::end(PRIVATE_MENU_LINES));
    }
    // Holds in both modes, so it is added after the branch.
    lines.emplace_back(CLOSING_MENU_LINE);

    // The leading empty string sets this section apart, because the line before it ends the menu
    // section without a blank line.
    if (administrative)
        lines.insert(lines.end(), {"", "Comandos administrativos:", "update: verifica e instala atualização do bot."});

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The newline goes before every line but the first, so three lines get two newlines and
        // the reply does not end in one.
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace velmora::commands
