// Request bodies in memory within the host's total, spooled beyond it.
#include "request_body.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string read_all(const tavrin_iis::RequestBody &body) {
  std::string out(body.size(), '\0');
  size_t got = 0;
  int error = 0;
  for (size_t at = 0; at < out.size(); at += got)
    if (!body.read(at, out.data() + at, out.size() - at, got, error) || got == 0) return "read failed";
  return out;
}

// Two pages in all: a body that would pass them goes to a file at once, with what it held, and
// the pages are given back when a body ends or moves.
TEST(RequestBodyTest, BodiesStayInMemoryOnlyWithinTheTotal) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  tavrin_iis::BodyMemory memory(2 * page);
  fs::path spool = fs::temp_directory_path();
  int error = 0;
  tavrin_iis::RequestBody first(memory), second(memory), third(memory);
  const std::string a(page + 1, 'a'), b(10, 'b'), c(page, 'c');
  ASSERT_TRUE(first.append(a.data(), a.size(), spool, error));
  EXPECT_EQ(memory.used(), 2 * page);  // whole pages
  ASSERT_TRUE(second.append(b.data(), b.size(), spool, error));
  EXPECT_EQ(memory.used(), 2 * page) << "a new body over the total is spooled at once";
  ASSERT_TRUE(first.append(b.data(), b.size(), spool, error));  // still within its pages
  EXPECT_EQ(read_all(first), a + b);
  EXPECT_EQ(read_all(second), b);

  first.clear();
  EXPECT_EQ(memory.used(), 0u);
  ASSERT_TRUE(third.append(c.data(), c.size(), spool, error));
  EXPECT_EQ(memory.used(), page);
  // Growing past the total: the body moves to a file with what it held, its page goes back.
  ASSERT_TRUE(third.append(c.data(), c.size(), spool, error));
  ASSERT_TRUE(third.append(b.data(), b.size(), spool, error));
  EXPECT_EQ(memory.used(), 0u);
  EXPECT_EQ(read_all(third), c + c + b);
  EXPECT_EQ(read_all(second), b);
}

}  // namespace
