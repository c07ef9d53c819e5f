// A request body as it arrived on the I/O threads: in memory up to a
// threshold while the host's total for bodies in memory allows, beyond it
// in an unnamed file of the spool directory, so that a worker reads it
// whole without waiting on the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace tavrin_iis {

// What the bodies of all connections together may hold in memory.
class BodyMemory {
 public:
  explicit BodyMemory(std::uint64_t total) : total_(total) {}
  // false when `bytes` more would pass the total (nothing is taken).
  bool take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes) { used_ -= bytes; }
  std::uint64_t used() const { return used_; }

 private:
  const std::uint64_t total_;
  std::atomic<std::uint64_t> used_{0};
};

class RequestBody {
 public:
  // Bodies up to this size stay in memory.
  static constexpr size_t kMemoryLimit = 256 * 1024;
  // A body is not spooled into the last this many bytes of the spool
  // directory's file system (checked at every mebibyte), so that many big
  // bodies at once cannot fill the disk.
  static constexpr std::uint64_t kSpoolReserve = 256ull << 20;

  explicit RequestBody(BodyMemory &memory) : memory_(memory) {}
  ~RequestBody() { clear(); }
  RequestBody(const RequestBody &) = delete;
  RequestBody &operator=(const RequestBody &) = delete;

  // Drops what was received: its memory goes back to the system, its
  // spool file is closed.
  void clear();
  // Appends bytes, moving the body to a file in `spool` once it outgrows
  // memory or the total; false with errno's value in `error` when that
  // fails (ENOSPC also when the file system is down to its reserve).
  bool append(const char *data, size_t size, const std::filesystem::path &spool, int &error);
  std::uint64_t size() const { return size_; }
  // Copies up to `size` bytes from `offset`; false with errno's value when
  // the spool file cannot be read.
  bool read(std::uint64_t offset, void *buffer, size_t size, size_t &got, int &error) const;

 private:
  // Room in memory for `size` bytes in all: pages taken from the total as
  // the body grows; false when the body must go to a file instead.
  bool reserve(size_t size);
  bool spool_to(const std::filesystem::path &spool, int &error);
  void release_memory();

  BodyMemory &memory_;
  // kMemoryLimit bytes of address space, mapped for this body alone so that
  // they go back to the system when it ends; only the pages written are used.
  char *data_ = nullptr;
  size_t reserved_ = 0;  // taken from the total
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tavrin_iis
