/*
 * Appends data to a log file of limited size, moves a full file aside under a name carrying the
 * time, and prunes and gzips those backups on a background thread. Write opens the file on first
 * use and rotates before a write that would not fit; opening and rotating both trigger a cleanup.
 * `mu_` guards the descriptor and the size, `cleanupMu_` the flags shared with the thread. Where
 * both are held, `mu_` is taken first, and the cleanup pass itself runs under neither.
 */
#include "logger/rotatingfile.h"

#include "support/io/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "support/format/format.h"

namespace logger {
namespace {

constexpr std::int64_t kMebibyte = 1024 * 1024;
constexpr std::int64_t kMillisPerDay = 24LL * 60 * 60 * 1000;
// Must match both the format in formatTimePart and the shape in parseTimePart; if they drift
// apart, existing backups are no longer recognised.
constexpr std::size_t kTimePartLength = 23;  // YYYY-MM-DDTHH-MM-SS.mmm
constexpr std::string_view kGzSuffix = ".gz";
// Distinct names tried when rotations fall into the same millisecond.
constexpr int kBackupNameAttempts = 1000;

// Rounds towards minus infinity where plain division rounds towards zero, so the remainder taken
// from it stays non-negative: floorDiv(-1, 1000) is -1, which leaves 999 milliseconds.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct PathParts {
  std::string dir;     // "" for a bare file name
  std::string prefix;  // base name without its extension, then "-"
  std::string ext;     // last extension with its point, or ""
};

// "/var/log/app.log" splits into "/var/log", "app-" and ".log". Just the last extension is taken,
// so "app.tar.gz" gives "app.tar-" and ".gz", and a name without a point has an empty extension.
PathParts splitPath(std::string_view filename) {
  PathParts parts;
  std::string_view base = filename;
  if (auto slash = filename.rfind('/'); slash != std::string_view::npos) {
    // For a file directly under the root the '/' itself is kept, since an empty `dir` would mean
    // the current folder.
    parts.dir = std::string(filename.substr(0, slash == 0 ? 1 : slash));
    base = filename.substr(slash + 1);
  }
  std::string_view stem = base;
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) {
    parts.ext = std::string(base.substr(dot));
    stem = base.substr(0, dot);
  }
  parts.prefix = std::string(stem) + "-";
  return parts;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Formats in UTC. A time of -1 ms gives second -1 and 999 ms, then day -1 and second 86399, which
// prints as 1969-12-31T23-59-59.999.
std::string formatTimePart(std::int64_t unixMillis) {
  std::int64_t secs = floorDiv(unixMillis, 1000);
  auto millis = static_cast<int>(unixMillis - secs * 1000);
  std::int64_t days = floorDiv(secs, 86400);
  auto secOfDay = static_cast<int>(secs - days * 86400);
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secOfDay / 3600,
                secOfDay / 60 % 60, secOfDay % 60, millis);
  return buf;
}

// The inverse of formatTimePart. It demands the exact shape, because cleanup may delete whatever
// parses as a backup; a loose match would put unrelated files at risk.
std::optional<std::int64_t> parseTimePart(std::string_view text) {
  if (text.size() != kTimePartLength) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' in the shape stands for a digit; any other character must match itself.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), millis = num(20, 3);
  std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)}, std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                  std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  // The shape check lets through impossible values such as 30 February or hour 24, which are
  // turned away here.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // `days` is 64 bits wide, which carries the whole sum into 64 bits. For 1970-01-02T01-00-00.000
  // it is (1 * 24 + 1) * 60 * 60000 = 90000000.
  return ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + millis;
}

std::string backupNameAt(std::string_view filename, std::int64_t unixMillis) {
  PathParts parts = splitPath(filename);
  return joinPath(parts.dir, parts.prefix + formatTimePart(unixMillis) + parts.ext);
}

