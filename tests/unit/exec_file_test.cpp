// Reading the executable file: path search, trailer checks, sections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "startup/startup.h"
#include "test_support.h"
#include "vesk/startup.h"

using lorv_test::ExecutableImage;
using lorv_test::TempDir;

namespace {

// Reads every entry as a C string and copies it, so the result stays usable after the table and
// the strings behind it are freed.
std::vector<std::string> entries(const ext_table &t)
{
  std::vector<std::string> v;
  for (int i = 0; i < t.count; i++) v.push_back(static_cast<const char *>(t.entries[i]));
  return v;
}

// A path with n colons gives n + 1 pieces, so the empty path gives one empty piece and "a::b"
// gives three.
TEST(DecomposePath, SplitsAtEveryColonKeepingEmptyPieces)
{
  struct Case {
    const char *path;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a:", {"a", ""}}, {":a", {"", "a"}}, {"a::b", {"a", "", "b"}}, {"/x/y:/z", {"/x/y", "/z"}},
  };
  for (const Case &c : cases) {
    ext_table t;
    vesk_ext_table_init(&t, 8);
    // The pieces lie inside this single returned copy. It must outlive every use of the table, so
    // it is freed after the comparison, and the table is then freed with 0, which leaves the
    // entries alone.
    char *copy = vesk_decompose_path(&t, c.path);
    EXPECT_EQ(entries(t), c.pieces) << c.path;
    vesk_stat_free(copy);
    vesk_ext_table_free(&t, 0);
  }
  ext_table t;
  vesk_ext_table_init(&t, 1);
  // A null path is not an empty one: it adds no piece at all and gives back null, so there is no
  // copy to free.
  EXPECT_EQ(vesk_decompose_path(&t, nullptr), nullptr);
  EXPECT_EQ(t.count, 0);
  vesk_ext_table_free(&t, 0);
}

TEST(ExtTable, GrowsAndRemovesInPlace)
{
  ext_table t;
  // Starting with room for one entry forces the table to grow while the five are added.
  vesk_ext_table_init(&t, 1);
  std::vector<char *> blocks;
  for (int i = 0; i < 5; i++) {
    blocks.push_back(vesk_stat_strdup(std::to_string(i).c_str()));
    // Adding returns the index of the new entry, which counts up from 0.
    EXPECT_EQ(vesk_ext_table_add(&t, blocks.back()), i);
  }
  EXPECT_GE(t.capacity, 5);
  // The entry is found by its address, not by its text. Those behind it move down one place, so
  // their order is kept.
  vesk_ext_table_remove(&t, blocks[1]);
  int absent;
  vesk_ext_table_remove(&t, &absent);  // not in the table: nothing happens
  EXPECT_EQ(entries(t), (std::vector<std::string>{"0", "2", "3", "4"}));
  // Passing 1 frees the entries as well, which suits them here because each is a block of its own
  // from vesk_stat_strdup.
  vesk_ext_table_free(&t, 1);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.entries, nullptr);
}

// Lays out two directories so that order and file kind both matter: "both" is a regular file in a
// and in b, while "sub" is a directory in a and a regular file in b.
class SearchTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override
  {
    mkdir(dir.file("a").c_str(), 0755);
    mkdir(dir.file("b").c_str(), 0755);
    mkdir(dir.file("a/sub").c_str(), 0755);  // a directory is not a match
    dir.write("b/sub", "x");
    dir.write("a/both", "x");
    dir.write("b/both", "x");
  }
  // Runs one search over the given directories. The table only borrows the strings of path, so it
  // is freed with 0. The result is a block of its own, copied and then freed.
  std::string search(const std::vector<std::string> &path, const char *name)
  {
    ext_table t;
    vesk_ext_table_init(&t, 4);
    for (const std::string &p : path) vesk_ext_table_add(&t, const_cast<char *>(p.c_str()));
    char *r = vesk_search_in_path(&t, name);
    std::string result = r;
    vesk_stat_free(r);
    vesk_ext_table_free(&t, 0);
    return result;
  }
};

TEST_F(SearchTest, FindsRegularFilesInOrder)
{
  std::string a = dir.file("a"), b = dir.file("b");
  EXPECT_EQ(search({a, b}, "both"), a + "/both");
  EXPECT_EQ(search({b, a}, "both"), b + "/both");
  // The search passes over a/sub, which is a directory, and goes on to the file in b.
  EXPECT_EQ(search({a, b}, "sub"), b + "/sub");
  // When nothing matches, the name itself comes back instead of null, so callers have a string to
  // free in either case.
  EXPECT_EQ(search({a, b}, "none"), "none");
  EXPECT_EQ(search({a, b}, "./both"), "./both") << "a name with a '/' is never searched";
  EXPECT_EQ(search({a, b}, "a/both"), "a/both");
}

