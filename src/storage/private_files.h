#pragma once

#include <filesystem>

namespace velmora::storage {

// The data root holds passwords and session secrets, so what we create there is owner-only.

// Creates `dir` and any missing parent; each folder created here gets mode 0700. Folders that
// already exist keep their mode. Fails with std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

// Creates an empty `file` with mode 0600 when it does not exist yet; an existing file is left alone.
void create_private_file(const std::filesystem::path& file);

}  // namespace velmora::storage
