// Output files on a real file system: written under the name given, through our own links only, never
// through a link another user planted, and never into something that is not a regular file.
#include "serial/OutputFile.h"
#include "tests/support/System.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool IsRegularFile(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Both ways of writing a file, so that every case holds for each.
struct TWriter {
    const char* Name;
    std::function<std::optional<std::string>(const std::string& path, const std::string& text)> Write;
};

const TWriter Writers[] = {
    {"ReplaceFile", [](const std::string& path, const std::string& text) { return ReplaceFile(path, text); }},
    {"OpenOutputFile",
     [](const std::string& path, const std::string& text) -> std::optional<std::string> {
         std::string failure;
         const int descriptor = OpenOutputFile(path, failure);
         if (descriptor < 0)
             return failure;
         const bool written = write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
         return close(descriptor) == 0 && written ? std::nullopt : std::optional<std::string>("write failed");
     }},
};

class OutputFileTest : public testing::TestWithParam<TWriter> {
protected:
    // A world-writable sticky folder (as /tmp is) inside ours, which every user can reach.
    std::string SharedStickyFolder()
    {
        const std::string shared = Folder.File("shared");
        if (chmod(Folder.Path().c_str(), 0711) != 0 || mkdir(shared.c_str(), 0700) != 0 || chmod(shared.c_str(), 01777) != 0)
            return {};
        return shared;
    }

    TTempFolder Folder;
};

TEST_P(OutputFileTest, WritesANewFileAndReplacesAnOldOne)
{
    const std::string path = Folder.File("out.txt");
    EXPECT_EQ(GetParam().Write(path, "first, and longer"), std::nullopt);
    EXPECT_EQ(FileText(path), "first, and longer");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(GetParam().Write(path, "second"), std::nullopt);
    EXPECT_EQ(FileText(path), "second");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "the mode of the file replaced";
}

// Another user's file at the name is replaced, never written into, and lends root's new file none of its
// permissions (here: set-user-ID and writable by all).
TEST_P(OutputFileTest, AnotherUsersFileLendsNoPermissions)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "a file of another user's needs root";
    const std::string path = Folder.File("x.txt");
    WriteText(path, "nobody's");
    ASSERT_EQ(chown(path.c_str(), NobodyUid, NobodyGid), 0);
    ASSERT_EQ(chmod(path.c_str(), 04777), 0);
    EXPECT_EQ(GetParam().Write(path, "root's"), std::nullopt);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07002, 0u);
    EXPECT_EQ(status.st_uid, 0u) << "root's own file, not one nobody may still read and write";
}

// A name that is not valid UTF-8 is the name written, byte for byte.
TEST_P(OutputFileTest, TheNameIsUsedByteForByte)
{
    const std::string path = Folder.File("old\xff.txt");
    EXPECT_EQ(GetParam().Write(path, "x"), std::nullopt);
    EXPECT_EQ(FileText(path), "x");
    EXPECT_FALSE(IsRegularFile(Folder.File("old\xEF\xBF\xBD.txt")));
}

