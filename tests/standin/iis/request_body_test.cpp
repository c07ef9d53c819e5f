// Request bodies in memory within the host's total, spooled beyond it.
#include "request_body.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using tavrin_iis::RequestBody;
using Room = RequestBody::Room;

namespace {

std::string read_all(const RequestBody &body) {
  std::string out(body.size(), '\0');
  size_t got = 0;
  int error = 0;
  for (size_t at = 0; at < out.size(); at += got)
    if (!body.read(at, out.data() + at, out.size() - at, got, error) || got == 0) return "read failed";
  return out;
}

struct Descriptors final : tavrin_iis::DescriptorBudget {
  int left = 0;
  bool take() override { return left > 0 && --left >= 0; }
  void give_back() override { ++left; }
};

// Appends `data` as far as the body finds room for it; what stopped it (ready: nothing).
Room feed(RequestBody &body, const std::string &data, std::uint64_t arriving, bool waited = false) {
  for (size_t at = 0; at < data.size();) {
    size_t fit = 0;
    int error = 0;
    Room room = body.make_room(data.size() - at, arriving, waited, fs::temp_directory_path(), fit, error);
    if (room != Room::ready) return room;
    if (!body.append(data.data() + at, fit, error)) return Room::failed;
    at += fit;
  }
  return Room::ready;
}

// Short of memory a body waits while it is smaller than its share, and takes a descriptor for
// a file once it has outgrown it (or memory); a small body has memory of its own; pages and
// descriptors go back when a body ends or moves.
TEST(RequestBodyTest, BodiesTakeMemoryWithinTheTotalAndDescriptorsOnlyForFiles) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t small_share = RequestBody::kSmallBody / page;
  ASSERT_GE(small_share, 2u) << "pages of " << page << " bytes";
  // An eighth kept for small bodies: small_share pages. The others may take the rest.
  tavrin_iis::BodyMemory memory(8 * small_share * page);
  Descriptors descriptors;
  descriptors.left = 1;
  const std::uint64_t big = 10000000;
  RequestBody whole(memory, descriptors), held(memory, descriptors), trickle(memory, descriptors),
      fast(memory, descriptors), push(memory, descriptors), another(memory, descriptors);
  for (RequestBody *body : {&whole, &held, &trickle, &fast}) body->clear(big);
  const std::string all(RequestBody::kMemoryLimit, 'a'), most(3 * RequestBody::kSmallBody - page + 1, 'h'),
      tiny(100, 't'), rest(page - 1, 'r');
  ASSERT_EQ(feed(whole, all, all.size()), Room::ready);
  ASSERT_EQ(feed(held, most, most.size()), Room::ready);
  EXPECT_EQ(memory.used(), 7 * small_share * page) << "whole pages";
  ASSERT_EQ(feed(held, rest, most.size() + rest.size()), Room::ready) << "within the pages it holds";
  EXPECT_EQ(feed(trickle, tiny, tiny.size()), Room::memory) << "a small body waits";
  EXPECT_EQ(feed(fast, tiny, RequestBody::kSmallBody), Room::ready) << "one past its share is spooled";
  EXPECT_TRUE(fast.spooled());
  EXPECT_EQ(descriptors.left, 0);
  EXPECT_EQ(feed(trickle, tiny, RequestBody::kSmallBody), Room::descriptor) << "no descriptor is left";
  // A body declared small takes the memory kept for small bodies, up to its share.
  push.clear(RequestBody::kSmallBody);
  ASSERT_EQ(feed(push, std::string(RequestBody::kSmallBody, 'p'), RequestBody::kSmallBody), Room::ready);
  EXPECT_FALSE(push.spooled());
  EXPECT_EQ(memory.used(), 8 * small_share * page);
  another.clear(10);
  EXPECT_EQ(feed(another, tiny, tiny.size()), Room::memory) << "the total is taken";
  // Once it has waited, a small body takes a file while a descriptor is free, never waiting for one.
  EXPECT_EQ(feed(another, tiny, tiny.size(), true), Room::memory) << "no descriptor is left";

  fast.clear();
  EXPECT_EQ(descriptors.left, 1);
  EXPECT_EQ(feed(another, tiny, tiny.size(), true), Room::ready);
  EXPECT_TRUE(another.spooled());
  EXPECT_EQ(read_all(another), tiny);
  another.clear();
  EXPECT_EQ(descriptors.left, 1);
  EXPECT_EQ(read_all(held), most + rest);
  EXPECT_EQ(read_all(push), std::string(RequestBody::kSmallBody, 'p'));
  for (RequestBody *body : {&whole, &held, &push}) body->clear();
  EXPECT_EQ(memory.used(), 0u);
  // Growing past memory, a body moves to a file with what it held; its pages go back.
  ASSERT_EQ(feed(trickle, all, all.size()), Room::ready);
  EXPECT_FALSE(trickle.spooled());
  ASSERT_EQ(feed(trickle, tiny, all.size() + tiny.size()), Room::ready);
  EXPECT_TRUE(trickle.spooled());
  EXPECT_EQ(memory.used(), 0u);
  EXPECT_EQ(read_all(trickle), all + tiny);
  trickle.clear();
  EXPECT_EQ(descriptors.left, 1);

  // Without memory for bodies every body is spooled, however small.
  tavrin_iis::BodyMemory none(0);
  RequestBody spooled(none, descriptors);
  EXPECT_EQ(feed(spooled, tiny, tiny.size()), Room::ready);
  EXPECT_TRUE(spooled.spooled());
  EXPECT_EQ(read_all(spooled), tiny);
}

}  // namespace
