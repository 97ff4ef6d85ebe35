// Replays the seed corpus of the Matrix fuzz target
// (fuzz/corpus/matrix_sync_response/) through the same entry point, so every
// build checks that the seeds run cleanly and the target's checks hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tandril::matrix::fuzz {
int matrix_sync_response(const std::uint8_t* data, std::size_t size);
}  // namespace tandril::matrix::fuzz

namespace {

TEST(CorpusReplay, EverySyncResponseSeedRunsCleanly) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TANDRIL_FUZZ_CORPUS_DIR) / "matrix_sync_response";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    // The target aborts when one of its checks fails.
    EXPECT_EQ(tandril::matrix::fuzz::matrix_sync_response(data.data(), data.size()), 0)
        << entry.path();
    ++seeds;
  }
  EXPECT_GE(seeds, 5u) << "seed corpus missing in " << dir;
}

}  // namespace
