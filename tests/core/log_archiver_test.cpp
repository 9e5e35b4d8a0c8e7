/*
 * Tests LogArchiver's chain of tar, then optional gzip, then optional password zip by running the
 * real tools over three small log files. The results are inspected with separate tar and unzip
 * commands. create sets its output path as each step extends it, so after a failure the path shows
 * the last step reached. archive, compress and encrypt can also be called one by one, each
 * extending the path the previous step left. The zip password is the given password followed by
 * LogArchiver::salt; several cases put shell syntax or leading dashes into paths and passwords and
 * check that they stay literal.
 */
#include "tarvex/log_archiver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/command_runner.h"

namespace {

struct Run {
    int status = -1;
    std::string output;
};

// Runs a checking command outside the code under test.
Run run(const std::string& command)
{
    Run r;
    // Adding 2>&1 folds error output into output, so a failing tar or unzip still shows its
    // message in the assertion text.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        r.output.append(buf, n);
    // pclose returns a wait status. Only a normal exit gives its exit code; a signal leaves status
    // at -1, as does a failed popen.
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

class LogArchiverTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from an empty directory, so files from an earlier test never show up in
        // a listing.
        ASSERT_EQ(run("rm -rf " + kDir + " && mkdir -p " + kDir).status, 0);
        for (const char* name : {"tarvex.log", "tarvex.1.log", "ravelcast.log"}) {
            logs.push_back(kDir + "/" + name);
            testsupport::writeFile(logs.back(), std::string("lines of ") + name + "\n");
        }
    }

    // Names of the members of a tar stream produced by `producer`.
    std::string tarMembers(const std::string& producer, bool gzipped)
    {
        // tar -t lists the member names of the stream read from standard input, and z adds gunzip
        // for a compressed stream.
        return run(producer + " | tar -t" + (gzipped ? "z" : "") + "f -").output;
    }

    const std::string kDir = "/tmp/archiver";
    // This base has no extension. With a password and compression, create makes it
    // base.tar.gz.zip.
    const std::string base = kDir + "/logs_2024";
    std::vector<std::string> logs;
};

TEST(LogArchiverNames, SaltIsFixed)
{
    EXPECT_EQ(LogArchiver::salt, "Kq9Rvm");
}

TEST(LogArchiverNames, ListHoldsEveryPathFollowedByABlank)
{
    LogArchiver archiver("/tmp/x");
    EXPECT_EQ(archiver.list_str(), "");
    archiver.addFiles({"a", "b"});
    archiver.addFiles({"c"});
    // Each path is followed by one space, so three paths give "a b c " with a trailing blank, and
    // no paths give "".
    EXPECT_EQ(archiver.list_str(), "a b c ");
}

TEST_F(LogArchiverTest, TarOnlyWithoutCompressionOrPassword)
{
    LogArchiver archiver(base);
    archiver.addFiles(logs);
    std::string output;
    EXPECT_EQ(archiver.create(output, "", false), 0);
    EXPECT_EQ(output, base + ".tar");

    const std::string members = run("tar -tf " + output).output;
    // tar stores the absolute paths without their leading slash, in the order they were added.
    EXPECT_EQ(members, "tmp/archiver/tarvex.log\ntmp/archiver/tarvex.1.log\ntmp/archiver/ravelcast.log\n");
    EXPECT_FALSE(exists(base + ".tar.gz"));
    EXPECT_FALSE(exists(base + ".tar.zip"));
}

TEST_F(LogArchiverTest, FullChainWrapsTheCompressedTarInASaltedZip)
{
    LogArchiver archiver(base);
    archiver.addFiles(logs);
    std::string output;
    EXPECT_EQ(archiver.create(output, "pilot", true), 0);
    EXPECT_EQ(output, base + ".tar.gz.zip");
    EXPECT_FALSE(exists(base + ".tar"));  // gzip replaced it
    EXPECT_TRUE(exists(base + ".tar.gz"));

    // unzip -p writes the archived .tar.gz to standard output for tar -tz to list. Only the salted
    // password pilotKq9Rvm opens it.
    const std::string members = tarMembers("unzip -p -P pilotKq9Rvm " + output, true);
    EXPECT_NE(members.find("tmp/archiver/ravelcast.log"), std::string::npos) << members;
    EXPECT_NE(run("unzip -t -P pilot " + output).status, 0) << "the unsalted password must not open it";
}

