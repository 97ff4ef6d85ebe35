// Replays the seed corpora of the Matrix fuzz targets (fuzz/corpus/<target>/)
// through the same entry points, so every build checks that the seeds run
// cleanly and the targets' checks hold (a target aborts when one fails).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tandril::matrix::fuzz {
// These declarations stand in for a header, so they have to match the definitions in the fuzz
// targets. A different parameter list shows up as a link error, but a different return type would
// not.
int matrix_sync_response(const std::uint8_t* data, std::size_t size);
int matrix_key_query(const std::uint8_t* data, std::size_t size);
int matrix_megolm_plaintext(const std::uint8_t* data, std::size_t size);
int matrix_to_device(const std::uint8_t* data, std::size_t size);
int matrix_server_identity(const std::uint8_t* data, std::size_t size);
}  // namespace tandril::matrix::fuzz

namespace {

// The name is used twice, as the corpus subdirectory and as the suffix of the test name, so it may
// hold only letters, digits and underscores.
struct Target {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EverySeedRunsCleanly) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TANDRIL_FUZZ_CORPUS_DIR) / GetParam().name;
  // Has to stop the test here, because the directory_iterator below throws on a missing directory.
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this line from being parsed as a
    // function declaration.
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    // An empty seed file gives size 0 and a data pointer that may be null.
    EXPECT_EQ(GetParam().run(data.data(), data.size()), 0) << entry.path();
    ++seeds;
  }
  // Without this floor an empty directory would pass with nothing run.
  EXPECT_GE(seeds, 5u) << "seed corpus missing in " << dir;
}

// A new target needs its declaration above, an entry here and a directory of at least five seeds.
INSTANTIATE_TEST_SUITE_P(
    Matrix, CorpusReplay,
    ::testing::Values(
        Target{"matrix_sync_response", tandril::matrix::fuzz::matrix_sync_response},
        Target{"matrix_key_query", tandril::matrix::fuzz::matrix_key_query},
        Target{"matrix_megolm_plaintext", tandril::matrix::fuzz::matrix_megolm_plaintext},
        Target{"matrix_to_device", tandril::matrix::fuzz::matrix_to_device},
        Target{"matrix_server_identity", tandril::matrix::fuzz::matrix_server_identity}),
    [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