TEST_F(SearchTest, EmptyEntryIsTheCurrentDirectory)
{
  // Given a null buffer, getcwd allocates the result with malloc, so it is released with free and
  // not with the runtime's allocator.
  char *old = getcwd(nullptr, 0);
  // The working directory belongs to the whole process. It is put back below so that relative
  // paths in later tests keep their meaning.
  ASSERT_EQ(chdir(dir.file("b").c_str()), 0);
  // The first entry holds no such file, so the empty one is tried. It gives "./both" and not an
  // absolute path.
  EXPECT_EQ(search({dir.file("a/sub"), ""}, "both"), "./both");
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

TEST_F(SearchTest, ExeSearchUsesPathAndKeepsBareNameWhenUnset)
{
  const char *saved = getenv("PATH");
  // Copied at once, because the pointer getenv returns may no longer be valid after the setenv and
  // unsetenv calls below.
  std::string saved_path = saved != nullptr ? saved : "";
  // The first directory holds no "both", so the match has to come from the second piece of PATH.
  setenv("PATH", (dir.file("a/sub") + ":" + dir.file("b")).c_str(), 1);
  char *r = vesk_search_exe_in_path("both");
  EXPECT_EQ(std::string(r), dir.file("b") + "/both");
  vesk_stat_free(r);
  for (const char *with_directory : {"./both", "b/both", "/nonexistent/both"}) {
    r = vesk_search_exe_in_path(with_directory);
    EXPECT_EQ(std::string(r), with_directory) << "a name with a '/' is never searched";
    vesk_stat_free(r);
  }
  unsetenv("PATH");
  r = vesk_search_exe_in_path("both");
  EXPECT_EQ(std::string(r), "both");
  vesk_stat_free(r);
  setenv("PATH", saved_path.c_str(), 1);
}

// Opens and checks an executable image written to a file.
class OpenTest : public ::testing::Test {
 protected:
  TempDir dir;
  // On success the caller owns the returned descriptor. The trailer read from the image is left in
  // the fixture's member.
  int open_image(const ExecutableImage &image, int do_open_script, std::string *resolved = nullptr)
  {
    return open_bytes(image.bytes(), do_open_script, resolved);
  }
  int open_bytes(const std::string &bytes, int do_open_script, std::string *resolved = nullptr)
  {
    std::string path = dir.write("exe", bytes);
    // The name is passed by address because a successful open replaces it with a newly allocated
    // path. On failure it still points into the local string, so it is freed only when a
    // descriptor came back.
    char *name = const_cast<char *>(path.c_str());
    int fd = vesk_attempt_open(&name, &trailer, do_open_script);
    if (fd >= 0) {
      if (resolved != nullptr) *resolved = name;
      vesk_stat_free(name);
    }
    return fd;
  }
  // Holds what the latest open read. Once a test has read the section descriptors, the sections
  // table hangs from here and that test has to free it.
  bytecode_trailer trailer{};
};

TEST_F(OpenTest, ResultCodes)
{
  // Each image below is a copy of this good one with a single thing changed, so a wrong result
  // points to that one check.
  ExecutableImage good = lorv_test::minimal_executable();
  ExecutableImage script = good;
  script.prefix = "#!/bin/lorvrun\n";
  ExecutableImage bad_magic = good;
  bad_magic.magic = "Vesk1999X031";
  ExecutableImage count_outside = good;
  count_outside.count_override = 100000;
  ExecutableImage length_outside = good;
  length_outside.length_overrides[2] = 1000;
  struct Case {
    const char *name;
    std::string bytes;
    int do_open_script;
    int expected;  // >= 0: a descriptor
  } cases[] = {
      {"good", good.bytes(), 0, 0},
      {"script allowed", script.bytes(), 1, 0},
      {"script refused", script.bytes(), 0, OPEN_NOT_BYTECODE},
      {"one byte refused as script", "#", 0, OPEN_NOT_BYTECODE},
      {"shorter than the trailer", VESK_EXEC_MAGIC, 1, OPEN_NOT_BYTECODE},
      {"only a trailer", ExecutableImage{}.bytes(), 0, 0},
      {"wrong magic", bad_magic.bytes(), 1, OPEN_BAD_MAGIC},
      // Opening checks the trailer only: the table is checked when read.
      {"count outside the file", count_outside.bytes(), 1, 0},
      {"section outside the file", length_outside.bytes(), 1, 0},
  };
  for (const Case &c : cases) {
    int fd = open_bytes(c.bytes, c.do_open_script);
    if (c.expected >= 0) {
      EXPECT_GE(fd, 0) << c.name;
      if (fd >= 0) {
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), lseek(fd, 0, SEEK_END)) << c.name << ": positioned after the trailer";
        close(fd);
      }
    } else {
      EXPECT_EQ(fd, c.expected) << c.name;
    }
  }
  // A writable array, since the function takes the address of a char pointer. The check after the
  // failed open shows that the pointer still refers to this array.
  char missing[] = "/nonexistent/exe";
  char *name = missing;
  EXPECT_EQ(vesk_attempt_open(&name, &trailer, 1), OPEN_NOT_FOUND);
  EXPECT_EQ(name, missing) << "the name is replaced only on success";
}

