/*
 * Compares the bot's help answer with the expected text, line by line and in order, for private
 * and channel profiles. The expected answer is put together from blocks: an introduction for the
 * mode, the shared playback lines, the menu hints and, for administrators on Windows, the update
 * lines. help_reply() builds a fresh controller from a stored configuration, sends it one help
 * word and splits the single reply into lines. Comparing whole vectors means that a missing, extra
 * or moved line fails the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_controller.h"
#include "support/fake_command_host.h"

using velmora::commands::CommandController;
using velmora::config::Json;
using velmora::teamtalk::TeamTalkUser;
using velmora::testing::FakeCommandHost;

namespace {

// Keeps empty lines, since the help uses them as separators: "a\n\nb" gives "a", "" and "b". A
// text without a line break gives one entry, and a final line break adds an empty one.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        // On the last line end is npos, so the length is far too large. substr cuts it off at the
        // end of the text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// Shared by both modes. The empty first and last entries are the blank lines that set this block
// off from the introduction and the menu hints. Neighbouring literals without a comma between them
// form one long line, so a comma added there would split it in two.
const std::vector<std::string> PLAYBACK_LINES{
    "",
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
    "canal, podcast ou outra lista estiver em reprodução, também pergunta se deseja baixar a lista ou somente o item "
    "atual.",
    "random ou rand: ativa ou desativa o modo aleatório de listas.",
    "q ou queue: abre a fila de reprodução, com opções para listar itens ou reproduzir a fila em ordem.",
    "q remover 2 5: remove os itens 2 e 5 da fila.",
    "q mover 5 1: move o item 5 da fila para a posição 1.",
    "f ou favoritos: abre o menu de favoritos, com opções para listar ou reproduzir todos os favoritos.",
    "f add ou favoritos add: adiciona o item atual aos favoritos. Se uma lista estiver em reprodução, pergunta se "
    "deseja adicionar a lista ou somente o item atual.",
    "f remove ou favoritos remove: remove o item atual dos favoritos. Se uma lista estiver em reprodução, pergunta se "
    "deseja remover a lista ou somente o item atual.",
    "",
};

// Starts with an empty entry because the menu hints before it do not end with one.
const std::vector<std::string> ADMIN_LINES{"", "Comandos administrativos:", "update: verifica e instala atualização do bot."};

// The full answer for a profile that talks in private, which is also the expected one when the
// stored mode is not recognised.
std::vector<std::string> private_help() {
    std::vector<std::string> lines{
        "Ajuda do Velmora-bot:",
        "",
        "Como falar comigo neste perfil:",
        "Este perfil atende por mensagem privada.",
        "Envie comandos ou links diretamente para o bot. Também aceito comandos começando com /.",
    };
    lines.insert(lines.end(), PLAYBACK_LINES.begin(), PLAYBACK_LINES.end());
    lines.insert(lines.end(), {
        "Menus:",
        "Responda com o número desejado.",
        "Use s ou stop para cancelar.",
        "Em listas de mídia, use f e o número, por exemplo f 1, para alternar favorito.",
        "Em listas de mídia, use q e o número, por exemplo q 1, para adicionar vídeos, músicas ou episódios à fila.",
        "Menus com mais de 10 opções são divididos em páginas.",
        "Em menus comuns, use 0 e o número da página, por exemplo 0 5, para ir direto para uma página.",
        "No menu, você também escolhe se os resultados continuam automaticamente ou param após a faixa selecionada.",
    });
    return lines;
}

// Here a is the activation word as the bot should print it, already trimmed, and it is repeated in
// every example a user might copy. The reject flag changes just the last line of the introduction,
// which tells whether private messages are still accepted.
std::vector<std::string> channel_help(const std::string& a, bool reject) {
    std::vector<std::string> lines{
        "Ajuda do Velmora-bot:",
        "",
        "Como falar comigo neste perfil:",
        "Este perfil está configurado para atender pelo chat do canal. Comece suas mensagens com " + a + ".",
        "Exemplos: " + a + " p someday nickelback; " + a + " /p someday nickelback; " + a + " s.",
        "Para enviar um link, use o mesmo formato: " + a + " https://www.example.com/watch?v=exemplo.",
        reject ? "Neste perfil, conversas privadas comuns ficam fechadas. Ajuda e comandos administrativos continuam "
                 "disponíveis por privado quando permitido."
               : "Você ainda pode chamar por mensagem privada, mas as respostas normais deste perfil aparecem no canal.",
    };
    lines.insert(lines.end(), PLAYBACK_LINES.begin(), PLAYBACK_LINES.end());
    lines.insert(lines.end(), {
        "Menus:",
        "Quando um menu aparecer no canal, responda usando " + a + " e o número desejado, por exemplo: " + a + " 1.",
        "Use " + a + " s ou " + a + " stop para cancelar.",
        "Em listas de mídia, use " + a + " f 1 para alternar favorito ou " + a + " q 1 para adicionar à fila.",
        "Menus com mais de 10 opções são divididos em páginas.",
        "Em menus comuns, use " + a + " 0 5 para ir direto para a página 5.",
        "No menu, você também escolhe se os resultados continuam automaticamente ou param após a faixa selecionada.",
    });
    return lines;
}

// The administrator lines come last, after the menu hints, in both modes.
std::vector<std::string> with_admin(std::vector<std::string> lines) {
    lines.insert(lines.end(), ADMIN_LINES.begin(), ADMIN_LINES.end());
    return lines;
}

// Returns the lines of the answer that a user of the given name gets to a help word.
std::vector<std::string> help_reply(const Json& stored, const std::string& system, const std::string& username,
                                    const std::string& word = "h") {
    FakeCommandHost host(stored, system);
    CommandController commands(host);
    TeamTalkUser user;
    user.id = 9;
    user.username = username;
    commands.handle(user, word);
    auto replies = host.replies();
    // With no reply, or more than one, a marker such as "<0 replies>" takes the place of the
    // lines. The comparison then fails with a readable cause, and replies[0] is not read from an
    // empty list.
    if (replies.size() != 1) return {"<" + std::to_string(replies.size()) + " replies>"};
    return split(replies[0].text);
}

}  // namespace

// An unknown mode counts as private, and "HELP" works like "h". The update lines need both
// conditions, Windows and an administrator; "Admin" matches the stored "admin" because names are
// compared without regard to case.
TEST(HelpText, PrivateModeEveryLine) {
    const Json admins{{"administration", {{"users", {"admin"}}}}};
    EXPECT_EQ(help_reply(Json::object(), "linux", ""), private_help());
    EXPECT_EQ(help_reply(Json{{"interaction", {{"mode", "anything"}}}}, "linux", "", "HELP"), private_help());
    EXPECT_EQ(help_reply(admins, "linux", "admin"), private_help()) << "no updates outside Windows";
    EXPECT_EQ(help_reply(admins, "windows", "bob"), private_help());
    EXPECT_EQ(help_reply(admins, "windows", "Admin"), with_admin(private_help()));
}

// The mode is stored as "Channel" to show that its case does not matter.
TEST(HelpText, ChannelModeEveryLine) {
    // Builds a channel profile with "admin" as its administrator, leaving the activation word and
    // the private message rule to the caller.
    auto channel = [](Json activation, bool reject) {
        return Json{{"interaction", {{"mode", "Channel"},
                                     {"channel_activation_command", std::move(activation)},
                                     {"reject_private_when_channel", reject}}},
                    {"administration", {{"users", {"admin"}}}}};
    };
    // The blanks around the stored word must not show up in the examples.
    EXPECT_EQ(help_reply(channel("  !bot ", false), "linux", ""), channel_help("!bot", false));
    EXPECT_EQ(help_reply(channel("@velmora", true), "linux", ""), channel_help("@velmora", true));
    // A blank activation word falls back to "@velmora".
    EXPECT_EQ(help_reply(channel("   ", false), "linux", ""), channel_help("@velmora", false));
    // The activation word is printed with the capitals it was stored with, not folded.
    EXPECT_EQ(help_reply(channel("@Velmora", true), "windows", "admin"), with_admin(channel_help("@Velmora", true)));
}
