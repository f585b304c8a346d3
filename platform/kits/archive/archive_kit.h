/* The archive kit: 7z extraction and creation behind a small C interface.
 *
 * Built as "7za.dll", an ELF shared object that the installer carries as the
 * resource CUSTOM 103, writes out and loads at run time (see
 * platform/archive_kit.h for the loader).  Only the functions below are
 * exported; the library keeps no global state, so every call may run on any
 * thread, and calls on different archives may run at once.
 *
 * Paths are host paths in UTF-8.  Every function returns one of the
 * AKIT_* codes and, when `message` is not null, writes a NUL-terminated
 * UTF-8 text of at most `message_size` bytes (cut when longer) saying what
 * failed, naming the file or the archive entry; on success the message is
 * empty.
 */
#ifndef PELORIS_ARCHIVE_KIT_H_
#define PELORIS_ARCHIVE_KIT_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version: akit_version() answers it; the loader refuses a library
 * that answers anything else. */
#define AKIT_INTERFACE_VERSION 1

/* Result codes.  The codes of the library itself stay below 100; the loader
 * adds its own from 100 on, so the install stage reports either kind as the
 * kit's error code. */
#define AKIT_OK 0
#define AKIT_E_ARGUMENT 1    /* a null or empty path, an empty file list */
#define AKIT_E_OPEN 2        /* the archive (or an input file) cannot be opened */
#define AKIT_E_FORMAT 3      /* not a 7z archive, corrupt, truncated, bad entry */
#define AKIT_E_UNSAFE 4      /* an entry would land outside the target folder */
#define AKIT_E_WRITE 5       /* a file or folder of the result cannot be written */
#define AKIT_E_MEMORY 6      /* out of memory */
#define AKIT_E_LOAD 100      /* loader: the library cannot be loaded */
#define AKIT_E_INTERFACE 101 /* loader: an export is missing or the version differs */

/* The interface version this library implements (AKIT_INTERFACE_VERSION). */
int akit_version(void);

/* Extracts the 7z archive at `archive_path` into the folder `target_dir`.
 *
 * Entries go into a fresh staging folder beside the target (same parent,
 * name "." + the target's name + ".akit-" + 6 random characters), which is
 * renamed to `target_dir` only when every entry was written; an existing
 * target folder is replaced then.  On any failure the staging folder is
 * removed and an existing target is left as it was, so nothing of a refused
 * or broken archive stays.  Missing parents of the target are created.
 * Staging folders of this target left behind by an earlier, interrupted run
 * are removed first.
 *
 * Entry names: backslashes are separators, as on Windows; empty and "."
 * segments are dropped.  The whole archive is refused (AKIT_E_UNSAFE) when
 * any entry name is absolute, starts with a drive letter ("C:") or holds a
 * ".." segment; when a symbolic link's target is absolute, has a drive
 * letter, or resolves (following the links of the archive) outside the
 * target; when an entry would be written through a symbolic link (also one
 * pointing inside); for hard-link entries (7z stores none: writers store the
 * file again); and for entry kinds other than files, folders and symbolic
 * links (devices, pipes).
 * File modes keep their permission bits (never set-id bits), with the
 * owner's read and write added.  Blocks until done.
 */
int akit_extract_7z(const char* archive_path, const char* target_dir, char* message,
                    size_t message_size);

/* Writes a 7z archive at `archive_path` holding the `count` regular files
 * `files`, each at the archive's top level under `names[i]` (or, when `names`
 * or `names[i]` is null, the file's own name).  The archive is written to a
 * temporary file beside it and renamed over `archive_path` when complete;
 * on failure nothing is left.  A file that is not a regular file, or that
 * cannot be read, fails the whole call (AKIT_E_OPEN).  A file that grows
 * while it is read is stored with the size it had when it was opened.
 * Blocks until done.
 */
int akit_create_7z(const char* archive_path, const char* const* files,
                   const char* const* names, size_t count, char* message,
                   size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* PELORIS_ARCHIVE_KIT_H_ */
