// The source generation of an index migration: "current" and its faults,
// the five files hashed, and the header of a fresh manifest.

#include "source_generation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace qv::migrate_program {
namespace {

namespace fs = std::filesystem;

class SourceGenerationFiles : public testing::TempDirTest {
 protected:
  void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(SourceGenerationFiles, CurrentNamesAGenerationOfFiveFiles) {
  const fs::path source = dir_ / "idx";
  const fs::path current = source / "current";
  // The first half of the test repairs one fault at a time, so each read reports the next one: no
  // current, a blank one, a generation that is not there, a file that is not there.
  auto missing = read_source_generation(source);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read " + current.string() + ": No such file or directory");
  // U+3000 counts as white space here, so the second text is as blank as the first.
  for (const std::string blank : {"", " \n\t\xe3\x80\x80"}) {
    put(current, blank);
    EXPECT_EQ(read_source_generation(source).error(), current.string() + " names no generation");
  }
  put(current, "  gen-2\n");
  EXPECT_EQ(read_source_generation(source).error(), current.string() + " names gen-2, which is not there");
  fs::create_directories(source / "gen-2");
  EXPECT_EQ(read_source_generation(source).error(),
            "cannot read " + (source / "gen-2" / "config.bin").string() + ": No such file or directory");

  // The files all start empty; config.bin is then overwritten, so that one entry has a size and
  // digest of its own.
  for (const char* name : kSourceFileNames) put(source / "gen-2" / name, "");
  put(source / "gen-2" / "config.bin", "abc");
  auto generation = read_source_generation(source);
  ASSERT_TRUE(generation) << generation.error();
  EXPECT_EQ(generation->name, "gen-2");
  ASSERT_EQ(generation->files.size(), 5u);
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(generation->files[0],
            (SourceFile{"config.bin", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3}));
  EXPECT_EQ(generation->files[4], (SourceFile{"vectors.bin", empty, 0}));

  auto manifest = Manifest::read(dir_ / "d.db.migration-manifest");
  ASSERT_TRUE(append_header(manifest, source, *generation, dir_ / "d.db.migrating", dir_ / "d.db"));
  // A source.file value holds name, size and digest in that order, unlike SourceFile, where the
  // digest comes before the size.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"manifest", "1"},
      {"tool", "quorvandel-migrate"},
      {"source.path", source.string()},
      {"source.generation", "gen-2"},
      {"source.file", "config.bin 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"source.file", "graph.bin 0 " + empty},
      {"source.file", "lexical.bin 0 " + empty},
      {"source.file", "store.bin 0 " + empty},
      {"source.file", "vectors.bin 0 " + empty},
      {"destination.staging", (dir_ / "d.db.migrating").string()},
      {"destination.final", (dir_ / "d.db").string()},
  };
  // Read from disk again, so this checks what was written and not only what the object holds.
  EXPECT_EQ(Manifest::read(manifest.path()).lines(), expected);

  // The same files resume; one changed file refuses.
  std::vector<std::string> values;
  for (const auto& file : generation->files) values.push_back(source_file_value(file));
  EXPECT_EQ(resumes(manifest, values), true);
  // store.bin goes from 0 bytes to 1, so its value no longer matches the recorded one.
  put(source / "gen-2" / "store.bin", "x");
  // Without this the list would hold the five old entries as well as the new ones.
  values.clear();
  auto changed = read_source_generation(source);
  ASSERT_TRUE(changed);
  for (const auto& file : changed->files) values.push_back(source_file_value(file));
  // An expected converts to true whenever it holds a value, even a false one, so this passes only
  // on a refusal; the comparison with true above looks at the value itself.
  EXPECT_FALSE(resumes(manifest, values));
}

}  // namespace
}  // namespace qv::migrate_program
