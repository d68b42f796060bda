// The tests' own folders: where they are made, what they are called, and that they go with
// everything in them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TempFolder, EmptyFolderOfItsOwnUnderTheTemporaryFolderNamedAfterTheTest) {
    const support::TempFolder first, second, tagged("bus/1");
    for (const support::TempFolder *f : {&first, &second, &tagged}) {
        SCOPED_TRACE(f->path().string());
        EXPECT_TRUE(fs::is_directory(f->path()));
        EXPECT_TRUE(fs::is_empty(f->path()));
        EXPECT_TRUE(fs::equivalent(f->path().parent_path(), fs::temp_directory_path()));
        EXPECT_EQ(f->path().filename().string().rfind(
                      "board_tests_TempFolder."
                      "EmptyFolderOfItsOwnUnderTheTemporaryFolderNamedAfterTheTest",
                      0),
                  0u);
    }
    EXPECT_NE(first.path(), second.path());
    // A '/' of a tag (or of a parameterised test's name) does not make a subfolder.
    EXPECT_NE(tagged.path().filename().string().find("_bus_1_"), std::string::npos);
}

TEST(TempFolder, WrittenFilesReadBackAndGoWithTheFolder) {
    fs::path path;
    {
        const support::TempFolder folder;
        path = folder.path();
        const std::string written = folder.write("rs232.bin", std::string("\x00\xFF\n", 3));
        EXPECT_EQ(written, folder.file("rs232.bin"));
        EXPECT_EQ(read_file(written), std::string("\x00\xFF\n", 3));
        fs::create_directories(folder.path() / "deeper" / "still");
        std::ofstream(folder.path() / "deeper" / "still" / "pins.vcd") << "$end\n";
    }
    EXPECT_FALSE(fs::exists(path)) << path;
}

}  // namespace
