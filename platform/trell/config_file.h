// trell's configuration file.
#ifndef TRELL_CONFIG_FILE_H
#define TRELL_CONFIG_FILE_H

#include <exception>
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
// "retries" -r, "community" -c, "version" -v, "user" -u, "level" -l,
// "auth-protocol" -a, "auth-passphrase" -A, "priv-protocol" -x,
// "priv-passphrase" -X, "engine-id" -e, "context" -n, "[listen] addresses"
// the ADDRESS arguments.  A setting of the file that an option given on the
// command line excludes is dropped (-Le on the command line replaces the
// file's "log"), and written out, the community and the passphrases are
// masked.  Reading a file that gives a section or a setting twice, or holds
// a community or a passphrase and can be read by its group or others,
// throws an error for which
// is_config_file_refusal is true.
//
// Written out (--print-config), every setting is on a line of its own under
// its command's [section]: "name = value" when the file or the command line
// gives it, "# name = default" when it keeps its default, lists in
// brackets; the text read back with --config gives the same settings and
// prints the same text.  A community given is written commented out and
// masked; a community that is only the mask is refused on reading.
std::shared_ptr<CLI::Config> config_format(const CLI::App* app);

// What --print-config writes after its first line (the file read).
extern const char* const kPrintedConfigPreamble;

// Throws one of config_format's refusals when `path` names something that
// is not a regular file: a FIFO would make the read wait for a writer, a
// device or a directory holds no settings.  A path that names nothing is
// left to the caller.  Called before the file is opened.
void check_config_path(const std::string& path);

// True for the errors of config_format's refusals: one line that names the
// file, to print as it stands.
bool is_config_file_refusal(const std::exception& error);

}  // namespace trell

#endif
