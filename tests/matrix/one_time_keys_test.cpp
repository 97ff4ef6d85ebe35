#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix/crypto_peers.h"

namespace tandril::matrix::testing {
namespace {

using ::testing::ElementsAre;

// What the one-time-key counts of sync responses send to keys/upload, in
// syncs that follow each other within a minute. The key server answers
// every upload with 50 keys on the server.
class OneTimeKeyCounts : public MachineFixture {
 protected:
  void sync(const json& response) { EXPECT_TRUE(machine_->process_sync(Context(), response).ok()); }
  std::vector<json> uploads() { return keys_.bodies_to("keys/upload"); }
};

TEST_F(OneTimeKeyCounts, ResponsesWithoutCountsUploadNothingOnceTheKeysAreUp) {
  // A device whose keys never went up uploads them with the first response,
  // counts or not.
  sync(json{{"next_batch", "s1"}});
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(uploads()[0].contains("device_keys"));
  EXPECT_EQ(uploads()[0]["one_time_keys"].size(), 50u);
  ASSERT_TRUE(parts(*machine_).account().shared());

  // Then a response without counts reports nothing to act on: no request,
  // not even the count check.
  for (const json& response : {json{{"next_batch", "s2"}},
                               json{{"next_batch", "s3"}, {"device_one_time_keys_count", 7}}}) {
    SCOPED_TRACE(response.dump());
    sync(response);
    EXPECT_EQ(uploads().size(), 1u);
  }

  // Counts that are there still count, an algorithm left out as zero: so
  // close to the last upload, the server is asked first, and has enough.
  sync(json{{"device_one_time_keys_count", json::object()}});
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[1], json::object());
  sync(json{{"device_one_time_keys_count", {{"signed_curve25519", 50}}}});
  EXPECT_EQ(uploads().size(), 2u);
}

// Counts out of an int's range neither overflow nor upload more than the
// target.
TEST_F(OneTimeKeyCounts, HugeCountsAreCut) {
  sync(json{{"device_one_time_keys_count", {{"signed_curve25519", 0}}}});
  ASSERT_EQ(uploads().size(), 1u);
  sync(json::parse(R"({"device_one_time_keys_count":{"signed_curve25519":18446744073709551615}})"));
  sync(json::parse(R"({"device_one_time_keys_count":{"signed_curve25519":4294967297}})"));
  EXPECT_EQ(uploads().size(), 1u);  // both are plenty
  // Far below zero is unknown: the server is asked.
  sync(json::parse(R"({"device_one_time_keys_count":{"signed_curve25519":-9223372036854775808}})"));
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[1], json::object());
  EXPECT_THAT(lines_with("Fetched current OTK count from server"),
              ElementsAre(::testing::HasSubstr("input_count=-1 server_count=50")));
}

}  // namespace
}  // namespace tandril::matrix::testing