TEST_F(OpenTest, NoDescriptorLeftIsItsOwnCode)
{
  std::string path = dir.write("exe", lorv_test::minimal_executable().bytes());
  // Called only inside EXPECT_EXIT, so the lowered limit binds the child and the parent can still
  // open files.
  auto open_with_no_descriptor_left = [&path] {
    // If descriptors 0 to 4 are in use, dup returns 5. A limit of 5 then allows just 0 to 4, all
    // of them taken, and the next open has to fail.
    int probe = dup(0);  // the lowest free descriptor: allow none at or above it
    rlimit lim;
    lim.rlim_cur = lim.rlim_max = rlim_t(probe);
    setrlimit(RLIMIT_NOFILE, &lim);
    char *name = const_cast<char *>(path.c_str());
    bytecode_trailer t{};
    return vesk_attempt_open(&name, &t, 1);
  };
  // _exit leaves at once, without running exit handlers, and the status carries the outcome of the
  // comparison.
  EXPECT_EXIT(_exit(open_with_no_descriptor_left() == OPEN_NO_DESCRIPTORS ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(OpenTest, SectionsAreFoundFromTheEndAndTheLastDuplicateWins)
{
  ExecutableImage image;
  // The lengths are 5, 5, 11 and 0. The two CODE sections differ in length and text, so picking
  // the wrong one shows.
  image.sections = {{"CODE", "first"}, {"DATA", "data!"}, {"CODE", "second code"}, {"DBUG", ""}};
  int fd = open_image(image, 0);
  ASSERT_GE(fd, 0);
  vesk_read_section_descriptors(fd, &trailer);
  ASSERT_EQ(trailer.section_count, 4u);
  EXPECT_EQ(trailer.sections[2].length, 11u);
  char *code = vesk_read_section_contents(fd, &trailer, "CODE");
  EXPECT_STREQ(code, "second code");
  vesk_stat_free(code);
  char *data = vesk_read_section_contents(fd, &trailer, "DATAXX");  // only 4 characters compared
  EXPECT_STREQ(data, "data!");
  vesk_stat_free(data);
  // A section that is present but empty gives an empty string to free, while an absent one, tested
  // next, gives null.
  char *dbug = vesk_read_section_contents(fd, &trailer, "DBUG");
  EXPECT_STREQ(dbug, "");
  vesk_stat_free(dbug);
  EXPECT_EQ(vesk_read_section_contents(fd, &trailer, "PRIM"), nullptr);
  EXPECT_EQ(vesk_seek_optional_section(fd, &trailer, "PRIM"), -1);
  // Returns the length and leaves the descriptor at the first byte of the section, which is what
  // lets the plain read below fetch it.
  EXPECT_EQ(vesk_seek_section(fd, &trailer, "DATA"), 5);
  char buf[5];
  ASSERT_EQ(read(fd, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "data!");
  // Unlike the optional form, which returned -1 just above for the same name, this one ends the
  // process.
  EXPECT_DEATH(vesk_seek_section(fd, &trailer, "PRIM"), "Fatal error: section `PRIM' is missing");
  vesk_stat_free(trailer.sections);
  close(fd);
}

TEST_F(OpenTest, EmptyTableFindsNothing)
{
  // The image has no sections, so the count is 0. The table is still freed like any other.
  int fd = open_image(ExecutableImage{}, 0);
  ASSERT_GE(fd, 0);
  vesk_read_section_descriptors(fd, &trailer);
  EXPECT_EQ(vesk_seek_optional_section(fd, &trailer, "CODE"), -1);
  vesk_stat_free(trailer.sections);
  close(fd);
}

TEST_F(OpenTest, TableThatDoesNotFitIsFatal)
{
  std::string path = dir.write("exe", "short");
  int fd = open(path.c_str(), O_RDONLY);
  bytecode_trailer t{};
  // The trailer is made by hand because opening would turn this file down as too short. Three
  // entries of 8 bytes need 24 bytes before the trailer, and the file has 5.
  t.section_count = 3;
  EXPECT_DEATH(vesk_read_section_descriptors(fd, &t), "Fatal error: cannot read section table");
  close(fd);
}

TEST_F(OpenTest, SectionNoLongerInTheFileIsFatal)
{
  // A table checked against a file that has since lost bytes.
  std::string path = dir.write("exe", "0123456789");
  int fd = open(path.c_str(), O_RDONLY);
  // The file has 10 bytes. Sections are located by counting lengths back from the end, so the 100
  // bytes of DATA put the start of both sections before the beginning of the file.
  section_entry entries[2] = {{{'C', 'O', 'D', 'E'}, 4}, {{'D', 'A', 'T', 'A'}, 100}};
  bytecode_trailer t{};
  t.section_count = 2;
  // The table is a local array here, so it must not be passed to vesk_stat_free as the other tests
  // do.
  t.sections = entries;
  EXPECT_DEATH(vesk_read_section_contents(fd, &t, "CODE"), "Fatal error: error reading section CODE");
  EXPECT_DEATH(vesk_read_section_contents(fd, &t, "DATA"), "Fatal error: error reading section DATA");
  close(fd);
}

TEST_F(OpenTest, SectionReachingOutsideTheFileIsFatalOnlyWhenLookedUp)
{
  // PRIM comes first in the table: its length moves its own start only.
  for (uint32_t prim_length : {5000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(prim_length);
    ExecutableImage image;
    image.sections = {{"PRIM", "p"}, {"CODE", "code"}, {"DATA", "data!"}};
    // Changes the length recorded in the table and not the single byte really stored for the
    // section.
    image.length_overrides[0] = prim_length;
    int fd = open_image(image, 0);
    ASSERT_GE(fd, 0);
    vesk_read_section_descriptors(fd, &trailer);
    // The start of a section is found by adding up the lengths from it to the last one: 4 + 5 for
    // CODE, 5 for DATA. The false length of PRIM enters neither sum.
    EXPECT_EQ(vesk_seek_optional_section(fd, &trailer, "CODE"), 4);
    EXPECT_EQ(vesk_seek_section(fd, &trailer, "DATA"), 5);
    // This lookup returns a code for each case, so a section that is listed but unreachable can be
    // told from one that is not listed.
    EXPECT_EQ(vesk::seek_section_inside_file(fd, &trailer, "PRIM"), vesk::SECTION_OUTSIDE_FILE);
    EXPECT_EQ(vesk::seek_section_inside_file(fd, &trailer, "DBUG"), vesk::SECTION_ABSENT);
    // Optional excuses a missing section only. One that is listed but does not fit in the file is
    // still fatal.
    EXPECT_DEATH(vesk_seek_optional_section(fd, &trailer, "PRIM"), "Fatal error: error reading section PRIM");
    EXPECT_DEATH(vesk_read_section_contents(fd, &trailer, "PRIM"), "Fatal error: error reading section PRIM");
    vesk_stat_free(trailer.sections);
    close(fd);
  }
}

TEST_F(OpenTest, CountWhoseTableDoesNotFitIsFatalWhenTheTableIsRead)
{
  // 0x20000000 entries take 2^32 bytes: a 32-bit product would be 0.
  for (int64_t count : {int64_t(100000), int64_t(0x20000000), int64_t(0xFFFFFFFF)}) {
    SCOPED_TRACE(count);
    ExecutableImage image = lorv_test::minimal_executable();
    image.count_override = count;
    int fd = open_image(image, 0);
    // The open succeeds with any of these counts. The failure belongs to the next call, in the
    // child, so the parent gets no table to free.
    ASSERT_GE(fd, 0);
    EXPECT_DEATH(vesk_read_section_descriptors(fd, &trailer), "Fatal error: cannot read section table");
    close(fd);
  }
}

TEST(ExecutableName, IsTheRunningProgram)
{
  char *name = vesk_executable_name();
  ASSERT_NE(name, nullptr);
  // The link under /proc/self is resolved by the kernel and its result comes from malloc, so the
  // two names are released by different functions.
  char *real = realpath("/proc/self/exe", nullptr);
  EXPECT_STREQ(name, real);
  free(real);
  vesk_stat_free(name);
}

}  // namespace