TEST_F(LogArchiverTest, PasswordWithoutCompressionGivesTarZip)
{
    LogArchiver archiver(base);
    archiver.addFiles(logs);
    std::string output;
    EXPECT_EQ(archiver.create(output, "pilot", false), 0);
    EXPECT_EQ(output, base + ".tar.zip");
    EXPECT_NE(tarMembers("unzip -p -P pilotKq9Rvm " + output, false).find("tmp/archiver/tarvex.log"),
              std::string::npos);
}

TEST_F(LogArchiverTest, FailingTarStopsTheChain)
{
    // With no files tar fails, so create returns nonzero and output stays at base.tar. No gzip or
    // zip command is ever logged.
    LogArchiver archiver(base);  // no files: tar refuses an empty archive
    testsupport::LogCapture log;
    std::string output;
    EXPECT_NE(archiver.create(output, "pilot", true), 0);
    EXPECT_EQ(output, base + ".tar");
    EXPECT_FALSE(exists(base + ".tar.gz"));
    EXPECT_FALSE(exists(base + ".tar.gz.zip"));
    EXPECT_FALSE(log.contains("command: gzip"));
    EXPECT_FALSE(log.contains("command: zip"));
}

TEST_F(LogArchiverTest, CreatingTwiceFormsTheSamePaths)
{
    LogArchiver archiver(base);
    archiver.addFiles(logs);
    std::string first, second;
    EXPECT_EQ(archiver.create(first, "pilot", false), 0);
    EXPECT_EQ(archiver.create(second, "pilot", false), 0);
    EXPECT_EQ(first, base + ".tar.zip");
    // A second create with the same settings reaches the same path; it does not append the
    // extensions a second time.
    EXPECT_EQ(second, first);
}

TEST_F(LogArchiverTest, StepsExtendTheCurrentPathOnlyByNonEmptyExtensions)
{
    LogArchiver archiver(base);
    archiver.addFiles(logs);
    // An empty extension leaves the path as it is, so tar writes straight to base. The later steps
    // then append .gz and .zip to it.
    EXPECT_EQ(archiver.archive(""), 0);  // tar straight into the base path
    EXPECT_TRUE(exists(base));
    EXPECT_EQ(archiver.compress("gz"), 0);
    EXPECT_TRUE(exists(base + ".gz"));
    EXPECT_EQ(archiver.encrypt("zip", "k"), 0);
    EXPECT_TRUE(exists(base + ".gz.zip"));
}

TEST_F(LogArchiverTest, PasswordNeverReachesTheLog)
{
    const std::string password = "s3cr3t-Pw";
    LogArchiver archiver(base);
    archiver.addFiles(logs);
    testsupport::LogCapture log;
    std::string output;
    ASSERT_EQ(archiver.create(output, password, true), 0);

    EXPECT_TRUE(log.contains("command: tar"));
    EXPECT_TRUE(log.contains("command: gzip"));
    // In the logged zip command the password appears only as quoted asterisks.
    EXPECT_TRUE(log.contains("command: zip -v -P '********' "));
    for (const auto& line : log.texts())
        EXPECT_EQ(line.find(password), std::string::npos) << line;
    // unzip succeeds with the password plus salt, which shows that the password hidden in the log
    // did reach zip.
    EXPECT_EQ(run("unzip -t -P " + password + "Kq9Rvm " + output).status, 0);
}

