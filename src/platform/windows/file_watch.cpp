#include "platform/file_watch.hpp"

// No change notices here: the log stream polls the file.
namespace pemrox::platform {

FileWatch::FileWatch(const std::filesystem::path& file) : name_(file.filename()) {}
FileWatch::~FileWatch() = default;
bool FileWatch::consume() { return false; }

}  // namespace pemrox::platform
