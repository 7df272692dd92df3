#include "core/files.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/files.hpp"

namespace pemrox::core {

namespace {

std::runtime_error file_error(std::string_view what, const std::filesystem::path& path, int err) {
  std::string msg(what);
  msg += ' ';
  msg += path.string();
  if (err != 0) {
    msg += ": ";
    msg += std::strerror(err);
  }
  return std::runtime_error(msg);
}

}  // namespace

std::string read_file(const std::filesystem::path& path) { return read_file(path, SIZE_MAX); }

std::string read_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw file_error("cannot open", path, errno);
  std::string data;
  std::array<char, 65536> buf;
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > limit - data.size())
      throw std::runtime_error(path.string() + " is larger than " + std::to_string(limit) +
                               " bytes");
    data.append(buf.data(), n);
  }
  if (in.bad()) throw file_error("cannot read", path, errno);
  return data;
}

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       bool owner_only) {
  platform::ReplacementFile file(
      target, owner_only ? platform::FileAccess::kOwnerOnly : platform::FileAccess::kShared, "tmp");
  file.write(bytes);
  file.commit();
}

}  // namespace pemrox::core
