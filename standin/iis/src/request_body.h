// A request body as it arrived on the I/O threads: in memory while the
// host's total for bodies in memory allows, beyond it in an unnamed file of
// the spool directory, so that a worker reads it whole without waiting on
// the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavrin_iis {

// What the bodies of all connections together may hold in memory. An
// eighth of it is kept for small bodies, so that bodies held open by others
// cannot send small pushes to the spool (or, when its disk is short, away).
class BodyMemory {
 public:
  explicit BodyMemory(std::uint64_t total) : total_(total), kept_for_small_(total / 8) {}
  // false when `bytes` more would pass the total, or, for a body that is
  // not `small`, the part of it not kept for small bodies (nothing is taken).
  bool take(std::uint64_t bytes, bool small);
  void give_back(std::uint64_t bytes) { used_ -= bytes; }
  std::uint64_t used() const { return used_; }
  std::uint64_t total() const { return total_; }

 private:
  const std::uint64_t total_, kept_for_small_;
  std::atomic<std::uint64_t> used_{0};
};

// The descriptors the host's connections may hold together: a spool file
// takes one beside its connection's socket.
class DescriptorBudget {
 public:
  virtual bool take() = 0;  // false when none is left
  virtual void give_back() = 0;

 protected:
  ~DescriptorBudget() = default;
};

class RequestBody {
 public:
  // Bodies up to this size stay in memory while the total allows.
  static constexpr size_t kMemoryLimit = 256 * 1024;
  // A body of at most this size may use the memory kept for small bodies.
  // It is also a body's share: once the total is taken, a body smaller than
  // this waits for memory instead of taking a descriptor for a file, for a
  // while.
  static constexpr size_t kSmallBody = 64 * 1024;
  // A body is not spooled into the last this many bytes of the spool
  // directory's file system (checked at every mebibyte), so that many big
  // bodies at once cannot fill the disk.
  static constexpr std::uint64_t kSpoolReserve = 256ull << 20;

  RequestBody(BodyMemory &memory, DescriptorBudget &descriptors) : memory_(memory), descriptors_(descriptors) {}
  ~RequestBody() { clear(); }
  RequestBody(const RequestBody &) = delete;
  RequestBody &operator=(const RequestBody &) = delete;

  // Drops what was received: its memory goes back to the system, its
  // spool file is closed. The next body has the length `declared`
  // (nullopt: chunked, its length unknown).
  void clear(std::optional<std::uint64_t> declared = std::nullopt);

  // What keeps a body from taking more bytes now.
  enum class Room { ready, memory, descriptor, failed };
  // Finds room for up to `wanted` more bytes (how many in `fit`): in memory
  // while the body fits there and the total allows, else in a spool file.
  // Short of memory, a body waits for it (memory) until it has outgrown its
  // share (`arriving` counts its bytes received and those still waiting on
  // the connection), or, once it has `waited` a while, until a descriptor is
  // free for a file and the spool has room. A spool file waits for a
  // descriptor of the budget (descriptor). failed: errno's value in `error`
  // (ENOSPC also when the file system is down to its reserve).
  Room make_room(size_t wanted, std::uint64_t arriving, bool waited, const std::filesystem::path &spool,
                 size_t &fit, int &error);
  // Appends bytes make_room found room for; false with errno's value in
  // `error` when the spool file cannot take them.
  bool append(const char *data, size_t size, int &error);
  std::uint64_t size() const { return size_; }
  bool spooled() const { return fd_ >= 0; }
  // Copies up to `size` bytes from `offset`; false with errno's value when
  // the spool file cannot be read.
  bool read(std::uint64_t offset, void *buffer, size_t size, size_t &got, int &error) const;

 private:
  // Room in memory for `size` bytes in all: pages taken from the total as
  // the body grows; false when there is none.
  bool reserve(size_t size);
  // Moves the body to a new file in `spool` with the descriptor taken for
  // it; false (the body still in memory, the descriptor given back) with
  // errno's value in `error` when that fails.
  bool spool_to(const std::filesystem::path &spool, int &error);
  void release_memory();

  BodyMemory &memory_;
  DescriptorBudget &descriptors_;
  // kMemoryLimit bytes of address space, mapped for this body alone so that
  // they go back to the system when it ends; only the pages written are used.
  char *data_ = nullptr;
  size_t reserved_ = 0;  // taken from the total
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool may_be_small_ = true;  // its declared length, if any, is a small body's
};

}  // namespace tavrin_iis
