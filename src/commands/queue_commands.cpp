// The play queue in chat: q/queue with its menus and its remove and move extras, the "q" letter action,
// playing the queue in order, and the player's next queued item. Also the ListCommands front.
#include <algorithm>
#include <charconv>

#include "commands/collection_names.h"
#include "commands/item_fields.h"
#include "commands/list_commands_core.h"
#include "logging/logger.h"
#include "util/text.h"

namespace velmora::commands {

namespace {

using User = teamtalk::TeamTalkUser;

constexpr const char* QUEUE_PLAY_FAILED_TEXT = "Não foi possível reproduzir a fila.";
constexpr const char* QUEUE_ENTRY_REMOVED_TEXT = "Item removido da fila.";
constexpr const char* QUEUE_REMOVE_USAGE_TEXT = "Informe os números dos itens da fila, por exemplo: q remover 2 5.";
constexpr const char* QUEUE_MOVE_USAGE_TEXT =
    "Informe o número do item e a nova posição, por exemplo: q mover 5 1.";
constexpr const char* QUEUE_POSITION_MISSING_TEXT = "Essa posição não existe na fila.";
// Playing the queue re-reads it when the first entry was removed while its stream was being prepared.
constexpr int QUEUE_PLAY_ATTEMPTS = 3;

// Keeps the queue's order, so an index into the result is also the index into entries; the items
// menu relies on that.
Items items_of(const std::vector<lists::QueueEntry>& entries) {
    Items items;
    items.reserve(entries.size());
    for (const auto& entry : entries) items.push_back(entry.item);
    return items;
}

// A number a user wrote for a list position (1 and up); nothing for anything else, or one too long to
// be a position.
std::optional<std::size_t> position_number(std::string_view word) {
    // Nine digits at most give 999999999, which fits a 32-bit size_t, so the unchecked from_chars
    // below cannot overflow. Signs and mixed words such as "+2" or "2x" are refused here.
    if (word.empty() || word.size() > 9 || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::size_t value = 0;
    std::from_chars(word.data(), word.data() + word.size(), value);
    // "0" and "000" are refused because callers subtract 1 to index the list, and 0 would wrap
    // around in an unsigned type.
    if (value == 0) return std::nullopt;
    return value;
}

}  // namespace

// Holds a kind and a title but no entries; play_queue passes it along with the list as the
// collection being played.
Json queue_collection() { return Json{{"kind", "queue"}, {"title", "Fila"}}; }
Json favorites_collection() { return Json{{"kind", "favorites"}, {"title", "Favoritos"}}; }

// ---- ListCommands --------------------------------------------------------------------------------

ListCommands::ListCommands(CommandController& controller, MediaCommands& media,
                           std::shared_ptr<lists::FavoritesStore> favorites, std::shared_ptr<lists::MediaQueueStore> queue)
    : core_(std::make_shared<Core>(media.core(), std::move(favorites), std::move(queue))) {
    // The handler shares ownership of the core, so a call that is running or arrives late still
    // finds it alive; closed() then makes it do nothing.
    controller.register_command({"q", "queue"}, [core = core_](const User& user, const std::string& argument) {
        if (!core->closed()) core->media->reply(user, core->queue_command(user, argument));
    });
    // Favorites live in the database: read and written on a command worker, never on the session loop.
    controller.register_command({"f", "favoritos"}, [core = core_](const User& user, const std::string& argument) {
        if (core->closed()) return;
        core->media->controller.submit_reply(user, "command f", [core, user, argument](std::stop_token) {
            return core->closed() ? std::string() : core->favorites_command(user, argument);
        });
    });
    media.set_list_actions(core_->actions());
}

// The registered handlers can keep the core alive beyond this object, so destruction closes it
// explicitly instead of relying on the last reference going away.
ListCommands::~ListCommands() { core_->close(); }

ListCommands::QueuedItem ListCommands::pop_queued_item(const std::string& identity) {
    return core_->pop_queued_item(identity);
}

std::function<ListCommands::QueuedItem(const std::string&)> ListCommands::queue_provider() const {
    // Holds the core weakly: the returned function may outlive this object, and then it answers as
    // if the queue were empty.
    return [weak = std::weak_ptr<Core>(core_)](const std::string& identity) -> QueuedItem {
        auto core = weak.lock();
        if (!core) return std::nullopt;
        return core->pop_queued_item(identity);
    };
}

// ---- Core ----------------------------------------------------------------------------------------

ListCommands::Core::Core(std::shared_ptr<MediaCommands::Core> media_, std::shared_ptr<lists::FavoritesStore> favorites_,
                         std::shared_ptr<lists::MediaQueueStore> queue_)
    : media(std::move(media_)), favorites(std::move(favorites_)), queue(std::move(queue_)) {}

ListActions ListCommands::Core::actions() {
    // Weak: the media commands keep these hooks, and this core keeps the media commands.
    std::weak_ptr<Core> weak = weak_from_this();
    ListActions actions;
    actions.favorite_state = [weak](const User& user, const Json& item) -> std::optional<bool> {
        auto core = weak.lock();
        return core ? core->favorite_state(user, item) : std::nullopt;
    };
    actions.toggle_favorite = [weak](const User& user, const Json& item) -> std::string {
        auto core = weak.lock();
        if (!core || core->closed()) return {};
        // The favorites live in the database: toggled on a command worker, which answers.
        core->media->controller.submit_reply(user, "alternar favorito", [weak, user, item](std::stop_token) {
            auto held = weak.lock();
            return held && !held->closed() ? held->toggle_favorite(user, item) : std::string();
        });
        // No text yet: the outcome is known once the job has run, and the job's reply carries it.
        return {};
    };
    actions.add_to_queue = [weak](const User& user, const Json& item) -> std::string {
        auto core = weak.lock();
        return core ? core->add_to_queue(user, item) : std::string();
    };
    actions.queue_identity = [weak](const User& user) -> std::string {
        auto core = weak.lock();
        return core ? core->queue_identity(user) : std::string();
    };
    return actions;
}

// Besides giving the key, this remembers who is behind it, so pop_queued_item can later tell that
// user about a dropped entry. A newer call for the same key replaces the user, and an empty key is
// returned without being recorded.
std::string ListCommands::Core::queue_identity(const User& user) {
    std::string identity = queue->key(user.username);
    if (!identity.empty()) {
        std::lock_guard lock(owners_mutex_);
        queue_owners_[identity] = user;
    }
    return identity;
}

std::optional<ListCommands::Core::User> ListCommands::Core::queue_owner(const std::string& identity) {
    std::lock_guard lock(owners_mutex_);
    auto it = queue_owners_.find(identity);
    if (it == queue_owners_.end()) return std::nullopt;
    return it->second;
}

std::string ListCommands::Core::add_to_queue(const User& user, const Json& item) {
    if (is_collection(item) || lists::is_list_pseudo_collection(item)) return QUEUE_ONLY_SINGLE_ITEMS_TEXT;
    const std::string key = queue->key(user.username);
    if (key.empty()) return QUEUE_IDENTITY_MISSING_TEXT;
    const std::size_t count = queue->add(key, item);
    return "Item adicionado à fila. Total na fila: " + std::to_string(count) + ".";
}

std::string ListCommands::Core::queue_command(const User& user, const std::string& argument) {
    const std::string key = queue->key(user.username);
    if (key.empty()) return QUEUE_IDENTITY_MISSING_TEXT;
    std::string spaced = argument;
    std::replace(spaced.begin(), spaced.end(), ',', ' ');  // "q remover 2,5" reads as "2 5"
    const auto words = util::split_words(spaced);
    const std::string action = words.empty() ? std::string() : util::casefold(words.front());
    // These are views, valid while spaced and words exist; both helpers finish with them before
    // this method returns. The empty case needs its own branch because begin() + 1 would pass the
    // end.
    const std::vector<std::string_view> numbers(words.empty() ? words.end() : words.begin() + 1, words.end());
    if (action == "remover" || action == "remove") return remove_queue_entries(key, numbers);
    if (action == "mover" || action == "move") return move_queue_entry(key, numbers);
    // An unknown word is no error: "q" alone and "q abc" both open the menu.
    return queue_menu(user, key);
}

std::string ListCommands::Core::queue_menu(const User& user, const std::string& key) {
    if (queue->count(key) == 0) return QUEUE_EMPTY_TEXT;
    auto self = shared_from_this();
    // The lambda owns copies of the user and key and a share of the core, since it runs after this
    // method has returned. choice follows the order of the two labels below. The queue may have
    // changed by then, so both branches check again for an empty one.
    auto on_select = [self, user, key](std::size_t choice, const Json&) -> std::string {
        if (choice == 0) return self->queue_items_menu(user, key);
        self->media->start(user, "Preparando fila...", "reproduzir a fila", fixed_text(QUEUE_PLAY_FAILED_TEXT),
                           [self, user, key](std::stop_token stop) { return self->play_queue(user, key, stop); });
        return {};
    };
    return media->open_menu(user, "Fila de reprodução:", Items{"Listar itens da fila", "Reproduzir fila em ordem"},
                            std::move(on_select));
}

std::string ListCommands::Core::queue_items_menu(const User& user, const std::string& key) {
    const std::vector<lists::QueueEntry> entries = queue->list(key);
    if (entries.empty()) return QUEUE_EMPTY_TEXT;
    auto self = shared_from_this();
    // Indexes the entries as they were when the menu opened, so a choice still means the line the
    // user saw even after the queue changed.
    auto on_select = [self, user, key, entries](std::size_t index, const Json&) {
        return self->queue_entry_menu(user, key, entries.at(index));
    };
    return media->open_menu(user, "Itens da fila:", items_of(entries), std::move(on_select),
                            media->letter_actions(user, false));
}

std::string ListCommands::Core::queue_entry_menu(const User& user, const std::string& key,
                                                 const lists::QueueEntry& entry) {
    auto self = shared_from_this();
    auto on_select = [self, user, key, entry](std::size_t choice, const Json&) -> std::string {
        if (choice == 0) {
            self->media->start_single(user, entry.item);
            return {};
        }
        // By id: the entry shown, wherever earlier removals moved it.
        return self->queue->take(key, entry.id) ? QUEUE_ENTRY_REMOVED_TEXT : QUEUE_ENTRY_MISSING_TEXT;
    };
    return media->open_menu(user, "O que deseja fazer com " + item_title(entry.item) + "?",
                            Items{"Reproduzir somente", "Remover da fila"}, std::move(on_select));
}

// Lists the queue, prepares its first stream, then takes the listed entries and hands them over,
// putting them back if that fails. Example: with ids 1, 2, 3 queued, id 1 is removed during
// preparation. The take gives 2 and 3, whose front differs from 1, so both go back and the next
// attempt prepares 2.
std::string ListCommands::Core::play_queue(const User& user, const std::string& key, std::stop_token stop) {
    for (int attempt = 0; attempt < QUEUE_PLAY_ATTEMPTS; ++attempt) {
        const std::vector<lists::QueueEntry> entries = queue->list(key);
        if (entries.empty()) return QUEUE_EMPTY_TEXT;
        // The queue stays untouched until the first stream is ready.
        ResolvedStream resolved = media->resolve(items_of(entries), 0, stop);
        // Nothing has been taken yet, so a stop here has nothing to restore.
        if (stop.stop_requested()) return {};
        std::vector<std::uint64_t> ids;
        for (const auto& entry : entries) ids.push_back(entry.id);
        // Entries queued meanwhile stay for later; entries removed meanwhile are not taken.
        std::vector<lists::QueueEntry> taken = queue->take_all_of(key, ids);
        if (taken.empty()) return QUEUE_EMPTY_TEXT;
        if (taken.front().id != entries.front().id) {
            queue->restore(key, std::move(taken));  // the prepared entry was removed: prepare the new first
            continue;
        }
        resolved.index = 0;
        bool handed = false;
        try {
            // items_of copies the items, leaving taken whole for the restore calls below.
            handed = media->play_list(user, items_of(taken), resolved, queue_collection(), true);
        } catch (...) {
            // Without this a throwing player call would lose the entries, which have already left
            // the queue. The error still goes on to the caller.
            queue->restore(key, std::move(taken));
            throw;
        }
        if (!handed) {
            queue->restore(key, std::move(taken));  // the user was told; the entries wait for another try
            return {};
        }
        return "Preparando fila com " + std::to_string(taken.size()) + " itens...";
    }
    // Reached when the first entry taken differed from the prepared one in all three attempts; the
    // taken entries were put back each time.
    return QUEUE_PLAY_FAILED_TEXT;
}

// Finds the next entry whose stream can be prepared, and returns its item with that stream.
// Entries that fail are removed and their owner, if known, is told. Nothing is returned when the
// queue is empty, the core is closing, or the tries run out.
ListCommands::QueuedItem ListCommands::Core::pop_queued_item(const std::string& identity) {
    // Each failing entry leaves the queue, so this ends after at most the entries there now (plus one
    // for an entry another thread took meanwhile).
    const std::size_t tries = queue->count(identity) + 1;
    for (std::size_t attempt = 0; attempt < tries && !closed(); ++attempt) {
        const std::optional<lists::QueueEntry> next = queue->peek_next(identity);
        if (!next) return std::nullopt;
        ResolvedStream resolved;
        try {
            resolved = media->resolve(Items{next->item}, 0, media->stop_token());
        } catch (...) {
            // A failure while closing says nothing about the item, so the entry stays queued and
            // no one is told.
            if (closed()) return std::nullopt;
            vlog::warning("Item da fila %s descartado após falhas de preparação: %s", identity, describe_failure());
            const std::string text = playback_error_text(current_failure_text()) + " Item removido da fila: " +
                                     item_title(next->item) + ".";
            // If the entry is already gone, its removal is not announced a second time. The owner
            // is known once queue_identity has run for this key.
            if (queue->take(identity, next->id))
                if (auto owner = queue_owner(identity)) media->reply(*owner, text);
            continue;
        }
        // Taken by id: an entry a user removed while its stream was prepared is not played.
        if (auto taken = queue->take(identity, next->id)) return std::make_pair(taken->item, resolved.stream);
    }
    return std::nullopt;
}

std::string ListCommands::Core::remove_queue_entries(const std::string& key,
                                                     const std::vector<std::string_view>& numbers) {
    std::vector<std::size_t> positions;
    // All words are parsed before the queue is read, so one bad word, as in "2 x", rejects the
    // whole request.
    for (std::string_view word : numbers) {
        const auto position = position_number(word);
        if (!position) return QUEUE_REMOVE_USAGE_TEXT;
        positions.push_back(*position);
    }
    if (positions.empty()) return QUEUE_REMOVE_USAGE_TEXT;
    const std::vector<lists::QueueEntry> entries = queue->list(key);
    if (entries.empty()) return QUEUE_EMPTY_TEXT;
    std::vector<std::uint64_t> ids;
    // Every position becomes an id from the same listing before anything is removed. For "2 5"
    // these are the ids at indexes 1 and 4, so taking the second entry does not shift what 5
    // means.
    for (std::size_t position : positions) {
        if (position > entries.size()) return QUEUE_ENTRY_MISSING_TEXT;  // nothing removed
        ids.push_back(entries[position - 1].id);
    }
    // Counts what was really taken, which may be fewer than asked if entries left the queue after
    // the listing.
    const std::size_t removed = queue->take_all_of(key, ids).size();
    if (removed == 0) return QUEUE_ENTRY_MISSING_TEXT;
    if (removed == 1) return QUEUE_ENTRY_REMOVED_TEXT;
    return std::to_string(removed) + " itens removidos da fila.";
}

std::string ListCommands::Core::move_queue_entry(const std::string& key, const std::vector<std::string_view>& numbers) {
    if (numbers.size() != 2) return QUEUE_MOVE_USAGE_TEXT;
    const auto from = position_number(numbers[0]);
    const auto to = position_number(numbers[1]);
    if (!from || !to) return QUEUE_MOVE_USAGE_TEXT;
    const std::vector<lists::QueueEntry> entries = queue->list(key);
    if (entries.empty()) return QUEUE_EMPTY_TEXT;
    if (*from > entries.size()) return QUEUE_ENTRY_MISSING_TEXT;
    if (*to > entries.size()) return QUEUE_POSITION_MISSING_TEXT;
    // Position 5 to 1 moves the id at index 4 to index 0. The entry is named by id because the
    // queue may have changed since the listing; a false result is reported as a missing entry.
    if (!queue->move(key, entries[*from - 1].id, *to - 1)) return QUEUE_ENTRY_MISSING_TEXT;
    return "Item movido para a posição " + std::to_string(*to) + " da fila.";
}

}  // namespace velmora::commands
