// The host's collect-document service as the module uses it.
#ifndef VORLAN_HOST_COLLECT_FILE_H
#define VORLAN_HOST_COLLECT_FILE_H

#include <cstdarg>

// One collect document.  Life: construction, any number of print calls,
// exactly one closeCollect (committed) or discardCollect (dropped), delete.
// A document deleted without either is dropped.  No operation throws.
class CollectFile {
  public:
    // kind: collector kind ("QOR", "cisco"); version: module version text;
    // flag, note, number: reserved, passed as true, null and 0; address: the
    // device address; tag: document tag or null.  The texts are copied.
    CollectFile(const char* kind, const char* version, bool flag, const char* note,
                const char* address, const char* tag, int number);
    ~CollectFile();

    CollectFile(const CollectFile&) = delete;
    CollectFile& operator=(const CollectFile&) = delete;

    // Appends formatted text.  Returns the number of bytes appended, or -1
    // on a write error or after the document was ended.
    int printCollect(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintCollect(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // Commits the document.  False when it could not be stored (the document
    // is then dropped) or was already ended.
    bool closeCollect();

    // Drops the document; nothing of it remains.  False when already ended.
    bool discardCollect();

  private:
    struct Impl;
    Impl* _impl;
};

#endif
