#pragma once
// Reading a ZIP file back with libzip in tests: every entry's name, bytes and compression method.
#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <map>
#include <string>

namespace velmora::testing {

struct ReadBackZipEntry {
    std::string content;
    zip_uint16_t method = 0;
};

// Every entry of a ZIP file by name.
inline std::map<std::string, ReadBackZipEntry> read_back_zip(const std::filesystem::path& path) {
    std::map<std::string, ReadBackZipEntry> entries;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        ADD_FAILURE() << "unreadable ZIP, libzip error " << error;
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        ReadBackZipEntry entry;
        entry.method = stat.comp_method;
        entry.content.resize(stat.size);
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (file) {
            EXPECT_EQ(zip_fread(file, entry.content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
            zip_fclose(file);
        }
        entries[stat.name] = entry;
    }
    zip_close(archive);
    return entries;
}

}  // namespace velmora::testing
