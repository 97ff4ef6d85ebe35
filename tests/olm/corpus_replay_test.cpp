// Replays the seed corpora of the olm fuzz targets (fuzz/corpus/olm_*/)
// through the same entry points, so every build checks that the seeds still
// run cleanly and the targets' own invariants hold on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tandril::olm::fuzz {
// These are declared by hand rather than through a header, so a changed parameter list surfaces at
// link time, not as a compile error here.
int olm_message(const std::uint8_t* data, std::size_t size);
int olm_megolm_message(const std::uint8_t* data, std::size_t size);
int olm_unpickle(const std::uint8_t* data, std::size_t size);
int olm_ed25519_verify(const std::uint8_t* data, std::size_t size);
int olm_secret_storage(const std::uint8_t* data, std::size_t size);
}  // namespace tandril::olm::fuzz

namespace {

struct Target {
  // Doubles as the corpus subdirectory and the test name suffix, so it must use only letters,
  // digits and underscores.
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EverySeedRunsCleanly) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(TANDRIL_FUZZ_CORPUS_DIR) / GetParam().name;
  // Stops here because the throwing directory_iterator below would raise an exception on a missing
  // directory.
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    // An empty seed passes size 0 and possibly a null pointer, which the target must accept. A
    // nonzero return is recorded with the path, and the remaining seeds still run.
    EXPECT_EQ(GetParam().run(data.data(), data.size()), 0) << entry.path();
    ++seeds;
  }
  // Without this an empty directory would pass; four regular files fail, five are enough.
  EXPECT_GE(seeds, 5u) << "seed corpus missing in " << dir;
}

// The first entry runs as Olm/CorpusReplay.EverySeedRunsCleanly/olm_message.
INSTANTIATE_TEST_SUITE_P(
    Olm, CorpusReplay,
    ::testing::Values(Target{"olm_message", tandril::olm::fuzz::olm_message},
                      Target{"olm_megolm_message", tandril::olm::fuzz::olm_megolm_message},
                      Target{"olm_unpickle", tandril::olm::fuzz::olm_unpickle},
                      Target{"olm_ed25519_verify", tandril::olm::fuzz::olm_ed25519_verify},
                      Target{"olm_secret_storage", tandril::olm::fuzz::olm_secret_storage}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