// Uses lstat, so a dangling symbolic link counts as taken. An error other than ENOENT also counts,
// which makes the caller avoid a name it cannot check.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Creates `dir` and its missing ancestors, each with exactly 0755 whatever the umask; folders
// that exist already are left as they are.
errors::Error makeDirs(const std::string& dir) {
  // An empty `dir` stands for the current folder and needs no work.
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::SysError("mkdir " + dir, ENOTDIR);
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // The recursion ends at a relative name without a '/' or at a first-level folder under the root,
  // where `slash` is 0.
  if (auto slash = parent.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto err = makeDirs(parent.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) == 0) {
    ::chmod(dir.c_str(), 0755);
    return {};
  }
  int e = errno;
  // Another process may have made the folder between the check and mkdir; that counts as success,
  // and its mode is left alone.
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return errors::SysError("mkdir " + dir, e);
}

// `written` is passed straight on. Write hands over `size_`, so the size after an append is kept
// up to date through this call alone.
errors::Error writeAll(int fd, std::string_view data, const std::string& path, std::int64_t* written) {
  if (int e = io::WriteAll(fd, data, written)) return errors::SysError("write " + path, e);
  return {};
}

/// Owns a deflate stream set up for gzip output.
class GzipStream {
 public:
  GzipStream() = default;
  // A copy would share the compressor's internal state, and both destructors would then release
  // it.
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() {
    if (ready_) deflateEnd(&zs_);
  }
  bool Init() {
    // 15 + 16 window bits: a gzip header and trailer around the deflate data.
    ready_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_;
  }
  z_stream& Stream() { return zs_; }

 private:
  // Zeroed before Init because zlib reads the allocator fields at initialisation, where null
  // selects its default ones.
  z_stream zs_{};
  bool ready_ = false;
};

// Writes `dir/name` gzipped to `dir/name.gz` with the source's permission bits and owner, then
// removes the source. The output goes to a temporary name first and is synced before the rename,
// so a crash leaves either no .gz or a complete one (and the source is still there to redo it).
errors::Error compressBackup(const std::string& dir, const std::string& name) {
  std::string src = joinPath(dir, name);
  std::string dst = src + std::string(kGzSuffix);
  std::string tmp = dst + ".tmp";

  // O_NOFOLLOW makes the open fail if the name has become a symbolic link.
  io::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return errors::SysError("open " + src, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errors::SysError("stat " + src, errno);
  mode_t mode = st.st_mode & 0777;

  // O_TRUNC lets a temporary file left by an interrupted run be reused instead of blocking the
  // compression.
  io::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid()) return errors::SysError("open " + tmp, errno);
  auto fail = [&](errors::Error err) {
    out.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  ::fchmod(out.get(), mode);
  // Only root can give the file away; for anyone else the source is their own file already.
  (void)::fchown(out.get(), st.st_uid, st.st_gid);

  GzipStream gz;
  if (!gz.Init()) return fail(errors::New("gzip " + src + ": cannot initialise the compressor"));
  z_stream& zs = gz.Stream();
  std::vector<unsigned char> inBuf(64 * 1024), outBuf(64 * 1024);
  for (bool finished = false; !finished;) {
    ssize_t n = ::read(in.get(), inBuf.data(), inBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errors::SysError("read " + src, errno));
    }
    // A read of 0 bytes means end of file, and the compressor is then told to finish; an empty
    // source still yields a valid gzip file.
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = inBuf.data();
    zs.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer may mean that more output is waiting, so deflate is called
    // again until it leaves space. By then it has taken all of the input, and `inBuf` can be
    // refilled.
    do {
      zs.next_out = outBuf.data();
      zs.avail_out = static_cast<uInt>(outBuf.size());
      int rc = deflate(&zs, flush);
      // Z_BUF_ERROR is deliberately not treated as a failure: zlib returns it when an extra call
      // has nothing left to do, as after output that exactly filled the buffer.
      if (rc == Z_STREAM_ERROR) return fail(errors::New("gzip " + src + ": compressor failed"));
      std::size_t have = outBuf.size() - zs.avail_out;
      std::string_view chunk(reinterpret_cast<const char*>(outBuf.data()), have);
      if (auto err = writeAll(out.get(), chunk, tmp, nullptr)) return fail(err);
      if (rc == Z_STREAM_END) finished = true;
    } while (zs.avail_out == 0);
  }
  if (::fsync(out.get()) != 0) return fail(errors::SysError("fsync " + tmp, errno));
  // The descriptor is released from its owner first, so a close error can be reported and `fail`
  // does not close the same number twice.
  if (::close(out.release()) != 0) return fail(errors::SysError("close " + tmp, errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(errors::SysError("rename " + tmp, errno));
  // The finished .gz stays even if this removal fails. Both files then count as one backup in
  // cleanupOnce, and a later pass compresses the source again.
  if (::unlink(src.c_str()) != 0) return errors::SysError("remove " + src, errno);
  return {};
}

}  // namespace

std::string BackupName(std::string_view filename, const timeutil::Time& t) {
  return backupNameAt(filename, t.UnixSeconds() * 1000 + t.Nanosecond() / 1000000);
}

// `name` comes without its folder and `prefix` includes the "-". With "app-" and ".log",
// "app-2024-03-05T14-07-09.123.log.gz" is a compressed backup, while the live "app.log" and a
// ".log.gz.tmp" in progress give no result.
std::optional<BackupNameParts> ParseBackupName(std::string_view name, std::string_view prefix, std::string_view ext) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  BackupNameParts parts;
  if (rest.ends_with(kGzSuffix) && rest.substr(0, rest.size() - kGzSuffix.size()).ends_with(ext)) {
    // Both readings are tried: with an extension of ".gz" itself, "x-<time>.gz" is uncompressed.
    std::string_view time = rest.substr(0, rest.size() - kGzSuffix.size() - ext.size());
    if (auto ms = parseTimePart(time)) {
      parts.unixMillis = *ms;
      parts.compressed = true;
      return parts;
    }
  }
  if (!rest.ends_with(ext)) return std::nullopt;
  auto ms = parseTimePart(rest.substr(0, rest.size() - ext.size()));
  if (!ms) return std::nullopt;
  parts.unixMillis = *ms;
  return parts;
}