TEST_F(LogArchiverTest, ShellCharactersInPathsAndPasswordStayLiteral)
{
    // Injected commands would leave "pwned" in the working directory.
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(kDir.c_str()), 0);
    // The directory name holds a quote, spaces, command substitution and a semicolon, and the file
    // name adds backticks. All of these must pass to the tools unchanged.
    const std::string dir = kDir + "/it's a $(touch pwned) dir;touch pwned";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string odd_log = dir + "/log `touch pwned` 'one'.log";
    testsupport::writeFile(odd_log, "odd\n");
    const std::string password = "p a'ss;$(touch pwned)\"";

    // $HOME in the base path must stay literal, as the expected output path shows.
    LogArchiver archiver(dir + "/out $HOME");
    archiver.addFiles({odd_log, logs[0]});
    std::string output;
    EXPECT_EQ(archiver.create(output, password, true), 0);
    EXPECT_EQ(output, dir + "/out $HOME.tar.gz.zip");
    EXPECT_TRUE(exists(output));
    EXPECT_FALSE(exists(kDir + "/pwned"));

    const std::string members =
        tarMembers("unzip -p -P " + shell_quote(password + "Kq9Rvm") + " " + shell_quote(output), true);
    EXPECT_NE(members.find("log `touch pwned` 'one'.log"), std::string::npos) << members;
    EXPECT_FALSE(exists(kDir + "/pwned"));
    EXPECT_EQ(chdir(cwd.c_str()), 0);
}

// A path that starts with "-" is a file for every tool, never an option
// (tar's "--checkpoint-action=exec=..." would run a command).
TEST_F(LogArchiverTest, PathsStartingWithADashAreNeverOptions)
{
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(kDir.c_str()), 0);
    const std::string sneaky[] = {"--checkpoint=1", "--checkpoint-action=exec=touch pwned", "-v"};
    for (const auto& name : sneaky)
        testsupport::writeFile(kDir + "/" + name, "log of " + name + "\n");

    // The base itself starts with a dash, so every file the chain produces does too.
    LogArchiver archiver("-out");
    archiver.addFiles({sneaky[0], sneaky[1], sneaky[2]});
    std::string output;
    EXPECT_EQ(archiver.create(output, "pw", true), 0);
    EXPECT_EQ(output, "-out.tar.gz.zip");
    EXPECT_TRUE(exists(kDir + "/-out.tar.gz.zip"));
    EXPECT_FALSE(exists(kDir + "/pwned"));

    // The ./ prefix keeps unzip from reading the archive name as an option.
    const std::string members = tarMembers("unzip -p -P pwKq9Rvm ./-out.tar.gz.zip", true);
    for (const auto& name : sneaky)
        EXPECT_NE(members.find(name + "\n"), std::string::npos) << members;
    EXPECT_EQ(chdir(cwd.c_str()), 0);
}

class ArchiveNameFromFakeDate : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(run("mkdir -p /tmp/fakebin").status, 0);
        old_path = std::getenv("PATH");
        // Putting /tmp/fakebin first makes the fake date shadow the system one. TearDown restores
        // PATH and deletes the fake.
        setenv("PATH", ("/tmp/fakebin:" + old_path).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", old_path.c_str(), 1);
        unlink("/tmp/fakebin/date");
    }
    void fake(const std::string& body) { testsupport::writeFile("/tmp/fakebin/date", "#!/bin/sh\n" + body, 0755); }

    std::string old_path;
};

TEST(ArchiveName, IsTheDateStampWithoutLettersOrLineEnd)
{
    const std::string name = LogArchiver::make_archive_name();
    // Each d must be a digit and every other character must match exactly, giving 19 characters
    // such as 2024_05_31-17_02_09.
    const std::string shape = "dddd_dd_dd-dd_dd_dd";
    ASSERT_EQ(name.size(), shape.size()) << name;
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(name[i])) != 0 : name[i] == shape[i])
            << name;
}

TEST_F(ArchiveNameFromFakeDate, StripsLettersAndControlCharactersFromTheLastLine)
{
    // Only the last line counts. Its letters T and Z are removed, along with the trailing carriage
    // return and newline.
    fake("echo 'first line'\nprintf 'T2024_05_31-17_02_09Z\\r\\n'\n");
    EXPECT_EQ(LogArchiver::make_archive_name(), "2024_05_31-17_02_09");
}

TEST_F(ArchiveNameFromFakeDate, FailingDateGivesLogs)
{
    // A nonzero exit gives the fixed name "logs", even though date printed a line.
    fake("echo 'date: invalid'\nexit 1\n");
    EXPECT_EQ(LogArchiver::make_archive_name(), "logs");
}

TEST_F(ArchiveNameFromFakeDate, SilentDateGivesLogs)
{
    fake("exit 0\n");
    // No output at all also gives "logs".
    EXPECT_EQ(LogArchiver::make_archive_name(), "logs");
}

}  // namespace
