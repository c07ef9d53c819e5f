#include "request_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin_iis {

namespace {

bool write_all(int fd, const char *data, size_t size, int &error) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool room_for(int fd, int &error) {
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) {
    error = errno;
    return false;
  }
  if (static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize >= RequestBody::kSpoolReserve) return true;
  error = ENOSPC;
  return false;
}

}  // namespace

bool BodyMemory::take(std::uint64_t bytes, bool small) {
  std::uint64_t limit = small ? total_ : total_ - kept_for_small_;
  std::uint64_t now = used_.load();
  do {
    if (bytes > limit || now > limit - bytes) return false;
  } while (!used_.compare_exchange_weak(now, now + bytes));
  return true;
}

void RequestBody::clear(std::optional<std::uint64_t> declared) {
  if (fd_ >= 0) {
    ::close(fd_);
    descriptors_.give_back();
  }
  fd_ = -1;
  size_ = 0;
  may_be_small_ = declared.value_or(0) <= kSmallBody;
  release_memory();
}

void RequestBody::release_memory() {
  if (data_ != nullptr) ::munmap(data_, kMemoryLimit);
  data_ = nullptr;
  memory_.give_back(reserved_);
  reserved_ = 0;
}

bool RequestBody::reserve(size_t size) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t needed = (size + page - 1) / page * page;
  if (needed <= reserved_) return true;
  if (!memory_.take(needed - reserved_, may_be_small_ && needed <= kSmallBody)) return false;
  if (data_ == nullptr) {
    // Address space only: pages are used as they are written.
    void *mapped = ::mmap(nullptr, kMemoryLimit, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
      memory_.give_back(needed - reserved_);
      return false;
    }
    data_ = static_cast<char *>(mapped);
  }
  reserved_ = needed;
  return true;
}

bool RequestBody::spool_to(const std::filesystem::path &spool, int &error) {
  // Unnamed from the start: nothing is left behind, whatever happens to the process.
  fd_ = ::open(spool.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string path = (spool / "tavrin-spool-XXXXXX").string();
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(path.c_str());
  }
  if (fd_ >= 0 && room_for(fd_, error) && (size_ == 0 || write_all(fd_, data_, static_cast<size_t>(size_), error))) {
    release_memory();
    return true;
  }
  if (fd_ < 0) error = errno;
  else ::close(fd_);
  fd_ = -1;
  descriptors_.give_back();
  return false;
}

RequestBody::Room RequestBody::make_room(size_t wanted, std::uint64_t arriving, bool waited,
                                         const std::filesystem::path &spool, size_t &fit, int &error) {
  fit = 0;
  if (fd_ < 0 && size_ < kMemoryLimit) {
    size_t room = static_cast<size_t>(std::min<std::uint64_t>(wanted, kMemoryLimit - size_));
    // All of it, or what the pages it holds and one more page leave.
    if (reserve(static_cast<size_t>(size_) + room) || reserve(static_cast<size_t>(size_) + 1)) {
      fit = std::min(room, reserved_ - static_cast<size_t>(size_));
      return Room::ready;
    }
    // A small body holds a socket only while it waits; a file would take a second descriptor.
    // Bodies held open may keep the memory for minutes: once it has waited, it takes a file
    // while a descriptor is free and the spool has room, and else waits on (making no room).
    if (arriving < kSmallBody && memory_.total() > 0) {
      if (!waited || !descriptors_.take()) return Room::memory;
      int spool_error = 0;
      if (!spool_to(spool, spool_error)) return Room::memory;
    }
  }
  if (fd_ < 0) {
    if (!descriptors_.take()) return Room::descriptor;
    if (!spool_to(spool, error)) return Room::failed;
  }
  fit = wanted;
  return Room::ready;
}

bool RequestBody::append(const char *data, size_t size, int &error) {
  if (size == 0) return true;
  if (fd_ < 0) {  // make_room reserved the pages
    std::memcpy(data_ + size_, data, size);
    size_ += size;
    return true;
  }
  if ((size_ >> 20) != ((size_ + size) >> 20) && !room_for(fd_, error)) return false;
  if (!write_all(fd_, data, size, error)) return false;
  size_ += size;
  return true;
}

bool RequestBody::read(std::uint64_t offset, void *buffer, size_t size, size_t &got, int &error) const {
  got = 0;
  if (offset >= size_) return true;
  size = static_cast<size_t>(std::min<std::uint64_t>(size, size_ - offset));
  if (fd_ < 0) {
    std::memcpy(buffer, data_ + offset, size);
    got = size;
    return true;
  }
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      return false;
    }
    got = static_cast<size_t>(n);
    return true;
  }
}

}  // namespace tavrin_iis
