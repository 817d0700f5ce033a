/*
 * Carries one chat command through up to two menus to a queued job. The command handler replies
 * with the string open_mode_menu returns, and that menu's callback runs choose_mode, which either
 * enqueues at once or opens a second menu whose callback enqueues. The player is read afresh at
 * both steps, and the later snapshot is the one queued.
 */
#include "downloads/download_commands.h"

#include <utility>
#include <vector>

#include "commands/collection_names.h"
#include "menus/menu_coordinator.h"
#include "util/text.h"

namespace velmora::downloads {

namespace {

using teamtalk::TeamTalkUser;

// A key that is missing, not a string or blank after trimming passes to the next one. The contains
// test must come before item[key], because reading an absent key of a const Json is undefined.
std::string first_text(const Json& item, std::string_view fallback) {
    for (const char* key : {"title", "display_title"}) {
        if (item.is_object() && item.contains(key) && item[key].is_string()) {
            std::string value = util::trim(item[key].get<std::string>());
            if (!value.empty()) return value;
        }
    }
    return std::string(fallback);
}

// A radio or a live stream has no end: its download would fill the size cap and hold the queue for hours.
bool download_is_live(const Json& item) {
    // Comparing JSON values of different types gives false rather than throwing, so a numeric
    // `kind` or a `live` holding the text "true" does not count as live.
    if (!item.is_object()) return false;
    if (item.contains("kind") && item["kind"] == "radio") return true;
    return item.contains("live") && item["live"] == true;
}

menus::MenuOptions owned_by(const TeamTalkUser& user) {
    menus::MenuOptions options;
    options.owner_nickname = user.nickname;
    return options;
}

}  // namespace

std::string whole_collection_entry(const Json& collection) {
    return "Baixar " + std::string(commands::collection_name_with_article(commands::item_kind(collection))) + " " +
           first_text(collection, "Sem título");
}

std::string current_item_entry(const Json& item) { return "Baixar somente " + first_text(item, "item atual"); }

DownloadCommands::DownloadCommands(commands::CommandController& commands, commands::PlayerControls& player,
                                   BotDownloadManager& manager)
    : commands_(commands), player_(player), manager_(manager) {
    commands_.register_command({"dl", "download"}, [this](const TeamTalkUser& user, const std::string&) {
        commands_.host().reply(user, open_mode_menu(user));
    });
}

std::optional<DownloadSelection> DownloadCommands::current() {
    return DownloadSelection::from_snapshot(player_.playback_snapshot());
}

std::string DownloadCommands::open_mode_menu(const TeamTalkUser& user) {
    const std::optional<DownloadSelection> selection = current();
    if (!selection) return NOTHING_PLAYING_TEXT;
    if (download_is_live(selection->item)) return LIVE_DOWNLOAD_TEXT;
    std::vector<menus::MenuEntry> entries{"Baixar como áudio", "Baixar como vídeo"};
    return commands_.host().menus().open(
        user.id, DOWNLOAD_MODE_TITLE, std::move(entries),
        [this, user](std::size_t index, const menus::MenuEntry&) {
            // The index follows the order of `entries`: 1 is video, anything else is audio.
            // Reordering the entries means changing this test.
            return choose_mode(user, index == 1 ? MediaMode::video : MediaMode::audio);
        },
        owned_by(user));
}

std::string DownloadCommands::choose_mode(const TeamTalkUser& user, MediaMode mode) {
    // What plays now is what the next menu shows, and what that menu shows is what the job fetches.
    std::optional<DownloadSelection> selection = current();
    // Both refusals are repeated because playback may have stopped or moved to a live stream while
    // the first menu was open.
    if (!selection) return NOTHING_PLAYING_TEXT;
    if (download_is_live(selection->item)) return LIVE_DOWNLOAD_TEXT;
    if (!selection->collection) return manager_.enqueue(user, *selection, mode);
    // The entry texts are built here, before `selection` is moved into the callback below.
    std::vector<menus::MenuEntry> entries{whole_collection_entry(*selection->collection),
                                          current_item_entry(selection->item)};
    return commands_.host().menus().open(
        user.id, DOWNLOAD_SCOPE_TITLE, std::move(entries),
        [this, user, mode, shown = std::move(*selection)](std::size_t index, const menus::MenuEntry&) {
            // The captured selection is const inside the lambda, so the choice is set on a copy.
            // Index 0 is the whole list, matching the first entry.
            DownloadSelection chosen = shown;
            chosen.whole_collection = index == 0;
            return manager_.enqueue(user, chosen, mode);
        },
        owned_by(user));
}

}  // namespace velmora::downloads
