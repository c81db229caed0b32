#include "users/passwd.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "support/io/io.h"
#include "support/text/text.h"

namespace users {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct LineBuffer {
  char* data = nullptr;
  std::size_t capacity = 0;
  ~LineBuffer() { std::free(data); }
};

// A numeric id field (decimal digits only, fitting 32 bits) as its number's text; none otherwise.
std::optional<std::string> parseId(std::string_view field) {
  auto value = text::ParseUint32(field);
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// One line "name:password:uid:gid:gecos:home:shell". Lines that are not well-formed entries
// (comments, compatibility markers, missing fields, non-numeric ids) give none: they are
// skipped, as the C library's own reader does.
std::optional<User> parseLine(std::string_view line) {
  if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(line.substr(start));
      break;
    }
    fields.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
  if (fields.size() < 7 || fields[0].empty()) return std::nullopt;
  std::optional<std::string> uid = parseId(fields[2]);
  std::optional<std::string> gid = parseId(fields[3]);
  if (!uid || !gid) return std::nullopt;
  std::string_view gecos = fields[4];
  return User{std::string(fields[0]), std::move(*uid), std::move(*gid), std::string(gecos.substr(0, gecos.find(','))),
              std::string(fields[5])};
}

}  // namespace

errors::Result<User> LookupUser(std::string_view name, std::string_view passwdPath) {
  const std::string path(passwdPath);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
  if (!file) return errors::SysError("open " + path, errno);
  LineBuffer buffer;
  for (;;) {
    errno = 0;
    ssize_t n = ::getline(&buffer.data, &buffer.capacity, file.get());
    if (n < 0) {
      if (errno != 0) return errors::SysError("read " + path, errno);
      break;
    }
    std::string_view line(buffer.data, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::optional<User> user = parseLine(line);
    if (user && user->Username == name) return std::move(*user);
  }
  return errors::New("user: unknown user " + std::string(name));
}

errors::Result<Identity> IdentityOf(const User& user) {
  auto uid = text::ParseUint32(user.Uid);
  if (!uid) return errors::Error(std::make_shared<const UnreadableId>("UID", uid.Err()));
  auto gid = text::ParseUint32(user.Gid);
  if (!gid) return errors::Error(std::make_shared<const UnreadableId>("GID", gid.Err()));
  return Identity{*uid, *gid};
}

}  // namespace users
