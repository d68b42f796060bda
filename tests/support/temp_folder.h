// A folder of its own for the files one test writes: created under the system temporary
// folder (TMPDIR, /tmp when unset) with a unique name made from the test's name, and removed
// with everything in it when the object goes, whether the test passed or failed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace support {

class TempFolder {
  public:
    // `tag` is added to the test's name in the folder's name, to tell apart several folders
    // of one test.
    explicit TempFolder(const std::string &tag = "") {
        std::string name = owner_name();
        if (!tag.empty()) name += "_" + tag;
        std::string pattern = (std::filesystem::temp_directory_path() /
                               ("board_tests_" + printable(name) + "_XXXXXX"))
                                  .string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create the test folder " + pattern);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error)
            ADD_FAILURE() << "cannot remove the test folder " << path_ << ": " << error.message();
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // Path of `name` in the folder (the file need not exist).
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    // Writes `content` to `name` in the folder and returns its path.
    std::string write(const std::string &name, const std::string &content) const {
        const std::string out = file(name);
        std::ofstream stream(out, std::ios::binary);
        stream << content;
        if (!stream) throw std::runtime_error("cannot write " + out);
        return out;
    }

  private:
    // The running test ("Suite.Case"), or the suite while it is being set up.
    static std::string owner_name() {
        const ::testing::UnitTest *unit = ::testing::UnitTest::GetInstance();
        if (const ::testing::TestInfo *test = unit->current_test_info())
            return std::string(test->test_suite_name()) + "." + test->name();
        if (const ::testing::TestSuite *suite = unit->current_test_suite()) return suite->name();
        return "outside_tests";
    }
    // Parameterised tests have '/' in their names; the folder's name keeps letters, digits, '.'
    // and '_', and stays short.
    static std::string printable(const std::string &name) {
        std::string out;
        for (char c : name)
            out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_';
        return out.substr(0, 100);
    }

    std::filesystem::path path_;
};

}  // namespace support
