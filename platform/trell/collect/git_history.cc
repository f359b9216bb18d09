// Commits of the store's newest documents with libgit2.
#include "platform/trell/collect/git_history.h"

#include <git2.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/store_history.h"
#include "platform/store/store_index_reader.h"
#include "platform/trell/collect/health.h"

namespace trell {

namespace {

// libgit2 counts its init and shutdown calls, so one instance has to outlive the libgit2 objects
// of a run. commit_run declares it before the repository and its other owners, which are therefore
// freed first.
struct GitLibrary {
    GitLibrary() { git_libgit2_init(); }
    ~GitLibrary() { git_libgit2_shutdown(); }
};

// True means failure, so that callers can write `if (failed(...)) return false`. Negative codes
// are libgit2 errors; zero and positive ones are success and leave *error alone. The last error
// belongs to the latest failing call, so the code has to be passed here before another libgit2
// call is made.
bool failed(int rc, const char* what, std::string* error) {
    if (rc >= 0) return false;
    const git_error* e = git_error_last();
    *error = std::string("git: ") + what + ": " + (e != nullptr ? e->message : "error");
    return true;
}

bool read_text(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    // An empty file sets the fail bit of `s`, not of `in`, so it is read as empty text and not as
    // an error.
    s << in.rdbuf();
    *out = s.str();
    return static_cast<bool>(in) || in.eof();
}

}  // namespace

// Works byte by byte: "array/1" gives "array_1", and a character of two UTF-8 bytes gives two
// underscores.
std::string git_file_name(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    // The '_' goes before a leading '.', which itself stays: ".git" gives "_.git" and ".." gives
    // "_..", names that git accepts in a tree. An empty name gives "_".
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}

// One pass that copies text outside tags as it is and looks for attributes only at white space
// inside a tag. With `b` hidden, <x b="1" c="2"> becomes <x c="2">: the space at 2 starts the
// attribute, its name is at 3, its closing quote at 7, and copying goes on at 8 with the space
// before c.
std::string without_attributes(const std::string& xml, const AttributeFilter& hidden) {
    std::string out;
    out.reserve(xml.size());
    bool in_tag = false;
    std::size_t i = 0;
    while (i < xml.size()) {
        const char c = xml[i];
        if (!in_tag) {
            out += c;
            // Comments and "<?" constructs do not count as tags, so version="1.0" in the XML
            // declaration is kept even if a hidden attribute has that name.
            in_tag = c == '<' && xml.compare(i, 4, "<!--") != 0 && xml.compare(i, 2, "<?") != 0;
            ++i;
            continue;
        }
        // A '>' inside the value of a NAME="VALUE" does not end the tag, because the step below
        // passes over the attribute whole.
        if (c == '>') {
            in_tag = false;
            out += c;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Spaces, then maybe NAME="VALUE".
            std::size_t j = i;
            while (j < xml.size() &&
                   (xml[j] == ' ' || xml[j] == '\t' || xml[j] == '\n' || xml[j] == '\r'))
                ++j;
            std::size_t name_end = j;
            while (name_end < xml.size() && xml[name_end] != '=' && xml[name_end] != ' ' &&
                   xml[name_end] != '>' && xml[name_end] != '/')
                ++name_end;
            // Only a name followed directly by =" is taken as an attribute; one in single quotes,
            // for example, is copied unchanged.
            if (name_end + 1 < xml.size() && xml[name_end] == '=' && xml[name_end + 1] == '"') {
                const std::size_t close = xml.find('"', name_end + 2);
                if (close != std::string::npos) {
                    // The copy starts at i, not j, so the white space before an attribute stays or
                    // goes with it.
                    if (!hidden.hides(std::string_view(xml).substr(j, name_end - j)))
                        out.append(xml, i, close + 1 - i);
                    i = close + 1;
                    continue;
                }
            }
            // White space without an attribute after it, as in " />". Since j is past i here, the
            // loop always moves on.
            out.append(xml, i, j - i);
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

namespace {

// The files of one run: directory -> name -> text.
using RunFiles = std::map<std::string, std::map<std::string, std::string>>;

// The newest documents of each target collected well since `run_started`
// (its health's last attempt), into *updated, and the targets'
// names in *names.  False with *error when the health, the index or a
// document cannot be read.
bool run_files(const std::string& store, std::chrono::system_clock::time_point run_started,
               bool stable, const AttributeFilter& hidden, RunFiles* updated,
               std::vector<std::string>* names, std::string* error) {
    HealthState health;
    bool exists = false;
    if (!read_health(store, &health, &exists, error)) return false;
    std::vector<IndexEntry> entries;
    IndexSkipped skipped;
    if (!catalogued_array_documents(store, "", &entries, error)) return false;
    for (const auto& array : arrays_in_index(entries)) {
        // The newest documents of a failed target may be from an earlier run, so such a target is
        // left out and keeps its committed files. An attempt recorded up to one second before
        // `run_started` still counts.
        const auto it = health.find(array.target);
        if (it == health.end() || !it->second.last_ok ||
            it->second.last_attempt + std::chrono::seconds(1) < run_started)
            continue;
        // The entry is made even if no controller has a document; write_tree takes an empty one as
        // the order to remove the directory.
        auto& files = (*updated)[git_file_name(array.target)];
        for (const auto& c : array.controllers) {
            if (c.documents.empty()) continue;
            std::string text;
            if (!read_text(store + "/" + c.documents.back()->path, &text)) {
                *error = "cannot read " + store + "/" + c.documents.back()->path;
                return false;
            }
            files[git_file_name(c.tag) + ".xml"] = stable ? without_attributes(text, hidden) : text;
        }
        names->push_back(array.target);
    }
    return true;
}

// The tree of `parent_tree` (null: none) with each directory of `updated`
// replaced by its files, or removed when it has none, written as
// *tree_oid.
bool write_tree(git_repository* repo, git_tree* parent_tree, const RunFiles& updated,
                git_oid* tree_oid, std::string* error) {
    // The builder starts with the entries of the parent's tree, so directories that are not in
    // `updated` pass unchanged into the new tree.
    git_treebuilder* root = nullptr;
    if (failed(git_treebuilder_new(&root, repo, parent_tree), "tree", error)) return false;
    std::unique_ptr<git_treebuilder, void (*)(git_treebuilder*)> root_owner(root,
                                                                            git_treebuilder_free);
    for (const auto& [dir, files] : updated) {
        git_treebuilder* sub = nullptr;
        // A subdirectory starts empty instead: the file of a controller that is no longer
        // collected disappears from the new commit.
        if (failed(git_treebuilder_new(&sub, repo, nullptr), "tree", error)) return false;
        std::unique_ptr<git_treebuilder, void (*)(git_treebuilder*)> sub_owner(
            sub, git_treebuilder_free);
        for (const auto& [name, text] : files) {
            git_oid blob;
            if (failed(git_blob_create_from_buffer(&blob, repo, text.data(), text.size()), "blob",
                       error) ||
                failed(git_treebuilder_insert(nullptr, sub, name.c_str(), &blob, GIT_FILEMODE_BLOB),
                       "tree", error))
                return false;
        }
        git_oid sub_oid;
        if (failed(git_treebuilder_write(&sub_oid, sub), "tree", error)) return false;
        if (files.empty()) {
            // The result is not checked, since the directory may not be in the parent's tree at
            // all, and then there is nothing to remove.
            git_treebuilder_remove(root, dir.c_str());
            continue;
        }
        // Inserting under a name already in the tree replaces that entry.
        if (failed(git_treebuilder_insert(nullptr, root, dir.c_str(), &sub_oid, GIT_FILEMODE_TREE),
                   "tree", error))
            return false;
    }
    return !failed(git_treebuilder_write(tree_oid, root), "tree", error);
}

// Commits `tree_oid` on HEAD after `parent` (null: the first commit), its
// message the run's time and the targets collected.
bool write_commit(git_repository* repo, git_commit* parent, const git_oid& tree_oid,
                  std::chrono::system_clock::time_point run_started,
                  const std::vector<std::string>& names, std::string* error) {
    git_tree* tree = nullptr;
    if (failed(git_tree_lookup(&tree, repo, &tree_oid), "tree", error)) return false;
    std::unique_ptr<git_tree, void (*)(git_tree*)> new_tree_owner(tree, git_tree_free);
    char host[256] = "localhost";
    // One byte less than the array is offered, and the initializer zeroed the rest of it, so a
    // host name cut short still ends in a zero byte.
    gethostname(host, sizeof host - 1);
    git_signature* who = nullptr;
    if (failed(git_signature_now(&who, "trell collect", (std::string("trell@") + host).c_str()),
               "signature", error))
        return false;
    std::unique_ptr<git_signature, void (*)(git_signature*)> who_owner(who, git_signature_free);
    // The message has the time the run started, while the signature made above has the time of the
    // commit.
    std::string message = "trell collect run of " + format_utc(run_started) + "\n\nCollected:";
    for (const auto& n : names) message += " " + n;
    message += "\n";
    const git_commit* parents[] = {parent};
    git_oid commit;
    // Naming "HEAD" makes libgit2 move the branch to the new commit, or create it for the first
    // one. It refuses when the branch's tip is no longer `parent`, so a commit made meanwhile is
    // not lost.
    return !failed(git_commit_create(&commit, repo, "HEAD", who, who, nullptr, message.c_str(),
                                     tree, parent != nullptr ? 1 : 0, parents),
                   "commit", error);
}

}  // namespace

bool commit_run(const std::string& store, std::chrono::system_clock::time_point run_started,
                bool stable, const AttributeFilter& hidden, std::string* error) {
    RunFiles updated;
    std::vector<std::string> names;
    // Read before the repository is opened or made: if the health or a document cannot be read,
    // git is left untouched.
    if (!run_files(store, run_started, stable, hidden, &updated, &names, error)) return false;

    GitLibrary library;
    git_repository* repo = nullptr;
    // NO_SEARCH keeps libgit2 from walking up to a parent directory, so a store inside another
    // working tree gets a repository of its own.
    if (git_repository_open_ext(&repo, store.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0 &&
        failed(git_repository_init(&repo, store.c_str(), false), "init", error))
        return false;
    std::unique_ptr<git_repository, void (*)(git_repository*)> repo_owner(repo,
                                                                          git_repository_free);

    git_commit* parent = nullptr;
    git_tree* parent_tree = nullptr;
    git_oid head;
    // In a new repository HEAD names a branch without commits, so this fails and both parent
    // pointers stay null, which means a first commit.
    if (git_reference_name_to_id(&head, repo, "HEAD") == 0) {
        if (failed(git_commit_lookup(&parent, repo, &head), "HEAD", error)) return false;
        if (failed(git_commit_tree(&parent_tree, parent), "HEAD's tree", error)) {
            // Freed by hand, because parent_owner does not exist yet at this point.
            git_commit_free(parent);
            return false;
        }
    }
    std::unique_ptr<git_commit, void (*)(git_commit*)> parent_owner(parent, git_commit_free);
    std::unique_ptr<git_tree, void (*)(git_tree*)> tree_owner(parent_tree, git_tree_free);

    git_oid tree_oid;
    if (!write_tree(repo, parent_tree, updated, &tree_oid, error)) return false;
    // Equal content gives an equal tree id, so comparing the ids is enough to see that nothing
    // changed.
    if (parent_tree != nullptr && git_oid_equal(&tree_oid, git_tree_id(parent_tree))) return true;
    // Without this check a first run with no target collected would commit an empty tree.
    if (parent_tree == nullptr && updated.empty()) return true;
    return write_commit(repo, parent, tree_oid, run_started, names, error);
}

}  // namespace trell
