#pragma once

// Why a download cannot be delivered into the channel; each text is the sentence the user gets.

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::downloads {

// The channel stores no files (a file quota of 0).
class ChannelUploadDisabledError : public std::runtime_error {
public:
    ChannelUploadDisabledError()
        : std::runtime_error(
              "Não é possível baixar neste canal porque ele está configurado com 0 KB para arquivos.") {}
};

// The channel already holds a file of that name (or of that stem).
class FileAlreadyInChannelError : public std::runtime_error {
public:
    explicit FileAlreadyInChannelError(std::string file_name)
        : std::runtime_error("Este arquivo já está disponível no canal: " + file_name),
          file_name_(std::move(file_name)) {}
    const std::string& file_name() const { return file_name_; }

private:
    std::string file_name_;
};

}  // namespace velmora::downloads
