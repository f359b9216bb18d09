// Files and folders of the tests that work on real stores: whole files read
// and written, a folder's names, and fresh folders under /tmp.
#ifndef TRELL_TESTS_TEST_FILES_H
#define TRELL_TESTS_TEST_FILES_H

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_files {

// The whole file, "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file's text by `text`.
inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in `dir` but "." and "..", in the order read.
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// A fresh folder /tmp/PREFIX-XXXXXX, removed with all it holds when the
// test program ends (not when a child it forked does); "" when none can
// be made.
inline std::string temp_dir(const std::string& prefix) {
    struct Folders {
        const pid_t owner = getpid();
        std::vector<std::string> made;
        ~Folders() {
            if (getpid() != owner) return;
            for (const auto& d : made) std::filesystem::remove_all(d);
        }
    };
    static Folders folders;
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return "";
    folders.made.push_back(pattern);
    return pattern;
}

}  // namespace test_files

#endif