// Settings of zero or below fall back to 20 MiB, 5 backups and 30 days, so the later code can rely
// on positive values. No file is touched until the first Write or Rotate.
RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {
  if (options_.maxSizeMB <= 0) options_.maxSizeMB = 20;
  if (options_.maxBackups <= 0) options_.maxBackups = 5;
  if (options_.maxAgeDays <= 0) options_.maxAgeDays = 30;
  // Widened before multiplying, so a large setting does not overflow an int; 20 gives 20971520
  // bytes.
  limit_ = static_cast<std::int64_t>(options_.maxSizeMB) * kMebibyte;
}

// Lets a cleanup pass that is under way finish before the file is closed. The flag is set under
// the lock so that the waiting thread cannot miss it, and the lock is dropped before join because
// the thread needs it to leave its loop.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> lock(cleanupMu_);
    stopping_ = true;
  }
  cleanupCv_.notify_all();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  closeLocked();
}

// Runs under `mu_` during a rotation but without it on the cleanup thread, so a custom `now` must
// tolerate calls from two threads at once.
std::int64_t RotatingFile::nowMillis() const {
  timeutil::Time t = options_.now ? options_.now() : timeutil::Time::Now();
  return t.UnixSeconds() * 1000 + t.Nanosecond() / 1000000;
}

// Keeps a record whole within one file: the file is rotated before a write that would cross the
// limit. A record larger than the limit is refused without opening or rotating anything.
errors::Error RotatingFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  auto len = static_cast<std::int64_t>(data.size());
  if (len > limit_) return format::Errorf("write length %d exceeds maximum file size %d", len, limit_);
  if (fd_ < 0) {
    if (auto err = openExistingOrNew(data.size())) return err;
  }
  // Filling the file exactly is allowed: with a limit of 20971520 and a size of 20971500, 20 more
  // bytes fit and 21 cause a rotation.
  if (size_ + len > limit_) {
    if (auto err = rotateLocked()) return err;
  }
  return writeAll(fd_, data, options_.filename, &size_);
}

// Closing twice is harmless, and a later Write opens the file again. The cleanup thread keeps
// running.
errors::Error RotatingFile::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR; it must not be closed again.
  if (::close(fd) != 0 && errno != EINTR) return errors::SysError("close " + options_.filename, errno);
  return {};
}

// Works on a closed file too, since openNew moves aside whatever stands at the path, even an empty
// file.
errors::Error RotatingFile::Rotate() {
  std::lock_guard<std::mutex> lock(mu_);
  return rotateLocked();
}

