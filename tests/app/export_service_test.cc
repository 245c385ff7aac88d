/*
 * Checks the path from base64 text to a file on disk, and the request to show a saved file.
 * DecodeBase64 is tested alone first, since WriteFile reports its errors unchanged. The fixture
 * then gives each test a fresh directory and service, and the files are read back byte for byte.
 * RevealPath works only between setApp with a shell and setApp with null.
 */
#include "app/export_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_shell.h"

namespace quillmarsh::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also fails when the file is missing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
 public:
  TempDir() {
    // Not const, because mkdtemp overwrites the six X's in place with the name it chose.
    std::string tmpl = (fs::temp_directory_path() / "qm-export-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DecodeBase64Test, StandardFormsDecodeByteForByte) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // Values with NUL bytes need an explicit length, or the literal would end at the first one.
  // "+/+/" uses the last two digits, 62 and 63: 111110 111111 111110 111111 regroups into fb ff
  // bf.
  const Case kCases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGk=", "hi"},
      {"YQ==", "a"},
      {"aGVsbG8gd29ybGQh", "hello world!"},
      {"AP8A", std::string("\x00\xff\x00", 3)},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeBase64Test, MalformedInputNamesTheFirstBadByte) {
  struct Case {
    std::string_view in;
    size_t at;
  };
  // The position is the offending byte's own index, or the start of the last group of four when
  // the input ends inside it. "aGVsbG8" reports 4 because "aGVs" is complete and "bG8" is not;
  // "YQ=A" reports 3, where the second '=' had to be.
  const Case kCases[] = {
      {"aGVsbG8", 4},     // last quantum not padded
      {"YQ=", 0},         // padding cut short
      {"a===", 1},        // one digit cannot make a byte
      {"=AAA", 0},
      {"aGV sbG8=", 3},   // no spaces
      {"aGVs\nbG8=", 4},  // nor line breaks
      {"-_8A", 0},        // the URL alphabet is not the standard one
      {"YQ==YQ==", 4},    // nothing after the padding
      {"aGVsbG8=x", 8},
      {"YQ=A", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    ASSERT_FALSE(got) << "decoded to " << got.value();
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

class ExportServiceTest : public ::testing::Test {
 protected:
  // The files' mode is what the service asks for, less the umask; a common
  // 022 keeps 0644 as it is.
  void SetUp() override { old_mask_ = umask(022); }
  // The umask belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { umask(old_mask_); }

  TempDir dir_;
  ExportService svc_;
  mode_t old_mask_ = 0;
};

TEST_F(ExportServiceTest, WritesTheDecodedBytesWithMode0644) {
  fs::path p = dir_.path() / "capture.leef.txt";
  ASSERT_TRUE(svc_.WriteFile(p.string(), "aGVsbG8="));
  EXPECT_EQ(readFile(p), "hello");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and keeps the permissions together with
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Binary content (a ZIP export) arrives byte for byte, NULs included, and
  // a shorter file replaces a longer one completely.
  fs::path z = dir_.path() / "capture.zip";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before WriteFile replaces it.
  std::ofstream(z) << "an older and much longer export that must not survive";
  ASSERT_TRUE(svc_.WriteFile(z.string(), "UEsDBAAA/w=="));
  // Twelve digits with two '=' make 9 - 2 = 7 bytes; the length is given because two of them are
  // NUL.
  EXPECT_EQ(readFile(z), std::string("PK\x03\x04\x00\x00\xff", 7));
}

TEST_F(ExportServiceTest, RefusalsLeaveNoFile) {
  fs::path p = dir_.path() / "out.txt";
  auto empty = svc_.WriteFile("", "aGVsbG8=");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEmptyPath));
  EXPECT_EQ(empty.error().message(), "empty path");

  auto bad = svc_.WriteFile(p.string(), "aGVsbG8");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "illegal base64 data at input byte 4");
  // The first group, "aGVs", is valid on its own, so a file holding just "hel" would show up here.
  EXPECT_FALSE(fs::exists(p));

  // Missing parent directories are not created; the error carries the path and the system's own
  // text.
  fs::path missing = dir_.path() / "no-such-dir" / "out.txt";
  auto open = svc_.WriteFile(missing.string(), "aGk=");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "open " + missing.string() + ": No such file or directory");
}

TEST_F(ExportServiceTest, AFullDiskIsAnErrorNotASave) {
  // /dev/full takes the open and refuses every byte, as a full disk does.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto full = svc_.WriteFile("/dev/full", "aGVsbG8=");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "write /dev/full: No space left on device");
}

TEST_F(ExportServiceTest, RevealPathNeedsAPathAndTheShell) {
  // No shell is set yet either, so this also shows that the empty path is reported ahead of the
  // missing shell.
  auto empty = svc_.RevealPath("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty path");

  auto none = svc_.RevealPath("/tmp/x.txt");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoEnvironment));
  EXPECT_EQ(none.error().message(), "environment not available");

  FakeShell shell;
  svc_.setApp(&shell);
  EXPECT_TRUE(svc_.RevealPath("/tmp/x.txt"));
  shell.reveal_result = base::Fail("no file manager");
  auto failed = svc_.RevealPath("/tmp/y.txt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no file manager");
  // FakeShell records the path before returning its result, so the failed call is listed too.
  EXPECT_EQ(shell.revealed, (std::vector<std::string>{"/tmp/x.txt", "/tmp/y.txt"}));
  EXPECT_FALSE(svc_.RevealPath(""));
  EXPECT_EQ(shell.revealed.size(), 2u);  // an empty path never reaches the shell

  // Without a shell the service goes back to ErrNoEnvironment. This also drops its pointer to the
  // local shell, which is destroyed before the fixture's service.
  svc_.setApp(nullptr);
  EXPECT_TRUE(svc_.RevealPath("/tmp/x.txt").error().Is(ErrNoEnvironment));
}

}  // namespace
}  // namespace quillmarsh::app
