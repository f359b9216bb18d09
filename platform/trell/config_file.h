// trell's configuration file and the files that hold secrets.
#ifndef TRELL_CONFIG_FILE_H
#define TRELL_CONFIG_FILE_H

#include <memory>
#include <string>

namespace CLI {
class App;
class Config;
}  // namespace CLI

namespace trell {

// The configuration file read when --config names none: beside trell in the
// build tree (where the module lies beside it), else the installed one,
// found from trell's own directory so that a tree installed under DESTDIR
// reads its own.
std::string default_config_path();

// CLI11's TOML-ish format with trell's names: "[collect] timeout" is -t,
// "retries" -r, "community" -c, "version" -v, "[listen] addresses" the
// ADDRESS arguments.  A setting of the file that an option given on the
// command line excludes is dropped (-Le on the command line replaces the
// file's "log"), and written out, the community is masked.
std::shared_ptr<CLI::Config> config_format(const CLI::App* app);

// False with a reason when `path` can be read by its group or by others:
// files with communities must be private to their owner.  A file that
// cannot be examined passes; its reader says why it cannot read it.
bool private_file(const std::string& path, std::string* why);

}  // namespace trell

#endif