void RotatingFile::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Needs `mu_` held. If openNew fails, `fd_` stays -1 and the next Write starts over from opening
// the file. Cleanup is triggered last so that it finds the backup just made.
errors::Error RotatingFile::rotateLocked() {
  closeLocked();
  if (auto err = openNew()) return err;
  triggerCleanup();
  return {};
}

errors::Error RotatingFile::openExistingOrNew(std::size_t writeLen) {
  // Triggered on opening as well, so backups left by an earlier run are handled even if this one
  // does not rotate.
  triggerCleanup();
  const std::string& name = options_.filename;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    // A file standing where a folder should be is reported by the folder creation, naming it.
    if (errno == ENOENT || errno == ENOTDIR) return openNew();
    return errors::SysError("stat " + name, errno);
  }
  if (S_ISDIR(st.st_mode)) return errors::SysError("open " + name, EISDIR);
  // Stricter than the test in Write: an existing file that this write would fill exactly is
  // rotated as well.
  if (st.st_size + static_cast<std::int64_t>(writeLen) >= limit_) return rotateLocked();
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is moved aside as a backup, and a new
  // one is started.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Needs `mu_` held and the old descriptor closed. `fd_` and `size_` are set at the very end, so a
// failure on the way leaves the object closed.
errors::Error RotatingFile::openNew() {
  const std::string& name = options_.filename;
  if (name.empty()) return errors::New("log file name is empty");
  PathParts parts = splitPath(name);
  if (auto err = makeDirs(parts.dir)) return err;

  // Applies to a first file; a successor takes over the permission bits and owner of the file it
  // replaces.
  mode_t mode = 0600;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    owner.emplace(st.st_uid, st.st_gid);
    // A backup name already taken (two rotations in one millisecond, or a compressed twin left
    // from then) would be overwritten by a plain rename; later milliseconds are tried instead.
    std::int64_t at = nowMillis();
    bool moved = false;
    // Each failed try moves the name on by one millisecond: if ...09.123 is taken, ...09.124 comes
    // next. The stamp in a name can therefore run slightly ahead of the clock.
    for (int attempt = 0; attempt < kBackupNameAttempts && !moved; ++attempt, ++at) {
      std::string backup = backupNameAt(name, at);
      // The rename below guards just the uncompressed name, so the .gz name needs a check of its
      // own; otherwise compressing this backup would later replace the older one.
      if (pathExists(backup + std::string(kGzSuffix))) continue;
      // RENAME_NOREPLACE makes the check and the move a single step, so no file created in between
      // is overwritten.
      if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
        moved = true;
      } else if (errno == EEXIST) {
        continue;
      } else if (errno == EINVAL || errno == ENOSYS) {
        // File systems without no-replace renames: check first, then rename.
        if (pathExists(backup)) continue;
        if (::rename(name.c_str(), backup.c_str()) != 0) return errors::SysError("rename " + name, errno);
        moved = true;
      } else {
        return errors::SysError("rename " + name, errno);
      }
    }
    if (!moved) return errors::SysError("rename " + name, EEXIST);
  } else if (errno != ENOENT) {
    return errors::SysError("stat " + name, errno);
  }

  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errors::SysError("open " + name, errno);
  // The umask must not narrow the bits taken over from the previous file.
  ::fchmod(fd, mode);
  // Giving the file to another owner needs root; without it the new file stays ours.
  if (owner) (void)::fchown(fd, owner->first, owner->second);
  fd_ = fd;
  size_ = 0;
  return {};
}

