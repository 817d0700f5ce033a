/*
 * Finds, checks and records newer copies of the extractor. A run takes the update lock, tests the
 * interval, compares the index's latest version with the current one, then downloads and unpacks
 * into a temporary folder that is renamed to its versioned name once it proves valid. Only then
 * does the state name it as active and the callback hear of it. The state file is shared with
 * reject_copy, which may run on another thread, so changes to it pass through change_state.
 */
#include "extractor_update/component_updater.h"

#include <stdlib.h>

#include <mutex>

#include "extractor_update/package_copy.h"
#include "logging/logger.h"
#include "storage/bot_database.h"
#include "util/process.h"
#include "util/text.h"

namespace velmora::extractor_update {

namespace fs = std::filesystem;

namespace {

// Every read-modify-write of the state in this process goes through here, so a copy rejected by a worker
// is not brought back by an update that read the state before.
std::mutex state_mutex;

template <typename Change>
void change_state(const StateFile& file, Change change) {
    // The lock spans both the read and the write. It is not recursive, so a change must not call
    // change_state itself; if the change throws, the file stays as it was.
    std::lock_guard lock(state_mutex);
    UpdateState state = file.read();
    change(state);
    file.write(state);
}

// A fresh folder in `root`, removed with its content when the object goes.
class WorkFolder {
public:
    explicit WorkFolder(const fs::path& root) {
        std::string pattern = (root / "velmora-extractor-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the pattern holds the real folder
        // name afterwards.
        if (!::mkdtemp(pattern.data())) throw UpdateError("não foi possível criar a pasta temporária em " + root.string());
        path_ = pattern;
    }
    ~WorkFolder() {
        std::error_code ignored;
        // The error code overload keeps a failed removal from throwing while another exception
        // unwinds.
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

Json parse_metadata(const std::string& body, const std::string& url) {
    // With exceptions off, unreadable JSON gives a discarded value, which the object test below
    // refuses together with arrays and plain values.
    Json metadata = Json::parse(util::sanitize_utf8(body), nullptr, false);
    if (!metadata.is_object()) throw UpdateError("metadados ilegíveis em " + url);
    return metadata;
}

}  // namespace

namespace {

// The state's activated copy when it still is a valid copy.
Activation active_copy(const fs::path& data_root) {
    const UpdateState state = StateFile(component_root(data_root)).read();
    if (state.active_path.empty()) return {};
    std::error_code ec;
    const fs::path path = state.active_path;
    // The recorded folder may have been deleted or damaged since it was activated, so it is
    // checked again on each call.
    if (!fs::is_directory(path, ec) || !is_valid_copy(path)) return {};
    std::string version = state.active_version;
    if (version.empty()) version = copy_version(path);
    if (version.empty()) version = "desconhecida";
    return {true, path, version};
}

}  // namespace

Activation activate_at_start(const fs::path& data_root) {
    Activation activation = active_copy(data_root);
    if (activation.active)
        vlog::info("Extrator de mídia atualizado ativo: %s (versão %s).", activation.path.string(), activation.version);
    return activation;
}

void reject_copy(const fs::path& data_root, const fs::path& copy, const std::string& detail) {
    vlog::warning("A cópia atualizada do extrator em %s não pôde ser carregada (%s); usando a cópia padrão.",
                  copy.string(), detail);
    try {
        change_state(StateFile(component_root(data_root)), [&](UpdateState& state) {
            // If an update has activated another copy in the meantime, a late failure of the old
            // one leaves the new one in place.
            if (fs::path(state.active_path) != copy) return;
            // The version is saved before the fields are cleared, so that update_once can skip
            // this release when the index offers it again.
            state.rejected_version = state.active_version.empty() ? copy_version(copy) : state.active_version;
            state.active_path.clear();
            state.active_version.clear();
        });
    } catch (const std::exception& error) {
        vlog::error("Não foi possível desativar a cópia do extrator: %s", error.what());
    }
}

std::string installed_extractor_version(std::stop_token stop) {
    // Finding the package does not import it: this costs a few milliseconds, an import a second.
    util::ProcessSpec launch;
    // The -I option makes Python ignore its environment variables and the user's own packages, so
    // neither changes which copy is found.
    launch.argv = {"/usr/bin/python3", "-I", "-c",
                   "import importlib.util as u\ns = u.find_spec('yt_dlp')\nprint(s.origin if s and s.origin else '')"};
    launch.error = util::StreamMode::null;
    try {
        const auto result = util::run_process(launch, {.timeout = std::chrono::seconds(20), .output_limit = 65536}, stop);
        if (!result.ok()) return {};
        const fs::path origin = util::trim(result.output);
        // The origin is the package's __init__.py: from /x/site-packages/yt_dlp/__init__.py, two
        // parents up give /x/site-packages, the folder that copy_version expects.
        return origin.empty() ? std::string() : copy_version(origin.parent_path().parent_path());
    } catch (const std::exception& error) {
        vlog::debug("Versão do extrator instalado desconhecida: %s", error.what());
        return {};
    }
}

std::string configured_index_url(const fs::path& data_root) {
    const fs::path database = data_root / "velmora-bot.db";
    std::error_code ec;
    if (fs::exists(database, ec)) {
        try {
            storage::BotDatabase db(database);
            const auto value = db.setting_get(INDEX_URL_SETTING);
            // A missing, non-text or blank setting falls through to the default address, as does a
            // database that cannot be read.
            if (value && value->is_string() && !util::trim(value->get<std::string>()).empty())
                return util::trim(value->get<std::string>());
        } catch (const std::exception& error) {
            vlog::warning("Não foi possível ler o endereço do índice de pacotes: %s", error.what());
        }
    }
    return DEFAULT_INDEX_URL;
}

// The root and the state are built from settings_, which works because the class declares
// settings_ first.
ComponentUpdater::ComponentUpdater(UpdateSettings settings)
    : settings_(std::move(settings)), root_(component_root(settings_.data_root)), state_(root_, settings_.wall_clock) {}

void ComponentUpdater::run(std::stop_token stop) {
    try {
        // The lock is held until the try block ends; a run that does not get it leaves without
        // touching the state.
        auto lock = UpdateLock::acquire(root_, settings_.wall_clock);
        if (!lock) return;
        const double now = settings_.wall_clock();
        // A shorter setting is raised to the minimum: 60 seconds count as 900.
        const double interval = static_cast<double>(std::max(MIN_INTERVAL, settings_.interval).count());
        bool due = true;
        change_state(state_, [&](UpdateState& state) {
            // With an interval of 21600, a check 10000 seconds after the last one is not due. A
            // first run, with no time recorded, and a forced one always go on.
            if (!settings_.force && state.last_checked && now - *state.last_checked < interval) {
                due = false;
                return;
            }
            // The time is recorded before the update is tried, so a failed attempt also waits out
            // the interval instead of repeating at every start.
            state.last_checked = now;
        });
        if (!due) return;
        update_once(stop);
    } catch (const std::exception& error) {
        vlog::exception(vlog::Level::warning, "Falha na atualização do extrator de mídia: %s", error.what());
    } catch (...) {
        // Whatever else a library throws: the run ends here, never the program.
        vlog::exception(vlog::Level::warning, "Falha na atualização do extrator de mídia: %s", "erro desconhecido");
    }
}

void ComponentUpdater::update_once(std::stop_token stop) {
    // This snapshot is only read from; later changes read the file again through change_state, so
    // a rejection made during the downloads is not lost.
    UpdateState state = state_.read();
    std::string current;
    // The version is read from the copy itself, since active.version may be the placeholder
    // "desconhecida", which cannot be compared. The installed extractor comes next and the
    // recorded version last.
    if (const Activation active = active_copy(settings_.data_root); active.active) current = copy_version(active.path);
    if (current.empty()) current = settings_.installed_version(stop);
    if (current.empty()) current = state.active_version;

    const std::string index_url = settings_.index_url.empty() ? configured_index_url(settings_.data_root) : settings_.index_url;
    const std::string url = project_metadata_url(index_url, EXTRACTOR_PROJECT);
    const Json metadata = parse_metadata(fetch_text(url, settings_.transfer, stop), url);
    const std::string latest = latest_version(metadata);
    if (latest.empty()) {
        vlog::debug("O índice de pacotes não informou a versão do extrator.");
        return;
    }
    // An equal or older release ends the run as a successful check. When no current version is
    // known, the release is fetched.
    if (!current.empty() && compare_versions(latest, current) <= 0) {
        change_state(state_, [&](UpdateState& s) {
            s.last_ok = settings_.wall_clock();
            s.latest_version = latest;
        });
        vlog::debug("Extrator de mídia já está atualizado (%s).", current);
        return;
    }
    // Only the rejected release is held back; a later one differs from it and goes on.
    if (!state.rejected_version.empty() && same_version(state.rejected_version, latest)) {
        vlog::debug("Versão %s do extrator foi recusada antes; aguardando uma mais nova.", latest);
        return;
    }
    const fs::path target = root_ / ("extractor_" + safe_version_name(latest));
    // A folder completed by an earlier run, for instance one that ended between the rename and the
    // activation, is used without downloading again.
    if (is_valid_copy(target) && same_version(copy_version(target), latest)) {
        activate(target, latest);
        return;
    }

    // The work folder lies inside the root, beside the target, because a rename cannot cross file
    // systems.
    WorkFolder work(root_);
    const fs::path extract = work.path() / "extract";
    // The extractor and its companions unpack into the same folder, so a single import path serves
    // them all.
    fetch_package(EXTRACTOR_PROJECT, latest, metadata, work.path(), extract, stop);
    for (const auto& companion : pinned_companions(metadata)) {
        if (import_name(companion.project) == EXTRACTOR_PACKAGE) continue;
        const std::string companion_url = release_metadata_url(index_url, companion.project, companion.version);
        const Json companion_metadata = parse_metadata(fetch_text(companion_url, settings_.transfer, stop), companion_url);
        fetch_package(companion.project, companion.version, companion_metadata, work.path(), extract, stop);
    }
    if (!is_valid_copy(extract)) throw UpdateError("o pacote baixado não contém o extrator");
    // A copy whose version cannot be read passes here; only a readable version that differs is
    // refused.
    if (const std::string found = copy_version(extract); !found.empty() && !same_version(found, latest))
        throw UpdateError("o pacote baixado é da versão " + found + ", não da " + latest);
    std::error_code ec;
    // A rename cannot replace a folder with content, so the unusable one under this name goes
    // first. If the removal fails, the rename throws and the state stays unchanged.
    fs::remove_all(target, ec);
    // The final name appears only with its content complete, so an interrupted download never
    // leaves a partial folder under it.
    fs::rename(extract, target);
    activate(target, latest);
}

void ComponentUpdater::fetch_package(const std::string& project, const std::string& version, const Json& metadata,
                                     const fs::path& work, const fs::path& extract, std::stop_token stop) {
    const auto archive = release_archive(metadata, version);
    if (!archive) throw UpdateError("nenhum pacote universal de " + project + " " + version + " no índice");
    // Without the index's digest nothing proves the file is the release: refused.
    if (archive->sha256.empty()) throw UpdateError("o índice não publicou o SHA-256 de " + archive->filename);
    const fs::path file = work / (import_name(project) + ".whl");
    const std::string digest = download_file(archive->url, file, settings_.transfer, stop);
    // The digest is compared before unpacking, so nothing from a file that does not match reaches
    // the extract folder.
    if (digest != archive->sha256) {
        std::error_code ignored;
        fs::remove(file, ignored);
        throw UpdateError("SHA-256 de " + archive->filename + " não confere com o do índice");
    }
    unpack_package(file, extract, {import_name(project)}, settings_.unpack);
    std::error_code ignored;
    fs::remove(file, ignored);
}

void ComponentUpdater::activate(const fs::path& folder, const std::string& version) {
    change_state(state_, [&](UpdateState& state) {
        // An absolute path still finds the copy when a later start has a different working
        // directory.
        state.active_path = fs::absolute(folder).string();
        state.active_version = version;
        state.latest_version = version;
        state.last_ok = settings_.wall_clock();
    });
    if (!settings_.activated) {
        vlog::info("Nova versão do extrator de mídia (%s) preparada em segundo plano; será usada a partir do próximo início.",
                   version);
        return;
    }
    vlog::info("Nova versão do extrator de mídia (%s) preparada em segundo plano; as próximas extrações já a usam.",
               version);
    // The callback comes after the state is written and its mutex released: reject_copy needs that
    // mutex, and it clears the copy only if the state already names it as active.
    settings_.activated({true, fs::absolute(folder), version});
}

}  // namespace velmora::extractor_update
