#pragma once
// Release archives and a package index for the extractor's update tests: ZIP files written with
// libarchive, the system's extractor repackaged under another version, and an index on 127.0.0.1.
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

struct ZipEntry {
    enum class Kind { file, folder, symlink };
    std::string name = {};
    std::string content = {};  // a link's target for symlinks
    Kind kind = Kind::file;
};

inline std::string zip_bytes(const std::vector<ZipEntry>& entries) {
    std::size_t capacity = 1u << 20;
    for (const auto& item : entries) capacity += item.name.size() * 2 + item.content.size() + 256;
    std::vector<char> buffer(capacity);
    std::size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_zip_set_compression_store(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        if (item.kind == ZipEntry::Kind::folder) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else if (item.kind == ZipEntry::Kind::symlink) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            archive_entry_set_perm(entry, 0777);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        }
        archive_write_header(writer, entry);
        if (item.kind == ZipEntry::Kind::file) archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return std::string(buffer.data(), used);
}

inline std::string sha256_hex(const std::string& data) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), value, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        static const char* hex = "0123456789abcdef";
        text += hex[value[i] >> 4];
        text += hex[value[i] & 15];
    }
    return text;
}

inline constexpr const char* SYSTEM_EXTRACTOR = "/usr/lib/python3/dist-packages/yt_dlp";

// The system's extractor package as wheel entries whose version file names `version`.
inline std::vector<ZipEntry> system_extractor_entries(const std::string& version) {
    std::vector<ZipEntry> entries;
    const std::filesystem::path root = SYSTEM_EXTRACTOR;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (!item.is_regular_file() || item.path().string().find("__pycache__") != std::string::npos) continue;
        const std::string relative = std::filesystem::relative(item.path(), root).string();
        std::string content;
        std::ifstream in(item.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        content = text.str();
        if (relative == "version.py") {
            const auto at = content.find("__version__ = '");
            const auto end = content.find('\'', at + 15);
            content.replace(at + 15, end - at - 15, version);
        }
        entries.push_back({"yt_dlp/" + relative, content});
    }
    entries.push_back({"yt_dlp-" + version + ".dist-info/METADATA", "Name: yt-dlp\nVersion: " + version + "\n"});
    return entries;
}

// A package index on an ephemeral loopback port: JSON documents and files by path, counting requests.
class PackageIndex {
public:
    PackageIndex() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++hits_[req.path];
            auto found = files_.find(req.path);
            if (found == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(found->second.first, found->second.second);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PackageIndex() {
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pypi"; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void put(const std::string& path, std::string body, std::string type = "application/octet-stream") {
        std::lock_guard lock(mutex_);
        files_[path] = {std::move(body), std::move(type)};
    }
    int hits(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = hits_.find(path);
        return found == hits_.end() ? 0 : found->second;
    }

    // Publishes a wheel and a metadata document for `project` whose latest version is `version`.
    // `digest`: absent publishes none, empty publishes the file's own.
    void publish(const std::string& project, const std::string& version, const std::string& wheel,
                 std::optional<std::string> digest = std::string(), nlohmann::json requires_dist = nlohmann::json::array()) {
        std::string file_name = project;
        for (auto& c : file_name)
            if (c == '-') c = '_';
        file_name += "-" + version + "-py3-none-any.whl";
        const std::string file_path = "/files/" + file_name;
        put(file_path, wheel);
        nlohmann::json file = {{"filename", file_name}, {"url", url(file_path)}, {"packagetype", "bdist_wheel"}};
        if (digest) file["digests"] = {{"sha256", digest->empty() ? sha256_hex(wheel) : *digest}};
        nlohmann::json source = {{"filename", project + "-" + version + ".tar.gz"},
                                 {"url", url("/files/source.tar.gz")},
                                 {"digests", {{"sha256", std::string(64, '0')}}}};
        nlohmann::json metadata = {{"info", {{"name", project}, {"version", version}, {"requires_dist", requires_dist}}},
                                   {"releases", {{version, {source, file}}}},
                                   {"urls", {source, file}}};
        put("/pypi/" + project + "/json", metadata.dump(), "application/json");
        put("/pypi/" + project + "/" + version + "/json", metadata.dump(), "application/json");
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::string>> files_;
    std::map<std::string, int> hits_;
};

}  // namespace velmora::testing