// A link of our own is followed, as far as it leads, to the file it names.
TEST_P(OutputFileTest, FollowsOurOwnLinks)
{
    ASSERT_EQ(mkdir(Folder.File("real").c_str(), 0700), 0);
    WriteText(Folder.File("real/target.txt"), "old");
    ASSERT_EQ(symlink("real/target.txt", Folder.File("first").c_str()), 0);
    ASSERT_EQ(symlink("first", Folder.File("second").c_str()), 0);
    EXPECT_EQ(GetParam().Write(Folder.File("second"), "new"), std::nullopt);
    EXPECT_EQ(FileText(Folder.File("real/target.txt")), "new");
    struct stat status {};
    ASSERT_EQ(lstat(Folder.File("second").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays";
}

// A device, a FIFO or a folder is refused with a reason, and left as it was; a FIFO does not hold us up.
TEST_P(OutputFileTest, RefusesWhatIsNotARegularFile)
{
    ASSERT_EQ(mkfifo(Folder.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Folder.File("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/null", Folder.File("null").c_str()), 0);
    for (const char* name : {"fifo", "folder", "null"}) {
        const auto failure = GetParam().Write(Folder.File(name), "x");
        ASSERT_TRUE(failure.has_value()) << name;
        EXPECT_EQ(*failure, "it is not a regular file") << name;
    }
    struct stat status {};
    ASSERT_EQ(lstat(Folder.File("fifo").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    ASSERT_EQ(lstat("/dev/null", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
}

// nobody's link in a sticky, world-writable folder to a file of root's: root replaces the link itself,
// and root's file keeps what it held.
TEST_P(OutputFileTest, ReplacesALinkAnotherUserPlanted)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "planting a link as another user needs root";
    const std::string shared = SharedStickyFolder();
    ASSERT_FALSE(shared.empty());
    const std::string victim = Folder.File("root's file");
    WriteText(victim, "root's own");
    const std::string planted = shared + "/x.txt";
    ASSERT_EQ(InChildAsOrdinaryUser([&] { return symlink(victim.c_str(), planted.c_str()) == 0 ? 0 : 1; }), 0);

    EXPECT_EQ(GetParam().Write(planted, "the new file"), std::nullopt);
    EXPECT_EQ(FileText(victim), "root's own");
    EXPECT_TRUE(IsRegularFile(planted)) << "the link itself was replaced";
    EXPECT_EQ(FileText(planted), "the new file");
}

// The other way round: root's link in a sticky folder to a file anyone may write. An ordinary user neither
// follows it nor may replace it, and is told why.
TEST_P(OutputFileTest, AnOrdinaryUserNeitherFollowsNorReplacesAnotherUsersLink)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "acting as another user needs root";
    const std::string shared = SharedStickyFolder();
    ASSERT_FALSE(shared.empty());
    const std::string victim = Folder.File("anyone's file");
    WriteText(victim, "kept");
    ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
    const std::string link = shared + "/x.txt";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

    const std::string failure = AsOrdinaryUser([&] { return GetParam().Write(link, "redirected").value_or("written"); });
    EXPECT_EQ(failure, "it is another user's symbolic link, which is never followed, and this folder does not let us "
                       "replace it");
    EXPECT_EQ(FileText(victim), "kept");
    struct stat status {};
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Writers, OutputFileTest, testing::ValuesIn(Writers),
                         [](const testing::TestParamInfo<TWriter>& info) { return std::string(info.param.Name); });

// A write that fails half-way (past a file size limit, as on a full disk) leaves the old file whole and
// nothing beside it.
TEST(ReplaceFile, AFailedWriteKeepsTheOldFileAndLeavesNothingBehind)
{
    TTempFolder folder;
    const std::string path = folder.File("export.txt");
    WriteText(path, "yesterday's");
    std::optional<std::string> failure;
    {
        const TFileSizeLimit diskFull(16);
        failure = ReplaceFile(path, std::string(100, 'x'));
    }
    EXPECT_TRUE(failure.has_value());
    EXPECT_EQ(FileText(path), "yesterday's");
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "export.txt");
    }
    EXPECT_EQ(entries, 1);
}

// --output-dir's folder: made with its parents; another user's link there is refused.
TEST(MakeOutputFolder, MakesTheFolderAndRefusesAnotherUsersLink)
{
    TTempFolder folder;
    EXPECT_EQ(MakeOutputFolder(folder.File("a/b")), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(folder.File("a/b")));
    if (!RunningAsRoot())
        return;
    ASSERT_EQ(chmod(folder.Path().c_str(), 0711), 0);
    const std::string shared = folder.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/harvest";
    ASSERT_EQ(InChildAsOrdinaryUser([&] { return symlink("/etc", planted.c_str()) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(MakeOutputFolder(planted), "it is another user's symbolic link, which is never followed");
}

}  // namespace