// Called with `mu_` held, so it does no more than set a flag and wake the thread. Triggers that
// arrive during a pass merge into one further pass.
void RotatingFile::triggerCleanup() {
  std::lock_guard<std::mutex> lock(cleanupMu_);
  if (stopping_) return;
  if (!cleanupThread_.joinable()) {
    try {
      cleanupThread_ = std::thread([this] { cleanupLoop(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had now; the next trigger tries again
    }
  }
  // Set once a thread is known to exist; a pending flag that no thread clears would keep
  // WaitForCleanup blocked.
  cleanupPending_ = true;
  cleanupCv_.notify_all();
}

// Waits for both flags, because a trigger during a pass leaves another one pending. It also
// returns when the object is being destroyed.
void RotatingFile::WaitForCleanup() {
  std::unique_lock<std::mutex> lock(cleanupMu_);
  cleanupCv_.wait(lock, [this] { return stopping_ || (!cleanupPending_ && !cleanupRunning_); });
}

void RotatingFile::cleanupLoop() {
  std::unique_lock<std::mutex> lock(cleanupMu_);
  for (;;) {
    cleanupCv_.wait(lock, [this] { return stopping_ || cleanupPending_; });
    // Stopping takes precedence over a pending pass, which is then dropped.
    if (stopping_) break;
    // Cleared before the pass rather than after it, so a trigger that arrives meanwhile is not
    // lost.
    cleanupPending_ = false;
    cleanupRunning_ = true;
    // Compression can take long, and a Write that rotates needs this lock in triggerCleanup while
    // holding `mu_`; keeping it would stall logging.
    lock.unlock();
    cleanupOnce();
    lock.lock();
    cleanupRunning_ = false;
    cleanupCv_.notify_all();
  }
  cleanupRunning_ = false;
  cleanupCv_.notify_all();
}

// Lists the backups, picks those over the count or the age limit, deletes them and then compresses
// the rest if asked to. Failures are not reported; what remains is looked at again on the next
// pass.
void RotatingFile::cleanupOnce() {
  PathParts parts = splitPath(options_.filename);
  std::string dir = parts.dir.empty() ? "." : parts.dir;
  io::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return;

  // `base` is the same for a plain backup and its .gz twin, which lets the two count as one.
  struct Backup {
    std::string name;
    std::string base;  // the uncompressed name
    std::int64_t unixMillis;
    bool compressed;
  };
  std::vector<Backup> backups;
  // The directory stream takes its own descriptor, so dirFd stays usable for the removals.
  int listFd = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    auto parsed = ParseBackupName(name, parts.prefix, parts.ext);
    if (!parsed) continue;
    struct stat st;
    // Links, folders and other special files are passed over even when their names fit.
    if (::fstatat(dirFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string base(name);
    if (parsed->compressed) base.resize(base.size() - kGzSuffix.size());
    backups.push_back(Backup{std::string(name), std::move(base), parsed->unixMillis, parsed->compressed});
  }
  ::closedir(d);

  // Newest first, so the count limit below falls on the oldest. The name settles equal times,
  // which puts a plain file ahead of its .gz twin.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.unixMillis != b.unixMillis) return a.unixMillis > b.unixMillis;
    return a.name < b.name;
  });

  // These hold pointers into `backups`, which must not grow or be reordered from here on.
  std::vector<const Backup*> remove, keep;
  std::set<std::string> kept;
  for (const Backup& b : backups) {
    // A twin of a backup already kept is kept too without using up a place. With a limit of 5, six
    // different times lose the oldest, however many of them exist in both forms.
    if (kept.count(b.base) != 0) {
      keep.push_back(&b);
    } else if (kept.size() < static_cast<std::size_t>(options_.maxBackups)) {
      kept.insert(b.base);
      keep.push_back(&b);
    } else {
      remove.push_back(&b);
    }
  }
  // Age is judged by the time in the name, not by the file's own timestamps. Thirty days are
  // 2592000000 ms, and a backup exactly at the cutoff survives.
  std::int64_t cutoff = nowMillis() - static_cast<std::int64_t>(options_.maxAgeDays) * kMillisPerDay;
  std::vector<const Backup*> survivors;
  for (const Backup* b : keep) {
    if (b->unixMillis < cutoff) {
      remove.push_back(b);
    } else {
      survivors.push_back(b);
    }
  }

  // Each step goes on after a failure of another: a backup that cannot be removed must not stop
  // the compression of the rest.
  for (const Backup* b : remove) ::unlinkat(dirFd.get(), b->name.c_str(), 0);
  if (!options_.compress) return;
  // Runs after the removals, so no work goes into files about to be deleted. A backup that fails
  // to compress keeps its plain file for the next pass.
  for (const Backup* b : survivors) {
    if (!b->compressed) (void)compressBackup(dir, b->name);
  }
}

}  // namespace logger
